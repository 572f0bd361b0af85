// Value encoders shared by the log channels, the HTTP answers and the diagnostic printer.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "log/value.h"

namespace pelorn::log {

// Go's Duration.String(): "0s", "1.5ms", "350µs", "1m0s", "1h2m3.5s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Shortest text for a JSON number: exponent form only below 1e-6 or from 1e21 on, as Go's
// encoding/json ("1e-7", "1e+21"; a one-digit negative exponent loses its zero). Not-a-number
// and the infinities give "null".
std::string FormatJsonFloat(double d);

// The slog text form of one value: records as {Name:value ...} (with "&" for references),
// then quoted when it needs quoting.
void AppendText(std::string& out, const Value& v);
// A key, message or text value, quoted with Go's strconv.Quote rules only when needed.
void AppendTextString(std::string& out, std::string_view s);
// What Quote writes as it is; the quote and the backslash are always escaped.
enum class QuoteStyle {
  // Printable runes. Others as \a \b \f \n \r \t \v, \xNN (control bytes and bytes of broken
  // UTF-8), \uNNNN or \UNNNNNNNN: the error texts and the log lines.
  kPrintable,
  // Printable ASCII and DEL; every other byte as \xNN: the duration errors, where a setting's
  // stray bytes show as bytes.
  kAsciiBytes,
  // Every byte: the event time errors, which are quoted again where they are logged.
  kVerbatim,
};
// `s` in double quotes, escaped as `style` says.
std::string Quote(std::string_view s, QuoteStyle style = QuoteStyle::kPrintable);

// Go's %v form, used for stored rows in answers: records as {v1 v2 ...} without names, texts
// unchanged and unquoted, nullable values as {value flag}.
void AppendGoValue(std::string& out, const Value& v);
std::string GoValue(const Value& v);

struct JsonStyle {
  bool escape_html = false;  // "<", ">", "&" as \u003c, \u003e, \u0026
  std::string_view indent;   // empty: one line; else one member per line, each level indented
  std::string_view prefix;   // written before every line after the first (indented form only)
};
// JSON form: records as objects under their json keys, durations in ns, times as RFC 3339
// (nine digits), errors and ids as strings, bytes as Base64, RawJson re-emitted with its white
// space normalised and member order kept. A value holding something JSON cannot carry (an
// invalid raw text, a non-finite float) appends nothing at all.
void AppendJson(std::string& out, const Value& v, const JsonStyle& style);
// `values` as one JSON array, the shape json.MarshalIndent gives a list. False, with `out`
// unchanged, when one of them cannot be written.
bool AppendJsonArray(std::string& out, std::span<const Value> values, const JsonStyle& style);
// The indented form of `compact`, a text AppendJson wrote without indent, as AppendJson would
// give it with `style`; a prefix of one, cut anywhere, is indented as far as it goes.
void AppendIndentedJson(std::string& out, std::string_view compact, const JsonStyle& style);
// A JSON string with Go's escaping (U+2028 and U+2029 always escaped; invalid UTF-8 as U+FFFD).
void AppendJsonString(std::string& out, std::string_view s, bool escape_html);

}  // namespace pelorn::log
