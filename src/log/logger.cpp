#include "log/logger.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "base/posix_io.h"
#include "log/format.h"
#include "log/function_name.h"
#include "log/local_time.h"

namespace pelorn::log {
namespace {

int thresholdOf(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kInfo:
    case Level::kWarn:
    case Level::kError: return static_cast<int>(level);
  }
  return 0;
}

// One write() per entry so concurrent writers to the same descriptor (other processes included)
// never split a line; failures are dropped on purpose.
WriteFn fdWriter(int fd) {
  return [fd](std::string_view data) { (void)WriteAll(fd, data); };
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The compiler keeps one signature text per function, so its address identifies the call site's
// function; the reduction then runs once per thread and function instead of once per entry.
const std::string& functionName(const SourceLocation& loc) {
  thread_local std::unordered_map<const char*, std::string> names;
  auto [it, added] = names.try_emplace(loc.function_name());
  if (added) it->second = QualifiedFunctionName(loc.function_name());
  return it->second;
}

// The attributes and the line feed that end both the text and the fallback entries.
void appendTextAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    out += ' ';
    AppendTextString(out, a.key);
    out += '=';
    AppendText(out, a.value);
  }
  out += '\n';
}

void appendTextEntry(std::string& out, Level level, const SourceLocation& loc,
                     std::string_view msg, std::span<const Attr> attrs) {
  out += "time=";
  AppendRfc3339(out, nowNs(), 3);
  out += " level=";
  out += LevelName(level);
  out += " source=";
  std::string source = loc.file_name();
  source += ':';
  appendInt(source, loc.line());
  AppendTextString(out, source);
  out += " msg=";
  AppendTextString(out, msg);
  appendTextAttrs(out, attrs);
}

void appendJsonEntry(std::string& out, Level level, const SourceLocation& loc,
                     std::string_view msg, std::span<const Attr> attrs) {
  out += "{\"time\":\"";
  AppendRfc3339(out, nowNs(), -1);
  out += "\",\"level\":\"";
  out += LevelName(level);
  out += "\",\"source\":{\"function\":";
  AppendJsonString(out, functionName(loc), false);
  out += ",\"file\":";
  AppendJsonString(out, loc.file_name(), false);
  out += ",\"line\":";
  appendInt(out, loc.line());
  out += "},\"msg\":";
  AppendJsonString(out, msg, false);
  const JsonStyle style;
  for (const Attr& a : attrs) {
    out += ',';
    AppendJsonString(out, a.key, false);
    out += ':';
    const std::size_t mark = out.size();
    AppendJson(out, a.value, style);
    // The attribute keeps its member, so the line stays valid JSON and still names what failed.
    if (out.size() == mark) out += "\"!ERROR:json: unsupported value\"";
  }
  out += "}\n";
}

void appendFallbackEntry(std::string& out, Level level, std::string_view msg,
                         std::span<const Attr> attrs) {
  AppendLogDateTime(out, nowNs());
  out += ' ';
  out += LevelName(level);
  out += ' ';
  out += msg;
  appendTextAttrs(out, attrs);
}

}  // namespace

Level ToLevel(std::string_view level) {
  if (level == "debug") return Level::kDebug;
  if (level == "warn") return Level::kWarn;
  if (level == "error") return Level::kError;
  return Level::kInfo;
}

Output ToOutput(std::string_view output) { return output == "json" ? Output::kJson : Output::kText; }

Level GetLevel() {
  const char* v = std::getenv("LOG_LEVEL");
  return ToLevel(v != nullptr ? v : "");
}

Output GetOutput() {
  const char* v = std::getenv("LOG_OUTPUT");
  return ToOutput(v != nullptr ? v : "");
}

std::string_view LevelName(Level level) {
  const int n = static_cast<int>(level);
  if (n < static_cast<int>(Level::kInfo)) return "DEBUG";
  if (n < static_cast<int>(Level::kWarn)) return "INFO";
  if (n < static_cast<int>(Level::kError)) return "WARN";
  return "ERROR";
}

std::unique_ptr<Logger> Logger::New(Level level, Output output) {
  return std::make_unique<Logger>(level, output == Output::kJson ? Format::kJson : Format::kText,
                                  fdWriter(STDOUT_FILENO));
}

Logger::Logger(Level level, Format format, WriteFn write)
    : threshold_(format == Format::kFallback ? std::max(thresholdOf(level), 0)
                                             : thresholdOf(level)),
      format_(format),
      write_(std::move(write)) {}

Logger::Logger(SameAs same)
    : threshold_(same.like.threshold_),
      format_(same.like.format_),
      write_([](std::string_view) {}) {}

void Logger::Write(Level level, const SourceLocation& loc, std::string_view msg,
                   std::span<const Attr> attrs) {
  std::string entry;
  entry.reserve(256);
  switch (format_) {
    case Format::kText: appendTextEntry(entry, level, loc, msg, attrs); break;
    case Format::kJson: appendJsonEntry(entry, level, loc, msg, attrs); break;
    case Format::kFallback: appendFallbackEntry(entry, level, msg, attrs); break;
  }
  std::lock_guard lock(mu_);
  write_(entry);
}

PlainLogger::PlainLogger(WriteFn write) : write_(std::move(write)) {}

void PlainLogger::Print(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 24);
  AppendLogDateTime(line, nowNs());
  line += ' ';
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  WriteRaw(line);
}

void PlainLogger::Fatal(std::string_view text) {
  Print(text);
  // Like Go's os.Exit: no destructors run while other threads may still be working, but
  // whatever sits in stdio buffers still goes out.
  std::fflush(nullptr);
  ::_exit(1);
}

void PlainLogger::WriteRaw(std::string_view line) {
  std::lock_guard lock(mu_);
  write_(line);
}

PlainLogger& Plain() {
  // Never destroyed, so late writers during process exit still find it.
  static PlainLogger* const plain = new PlainLogger(fdWriter(STDERR_FILENO));
  return *plain;
}

Logger& Fallback() {
  static Logger* const fallback =
      new Logger(Level::kInfo, Logger::Format::kFallback,
                 [](std::string_view line) { Plain().WriteRaw(line); });
  return *fallback;
}

}  // namespace pelorn::log
