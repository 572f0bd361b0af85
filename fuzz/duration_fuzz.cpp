// Arbitrary duration text into utils::ParseDuration. Besides the sanitizers, it checks that the
// form the logs print for every accepted value (log::FormatDuration, Go's Duration.String())
// parses back to exactly that value, and that a rejected text gets an error in Go's form.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/format.h"
#include "utils/duration.h"

namespace {

void check(bool ok, const char* what, std::string_view detail) {
  if (!ok) {
    __builtin_printf("duration_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
                     detail.data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = pelorn::utils::ParseDuration(text);
  if (!parsed) {
    check(parsed.error().Text().starts_with("time: "), "an error not in Go's form",
          parsed.error().Text());
    return 0;
  }
  const std::string printed = pelorn::log::FormatDuration(*parsed);
  const auto again = pelorn::utils::ParseDuration(printed);
  check(again.has_value(), "the printed form does not parse", printed);
  check(*again == *parsed, "the printed form parses to another value", printed);
  return 0;
}
