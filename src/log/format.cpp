/*
 * Turns logged values into text in three dialects: the slog text form, Go's %v and %+v forms, and
 * JSON. The value encoders go through one of three switches on the kind, AppendText, appendGo or
 * appendJsonValue, which share the number, duration and quoting helpers. Records recurse: the
 * switch passes a field sink to Value::Describe, and the sink calls the switch again for each
 * field. JSON is built compact first, and a second pass over that text adds the line breaks when
 * an indent is asked for. Nothing is remembered between calls.
 */
#include "log/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <openssl/evp.h>

#include "base/json_text.h"
#include "base/utf8.h"
#include "log/local_time.h"
#include "log/unicode_print.h"

namespace pelorn::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class T>
void appendInt(std::string& out, T v) {
  // The longest 64-bit integer text has 20 characters (-9223372036854775808), so to_chars cannot
  // run out of room and its error code is not looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- floats ---------------------------------------------------------------------------------

// The shortest round-trip digits of |d| and its decimal exponent: d = 0.DIGITS x 10^point.
struct Decimal {
  // A double needs at most 17 significant digits to round-trip. There is no terminating NUL; n
  // gives the length.
  char digits[24];
  int n = 0;
  int point = 0;
};

// Expects a finite, non-zero d and drops its sign, which the callers have already written. For
// 1500000 to_chars gives "1.5e+06", so digits becomes "15", n is 2 and point is 7.
Decimal shortest(double d) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  Decimal dec;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') dec.digits[dec.n++] = *p;
  }
  int exp = 0;
  // from_chars rejects a leading plus, so it is stepped over; a minus is left for it to read.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  // Scientific form has one digit before the point while Decimal has none, hence the extra one.
  dec.point = exp + 1;
  return dec;
}

// Returns true once it has written the whole text. The caller must then stop, because shortest()
// would take the letters of "nan" or "inf" for digits.
bool appendNonFinite(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

// %e with the shortest digits: "1.5e+06"; Go writes at least two exponent digits.
void appendExp(std::string& out, const Decimal& dec, bool two_digit_negative) {
  out += dec.digits[0];
  if (dec.n > 1) {
    out += '.';
    out.append(dec.digits + 1, static_cast<std::size_t>(dec.n - 1));
  }
  int exp = dec.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The sign was the last character written, so back() still tells whether the exponent is
  // negative. Exponent -7 gives "e-07" with two_digit_negative and "e-7" without it; exponent 6
  // gives "e+06" either way.
  if (exp < 10 && (two_digit_negative || out.back() == '+')) out += '0';
  appendInt(out, exp);
}

// %f with the shortest digits: "120", "0.5", "0.0000015".
void appendFixed(std::string& out, const Decimal& dec) {
  // Below 0.1 zeros must be put back between the point and the digits: 0.0000015 is "15" with
  // point -5, so five zeros come first. For 0.5 the point is 0 and none are added.
  if (dec.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dec.point), '0');
    out.append(dec.digits, static_cast<std::size_t>(dec.n));
    return;
  }
  // A whole number, padded up to the point: 120 is "12" with point 3, so one zero follows.
  if (dec.n <= dec.point) {
    out.append(dec.digits, static_cast<std::size_t>(dec.n));
    out.append(static_cast<std::size_t>(dec.point - dec.n), '0');
    return;
  }
  // The point falls inside the digits: 12.5 is "125" with point 2, split into "12" and "5".
  out.append(dec.digits, static_cast<std::size_t>(dec.point));
  out += '.';
  out.append(dec.digits + dec.point, static_cast<std::size_t>(dec.n - dec.point));
}

void appendGoFloat(std::string& out, double d) {
  if (appendNonFinite(out, d)) return;
  // signbit also sees the sign of negative zero, which a test for d < 0 would miss, so that value
  // gives "-0".
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += '0';
    return;
  }
  const Decimal dec = shortest(d);
  const int exp = dec.point - 1;
  // The choice depends on the decimal exponent: 123456 has exponent 5 and stays fixed, 1234567 has
  // 6 and becomes "1.234567e+06". At the low end 0.0001 stays fixed and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    appendExp(out, dec, true);
  } else {
    appendFixed(out, dec);
  }
}

// The caller must have ruled out NaN and the infinities, since JSON has no number for them.
void appendJsonFloat(std::string& out, double d) {
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += '0';
    return;
  }
  const double a = std::fabs(d);
  const Decimal dec = shortest(d);
  // The limits apply to the magnitude, so both signs switch form at the same place: 0.000001 stays
  // fixed, 0.0000001 becomes "1e-7".
  if (a < 1e-6 || a >= 1e21) {
    appendExp(out, dec, false);  // encoding/json trims "e-07" to "e-7"
  } else {
    appendFixed(out, dec);
  }
}

// ---- durations ------------------------------------------------------------------------------

// Writes the `prec` low decimal digits of v as a fraction (trailing zeros omitted) just before
// `w`, Go's fmtFrac; returns the new start and the remaining integer part.
char* fmtFrac(char* w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so zeros are skipped until the first non-zero one and kept after
    // that. With v = 1050000 and prec 6 this writes ".05" and leaves v at 1.
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  // When all prec digits were zero no point is written either, so 2 s is "2s" and not "2.s".
  if (print) *--w = '.';
  return w;
}

// Writes v to the left of w and returns the new start. Zero needs its own case because the loop
// would write nothing, and "1m0s" depends on that digit.
char* fmtInt(char* w, uint64_t v) {
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The text is built from the end of the buffer towards its start, unit first, because the digits
// come out lowest first.
void appendDuration(std::string& out, int64_t ns) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* w = end;
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  // Negating in unsigned arithmetic is defined for the smallest int64_t too, whose magnitude does
  // not fit the signed type.
  if (neg) u = 0 - u;
  // Below one second a single smaller unit is used, with prec as the number of digits below it:
  // 1500000 ns has prec 6 and gives "1.5ms".
  if (u < 1'000'000'000) {
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      // The two UTF-8 bytes of the sign go in last byte first, as the buffer fills backwards.
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = fmtFrac(w, u, prec);
    w = fmtInt(w, u);
  } else {
    *--w = 's';
    w = fmtFrac(w, u, 9);
    // fmtFrac has already reduced u to whole seconds. Each unit is taken with % 60 before the
    // division passes the rest on; 3723.5 s leaves 3.5 s, then 2 m, then 1 h.
    w = fmtInt(w, u % 60);
    u /= 60;
    // Minutes appear from 60 s on and hours from 60 m on, so a larger unit that is zero is left
    // out, while a smaller one is kept: "1h0m0s".
    if (u > 0) {
      *--w = 'm';
      w = fmtInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = fmtInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  out.append(w, end);
}

// ---- text quoting ---------------------------------------------------------------------------

bool needsQuoting(std::string_view s) {
  // An empty text is quoted so that key= is still followed by something visible.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Spaces and '=' separate the pairs of a text line, so a bare one would blur where a value
      // ends. A backslash alone does not force quotes.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7f) return true;
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    // A literal U+FFFD counts as broken too, as in Go.
    if (r.value == kRuneError || !IsPrintRune(r.value)) return true;
    i += r.size;
  }
  return false;
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0xb with 4 digits gives
// "000b". Higher bits of v are dropped.
void appendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHex[(v >> s) & 0xF];
}

void appendQuoted(std::string& out, std::string_view s, QuoteStyle style = QuoteStyle::kPrintable) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The two byte-wise styles are finished here without decoding UTF-8. Only the quote and the
    // backslash fall through, to share the escaping below.
    if (style != QuoteStyle::kPrintable && b != '"' && b != '\\') {
      if (style == QuoteStyle::kAsciiBytes && (b < ' ' || b >= 0x80)) {
        out += "\\x";
        appendHexDigits(out, b, 2);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    Rune r{b, 1};
    if (b >= 0x80) {
      r = DecodeRune(s, i);
      // DecodeRune reports size 1 for a byte at or above 0x80 only when the sequence is broken.
      // That byte is escaped alone and decoding resumes at the next one, so the original bytes
      // stay readable.
      if (r.size == 1) {
        out += "\\x";
        appendHexDigits(out, b, 2);
        ++i;
        continue;
      }
    }
    const uint32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrintRune(c)) {
      // The source bytes are copied as they are, so no re-encoding of the rune is needed.
      out.append(s.data() + i, r.size);
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7f) {
            out += "\\x";
            appendHexDigits(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHexDigits(out, c, 4);
          } else {
            out += "\\U";
            appendHexDigits(out, c, 8);
          }
      }
    }
    i += r.size;
  }
  out += '"';
}

// Go's %v of a []byte: "[104 105]".
void appendByteList(std::string& out, std::string_view data) {
  out += '[';
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += ' ';
    // Going through unsigned char keeps byte 0xff at 255 where plain char is signed.
    appendInt(out, static_cast<unsigned>(static_cast<unsigned char>(data[i])));
  }
  out += ']';
}

// ---- Go value text --------------------------------------------------------------------------

enum class GoStyle {
  kNamed,  // %+v, the inside of a slog text value: {Name:value ...}, times with milliseconds
  kPlain,  // %v, the record text form: {value ...}, times with the full fraction
};

// Declared ahead because GoFieldSink and appendGo call each other for nested records.
void appendGo(std::string& out, const Value& v, GoStyle style);

// Receives the fields of one record from Value::Describe. Each nested record gets a sink of its
// own, so first_ restarts with it, while the style is passed down unchanged.
class GoFieldSink final : public FieldSink {
 public:
  GoFieldSink(std::string& out, GoStyle style) : out_(out), style_(style) {}
  void Field(std::string_view name, std::string_view, const Value& value) override {
    if (!first_) out_ += ' ';
    first_ = false;
    if (style_ == GoStyle::kNamed) {
      out_ += name;
      out_ += ':';
    }
    appendGo(out_, value, style_);
  }

 private:
  std::string& out_;
  GoStyle style_;
  bool first_ = true;
};

// Nothing is quoted or escaped here, not even inside records; AppendText quotes the finished text
// as a whole where the text form needs it.
void appendGo(std::string& out, const Value& v, GoStyle style) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "<nil>"; break;
    case Value::Kind::kString:
    case Value::Kind::kError:
    case Value::Kind::kId:
    case Value::Kind::kRawJson: out += v.str(); break;
    case Value::Kind::kInt64: appendInt(out, v.int64()); break;
    case Value::Kind::kUint64: appendInt(out, v.uint64()); break;
    case Value::Kind::kDouble: appendGoFloat(out, v.dbl()); break;
    case Value::Kind::kBool: out += v.int64() ? "true" : "false"; break;
    case Value::Kind::kDuration: appendDuration(out, v.int64()); break;
    case Value::Kind::kTime:
      AppendRfc3339(out, v.int64(), style == GoStyle::kNamed ? 3 : -1);
      break;
    case Value::Kind::kBytes: appendByteList(out, v.str()); break;
    case Value::Kind::kRecord: {
      if (v.by_ref()) out += '&';
      out += '{';
      GoFieldSink sink(out, style);
      v.Describe(sink);
      out += '}';
      break;
    }
  }
}

// ---- JSON -----------------------------------------------------------------------------------

void appendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  // Start of the run not copied yet. Plain bytes are only stepped over, and every escape first
  // flushes the run and then moves start past itself: in a"b the "a" is flushed at the quote and
  // the "b" after the loop.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' &&
          !(escape_html && (b == '<' || b == '>' || b == '&'))) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // slog's encoder spells backspace and form feed out too
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    // Each broken byte gives one replacement escape. A properly encoded U+FFFD has size 3 and is
    // copied like other text.
    if (r.size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// Standard Base64 with padding, as JSON carries bytes.
void appendBase64(std::string& out, std::string_view data) {
  // Whole groups of three bytes per call, so only the last call pads and the length fits an int.
  constexpr std::size_t kChunk = 3 << 20;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kChunk);
    const std::size_t at = out.size();
    // Four output characters for each group of three bytes begun, plus the NUL: 4 bytes need 2 * 4
    // + 1 = 9. The second resize cuts the NUL off again, so the next chunk follows directly.
    out.resize(at + (n + 2) / 3 * 4 + 1);  // EVP_EncodeBlock ends with a NUL
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n));
    out.resize(at + static_cast<std::size_t>(written));
    data.remove_prefix(n);
  }
}

bool appendJsonValue(std::string& out, const Value& v, bool escape_html);

// Writes the members of one object. The first value that fails clears ok_, later fields are then
// ignored, and ok() carries the failure up through enclosing records.
class JsonFieldSink final : public FieldSink {
 public:
  JsonFieldSink(std::string& out, bool escape_html) : out_(out), escape_html_(escape_html) {}
  void Field(std::string_view name, std::string_view json_key, const Value& value) override {
    if (!ok_) return;
    if (!first_) out_ += ',';
    first_ = false;
    // A field without a json key goes under its plain name.
    appendJsonString(out_, json_key.empty() ? name : json_key, escape_html_);
    out_ += ':';
    ok_ = appendJsonValue(out_, value, escape_html_);
  }
  bool ok() const { return ok_; }

 private:
  std::string& out_;
  bool escape_html_;
  bool first_ = true;
  bool ok_ = true;
};

// Compact JSON of `v`; false when some part cannot be written (a non-finite float, an invalid
// raw text), with `out` then holding a partial text the caller discards.
bool appendJsonValue(std::string& out, const Value& v, bool escape_html) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return true;
    case Value::Kind::kString:
    case Value::Kind::kError:
    case Value::Kind::kId: appendJsonString(out, v.str(), escape_html); return true;
    case Value::Kind::kInt64:
    case Value::Kind::kDuration: appendInt(out, v.int64()); return true;
    case Value::Kind::kUint64: appendInt(out, v.uint64()); return true;
    case Value::Kind::kDouble:
      // Checked before anything is written for this value, though enclosing records may already
      // have added text.
      if (!std::isfinite(v.dbl())) return false;
      appendJsonFloat(out, v.dbl());
      return true;
    case Value::Kind::kBool: out += v.int64() ? "true" : "false"; return true;
    case Value::Kind::kTime:
      out += '"';
      AppendRfc3339(out, v.int64(), -1);
      out += '"';
      return true;
    case Value::Kind::kRawJson: return json::AppendCompact(out, v.str(), escape_html);
    case Value::Kind::kBytes:
      out += '"';
      appendBase64(out, v.str());
      out += '"';
      return true;
    case Value::Kind::kRecord: {
      out += '{';
      JsonFieldSink sink(out, escape_html);
      v.Describe(sink);
      out += '}';
      // The closing brace is written even after a failure; the result tells the caller to throw
      // the text away.
      return sink.ok();
    }
  }
  return false;
}

void appendNewline(std::string& out, const JsonStyle& style, int depth) {
  out += '\n';
  out += style.prefix;
  for (int i = 0; i < depth; ++i) out += style.indent;
}

// Go's json.Indent over a compact, valid text.
void appendIndented(std::string& out, std::string_view compact, const JsonStyle& style) {
  // Brackets, commas and colons inside a string must not break lines, so strings are copied
  // unchanged until their closing quote. `escaped` skips the one character after a backslash, so
  // \" does not end the string.
  bool in_string = false;
  bool escaped = false;
  bool need_indent = false;
  int depth = 0;
  for (const char c : compact) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // The line break after an opening bracket waits for the first member, and depth rises only
    // then. {"a":[]} thus puts "a": [] on its own line at depth 1 and the last brace on a line at
    // depth 0.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      appendNewline(out, style, ++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;  // an empty object or array stays "{}" or "[]"
        out += c;
        break;
      case ',':
        out += c;
        appendNewline(out, style, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // need_indent still set means the brackets are empty: depth was not raised, so it must not
        // be lowered.
        if (need_indent) {
          need_indent = false;
        } else {
          appendNewline(out, style, --depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

void finishJson(std::string& out, std::string& compact, const JsonStyle& style) {
  if (style.indent.empty()) {
    out += compact;
  } else {
    appendIndented(out, compact, style);
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  appendDuration(out, d.count());
  return out;
}

std::string FormatJsonFloat(double d) {
  std::string out;
  // Must come before appendJsonFloat, which expects a finite number.
  if (!std::isfinite(d)) return "null";
  appendJsonFloat(out, d);
  return out;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out += s;
  }
}

std::string Quote(std::string_view s, QuoteStyle style) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s, style);
  return out;
}

void AppendText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError:
    case Value::Kind::kId: AppendTextString(out, v.str()); return;
    case Value::Kind::kInt64: appendInt(out, v.int64()); return;
    case Value::Kind::kUint64: appendInt(out, v.uint64()); return;
    case Value::Kind::kDouble: appendGoFloat(out, v.dbl()); return;
    case Value::Kind::kBool: out += v.int64() ? "true" : "false"; return;
    case Value::Kind::kDuration: appendDuration(out, v.int64()); return;
    case Value::Kind::kTime: AppendRfc3339(out, v.int64(), 3); return;
    // slog writes a byte slice (json.RawMessage among them) always quoted.
    case Value::Kind::kRawJson:
    case Value::Kind::kBytes: appendQuoted(out, v.str()); return;
    case Value::Kind::kNull:
    case Value::Kind::kRecord: {
      // Built apart so that the decision to quote covers the whole text: {A:1 B:2} contains a
      // space and is quoted as one value, {A:1} stays bare.
      std::string text;
      appendGo(text, v, GoStyle::kNamed);
      AppendTextString(out, text);
      return;
    }
  }
}

void AppendGoValue(std::string& out, const Value& v) { appendGo(out, v, GoStyle::kPlain); }

std::string GoValue(const Value& v) {
  std::string out;
  AppendGoValue(out, v);
  return out;
}

void AppendJson(std::string& out, const Value& v, const JsonStyle& style) {
  if (style.indent.empty()) {
    // The one-line form writes straight into out, so a failure cuts back to this mark. The JSON
    // log entry recognises a failed value by the unchanged length.
    const std::size_t mark = out.size();
    if (!appendJsonValue(out, v, style.escape_html)) out.resize(mark);
    return;
  }
  // The indented form needs the whole compact text first, so out is untouched when the value
  // fails.
  std::string compact;
  if (appendJsonValue(compact, v, style.escape_html)) finishJson(out, compact, style);
}

bool AppendJsonArray(std::string& out, std::span<const Value> values, const JsonStyle& style) {
  // Collected apart from out, so an early return leaves out as it was. An empty list gives "[]" in
  // both forms.
  std::string compact = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) compact += ',';
    if (!appendJsonValue(compact, values[i], style.escape_html)) return false;
  }
  compact += ']';
  finishJson(out, compact, style);
  return true;
}

void AppendIndentedJson(std::string& out, std::string_view compact, const JsonStyle& style) {
  appendIndented(out, compact, style);
}

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  appendJsonString(out, s, escape_html);
}

}  // namespace pelorn::log
