/*
 * Collects log entries in one vector under a mutex and answers questions about them. Queries work
 * on the copy that Lines() takes, so parsing and searching run without the lock and do not hold up
 * threads that log. Lookups by message go through messageOf, which reads either format, and
 * WaitFor repeats such a lookup until it succeeds or time runs out.
 */
#include "support/log_capture.h"

#include <thread>

namespace pelorn::testing {
namespace {

// The message of one entry: the "msg" member of a JSON entry, or the msg= field of a text one
// (quoted when the logger had to quote it).
std::optional<std::string> messageOf(std::string_view line) {
  // The format is judged line by line, so one capture can hold both JSON and text entries.
  if (line.starts_with('{')) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* msg = v.as_object().if_contains("msg");
    if (msg == nullptr || !msg->is_string()) return std::nullopt;
    return std::string(msg->as_string());
  }
  // The leading space keeps a longer name that ends in "msg=" from matching; 5 is the length of "
  // msg=".
  const auto at = line.find(" msg=");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + 5;
  if (start < line.size() && line[start] == '"') {
    std::string out;
    for (std::size_t i = start + 1; i < line.size(); ++i) {
      if (line[i] == '"') return out;
      // Drops the backslash and keeps the next character, so an escaped quote does not end the
      // message: "a \"b\"" gives a "b".
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      out += line[i];
    }
    return std::nullopt;
  }
  const auto end = line.find_first_of(" \n", start);
  // An unquoted value ends at a space or newline: " msg=ready port=80" gives "ready".
  return std::string(line.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace

LogCapture::LogCapture(log::Logger::Format format, log::Level level)
    : logger_(level, format, Writer()) {}

log::WriteFn LogCapture::Writer() {
  return [this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  };
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::Raw() const {
  std::string out;
  for (const auto& l : Lines()) out += l;
  return out;
}

std::vector<boost::json::object> LogCapture::Entries() const {
  std::vector<boost::json::object> out;
  for (const auto& l : Lines()) out.push_back(boost::json::parse(l).as_object());
  return out;
}

std::vector<std::string> LogCapture::WithMsg(std::string_view msg) const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    if (messageOf(l) == msg) out.push_back(l);
  }
  return out;
}

std::optional<boost::json::object> LogCapture::Find(std::string_view msg) const {
  // Returns on the first pass. A text entry with this message makes the parse throw.
  for (const auto& l : WithMsg(msg)) return boost::json::parse(l).as_object();
  return std::nullopt;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    if (auto m = messageOf(l)) out.push_back(std::move(*m));
  }
  return out;
}

bool LogCapture::WaitFor(std::string_view msg, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!WithMsg(msg).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Catches an entry that arrived during the last sleep, and gives a zero timeout one look.
  return !WithMsg(msg).empty();
}

std::vector<std::string> LogCapture::With(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    bool all = true;
    // An empty list of parts matches each entry.
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::string Str(const boost::json::object& entry, std::string_view key) {
  const auto* v = entry.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace pelorn::testing
