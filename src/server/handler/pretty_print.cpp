#include "server/handler/pretty_print.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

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

void writeAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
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
  if (values.size() == 2 && values[0].kind() == log::Value::Kind::kString) {
    block.body += values[0].str();
    block.body += ": ";
    log::AppendJson(block.body, values[1],
                    log::JsonStyle{.escape_html = true, .indent = "\t", .prefix = ""});
  } else {
    // A value that cannot be written as JSON leaves the whole array out.
    log::AppendJsonArray(block.body, values,
                         log::JsonStyle{.escape_html = true, .indent = "\t", .prefix = ""});
  }
  block.body += "\n";
  return block;
}

void prettyPrint(const log::Value& value, SourceLocation loc) {
  const PrettyPrintBlock block = formatPrettyPrint(std::span(&value, 1), loc, std::time(nullptr));
  writeAll(block.header);
  writeAll(block.body);
}

}  // namespace pelorn::handler
