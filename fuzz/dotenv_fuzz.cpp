// Arbitrary .env text into the loader's parser. Besides the sanitizers, it checks that every key
// it reports is a well-formed key, and that the assignments it returns, written back as
// single-quoted lines, parse to the same assignments (where a value can be written that way).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "utils/dotenv.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("dotenv_fuzz: %s\n", what);
    std::abort();
  }
}

bool wellFormedKey(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A single-quoted value ends at the first quote not preceded by a backslash, and the carriage
// return before a line feed is dropped before parsing.
bool singleQuotable(std::string_view v) {
  return v.find('\'') == std::string_view::npos && v.find('\r') == std::string_view::npos &&
         (v.empty() || v.back() != '\\');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto vars = pelorn::utils::ParseDotenv(text);
  if (!vars) {
    check(!vars.error().Text().empty(), "an error without text");
    return 0;
  }

  std::string written;
  bool writable = true;
  for (const auto& [key, value] : *vars) {
    check(wellFormedKey(key), "a malformed key");
    if (!singleQuotable(value)) writable = false;
    written += key + "='" + value + "'\n";
  }
  if (!writable) return 0;
  const auto again = pelorn::utils::ParseDotenv(written);
  check(again.has_value(), "written assignments do not parse");
  check(*again == *vars, "written assignments parse to something else");
  return 0;
}
