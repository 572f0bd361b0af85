// Arbitrary request bodies into both decoders. Besides the sanitizers, it checks that the
// syntax check agrees with Boost.JSON, that whatever a decoder filled has a JSON form, and that
// this form decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>

#include "base/json_text.h"
#include "log/format.h"
#include "server/models/models.h"

namespace {

using namespace pelorn;

// Where Boost.JSON is stricter than the grammar: it rejects lone UTF-16 surrogate escapes (which
// the decoders turn into U+FFFD), with various error codes, and exponents too long for it (which
// read as 0 or out of range).
bool hasSurrogateEscape(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    if (s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
    ++i;  // an escaped character, possibly a backslash
  }
  return false;
}
bool boostIsStricter(std::string_view body, const boost::system::error_code& ec) {
  return ec == boost::json::error::exponent_overflow || (ec && hasSurrogateEscape(body));
}

void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("decode_fuzz: %s\n", what);
    std::abort();
  }
}

std::string form(const log::Value& v, bool escape_html) {
  std::string out;
  log::AppendJson(out, v, log::JsonStyle{.escape_html = escape_html, .indent = "", .prefix = ""});
  return out;
}

template <class Record>
void roundTrip(std::string_view body, bool syntax_ok) {
  Record first;
  const Status decoded = models::Decode(body, first);
  if (!syntax_ok) check(!decoded.has_value(), "decoded a body with a syntax error");

  // Also when decoding failed: the diagnostic printer shows the partial record.
  const std::string compact = form(first, false);
  check(!compact.empty(), "no JSON form");
  (void)form(first, true);
  std::string indented;
  const log::Value values[] = {log::Value(first)};
  check(log::AppendJsonArray(indented, values,
                             log::JsonStyle{.escape_html = true, .indent = "\t", .prefix = ""}),
        "no indented JSON form");
  (void)log::GoValue(first);

  Record second;
  check(models::Decode(compact, second).has_value(), "JSON form does not decode");
  check(form(second, false) == compact, "JSON form does not decode to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const bool syntax_ok = json::Validate(body).has_value();
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = json::kMaxDepth;
  boost::system::error_code ec;
  (void)boost::json::parse(body, ec, {}, opts);
  if (!boostIsStricter(body, ec)) check(syntax_ok == !ec, "syntax verdict differs from Boost.JSON");

  roundTrip<models::CloudEventReceived>(body, syntax_ok);
  roundTrip<models::ImportReceived>(body, syntax_ok);
  return 0;
}
