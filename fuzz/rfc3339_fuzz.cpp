// Arbitrary event time text into the handlers' RFC 3339 parser. Besides the sanitizers, it
// checks every accepted time against the C library: the UTC form gmtime_r gives for the result
// parses back to the same second, and so does the accepted text with its fraction dropped.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/handler/event_time.h"

namespace {

void check(bool ok, const char* what, std::string_view detail) {
  if (!ok) {
    __builtin_printf("rfc3339_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
                     detail.data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = pelorn::handler::parseRfc3339(text);
  if (!parsed) {
    check(parsed.error().Text().starts_with("parsing time \""), "an error not in Go's form",
          parsed.error().Text());
    return 0;
  }
  check(text.size() >= 20 && text[4] == '-' && text[10] == 'T', "accepted a malformed text",
        text);

  const time_t t = static_cast<time_t>(*parsed);
  tm utc{};
  check(gmtime_r(&t, &utc) != nullptr, "gmtime_r refused the result", text);
  const long long year = utc.tm_year + 1900LL;
  // A zone offset can move the first and the last year of the layout out of its four digits.
  if (year < 0 || year > 9999) return 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", year, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  const auto again = pelorn::handler::parseRfc3339(buf);
  check(again.has_value() && *again == *parsed, "the UTC form reads back differently", buf);

  // A fraction never changes the second.
  std::string whole(text.substr(0, 19));
  std::size_t zone = 19;
  if (text[19] == '.' || text[19] == ',') {
    while (zone + 1 < text.size() && text[zone + 1] >= '0' && text[zone + 1] <= '9') ++zone;
    ++zone;
  }
  whole += text.substr(zone);
  const auto truncated = pelorn::handler::parseRfc3339(whole);
  check(truncated.has_value() && *truncated == *parsed, "the fraction changed the second", whole);
  return 0;
}
