#include "server/handler/pretty_print.h"

#include <cstdio>

#include <unistd.h>

#include "base/posix_io.h"
#include "log/format.h"

namespace pelorn::handler {
namespace {

std::string prefixAt(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "[PrettyPrint] %02d-%02d-%04d %02d:%02d:%02d -- ",
                local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec);
  return buf;
}

constexpr log::JsonStyle kIndented{.escape_html = true, .indent = "\t", .prefix = ""};

// The compact JSON of `v` (of a long body only the part that can be printed), adding the value's
// full length to `full`: a body's bytes, a raw JSON text as it came, else the compact text. False
// when `v` cannot be written as JSON.
bool appendCompact(std::string& out, const log::Value& v, std::size_t& full) {
  const std::size_t mark = out.size();
  if (v.kind() == log::Value::Kind::kBytes) {
    const std::string_view data = v.str();
    full += data.size();
    // Base64 of this much already fills the printed prefix.
    constexpr std::size_t kPrintable = kMaxPrintedBytes / 4 * 3;
    log::AppendJson(out, log::Bytes{data.substr(0, kPrintable + 1)}, log::JsonStyle{});
    return true;
  }
  log::AppendJson(out, v, log::JsonStyle{.escape_html = true, .indent = {}, .prefix = {}});
  // Nothing written means the value could not be; any JSON text has at least one byte.
  if (out.size() == mark) return false;
  full += v.kind() == log::Value::Kind::kRawJson ? v.str().size() : out.size() - mark;
  return true;
}

// `compact` indented; past kMaxPrintedBytes cut at a character boundary and followed by the
// full length, so that a body of megabytes prints as its beginning and its size.
void appendBounded(std::string& out, std::string_view compact, std::size_t full) {
  std::string printed;
  // Indenting only adds bytes, so the prefix is all that can show.
  log::AppendIndentedJson(printed, compact.substr(0, kMaxPrintedBytes + 1), kIndented);
  if (printed.size() <= kMaxPrintedBytes) {
    out += printed;
    return;
  }
  std::size_t cut = kMaxPrintedBytes;
  while (cut > 0 && (static_cast<unsigned char>(printed[cut]) & 0xC0) == 0x80) --cut;
  out.append(printed, 0, cut);
  out += "\n... (" + std::to_string(full) + " bytes)";
}

}  // namespace

PrettyPrintBlock formatPrettyPrint(std::span<const log::Value> values, const SourceLocation& loc,
                                   std::time_t now) {
  const std::string prefix = prefixAt(now);
  std::string position;
  if (loc.file_name() != nullptr && *loc.file_name() != '\0') {
    position = std::string(loc.file_name()) + ":" + std::to_string(loc.line());
  }

  PrettyPrintBlock block;
  block.header = "\n" + prefix + position + "\n";
  block.body = prefix;
  std::string compact;
  std::size_t full = 0;
  bool ok = true;
  if (values.size() == 2 && values[0].kind() == log::Value::Kind::kString) {
    block.body += values[0].str();
    block.body += ": ";
    ok = appendCompact(compact, values[1], full);
  } else {
    // A value that cannot be written as JSON leaves the whole array out.
    compact = "[";
    for (std::size_t i = 0; i < values.size() && ok; ++i) {
      if (i > 0) compact += ',';
      ok = appendCompact(compact, values[i], full);
    }
    compact += ']';
  }
  if (ok) appendBounded(block.body, compact, full);
  block.body += "\n";
  return block;
}

void prettyPrint(const log::Value& value, SourceLocation loc) {
  const PrettyPrintBlock block = formatPrettyPrint(std::span(&value, 1), loc, std::time(nullptr));
  (void)WriteAll(STDOUT_FILENO, block.header);
  (void)WriteAll(STDOUT_FILENO, block.body);
}

}  // namespace pelorn::handler
