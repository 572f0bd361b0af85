#include "base/json_text.h"

#include <cstdint>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace pelorn::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// 'x' for printable ASCII, else a hex escape, so a message never carries raw bytes.
std::string describeChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    if (c == '\'') return "'\\''";
    return std::string("'") + c + "'";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
}

// Checks the grammar and, when `kCopy`, copies the text to `out` as it goes, leaving out the white
// space between tokens: one walk serves Validate and AppendCompact. The copying is a template
// argument so the check alone stays as fast as a walk that never copies.
template <bool kCopy>
class Checker {
 public:
  explicit Checker(std::string_view t, std::string* out = nullptr, bool escape_html = false)
      : t_(t), out_(out), escape_html_(escape_html) {}

  Status Run() {
    skipSpace();
    for (;;) {
      // A value starts here.
      if (auto st = value(); !st) return st;
      // After a value: close containers or move to the next element.
      for (;;) {
        skipSpace();
        if (stack_.empty()) {
          if (p_ == t_.size()) {
            flush();
            return Ok();
          }
          return fail("after top-level value");
        }
        if (p_ == t_.size()) return eof();
        const char c = t_[p_];
        if (stack_.back() == '{') {
          if (c == '}') {
            ++p_;
            stack_.pop_back();
            continue;
          }
          if (c != ',') return fail("after object key:value pair");
          ++p_;
          if (auto st = key(); !st) return st;
          break;
        }
        if (c == ']') {
          ++p_;
          stack_.pop_back();
          continue;
        }
        if (c != ',') return fail("after array element");
        ++p_;
        skipSpace();
        break;
      }
    }
  }

 private:
  void skipSpace() {
    if constexpr (kCopy) {
      if (p_ == t_.size() || !isSpace(t_[p_])) return;
      flush();
    }
    while (p_ < t_.size() && isSpace(t_[p_])) ++p_;
    if constexpr (kCopy) copied_ = p_;
  }
  // Copies what was checked since the last copy.
  void flush() {
    if constexpr (kCopy) {
      out_->append(t_.data() + copied_, p_ - copied_);
      copied_ = p_;
    }
  }
  bool plainStringByte(unsigned char c) const {
    if (c < 0x20 || c == '"' || c == '\\') return false;
    if constexpr (kCopy) {
      if (escape_html_ && (c == '<' || c == '>' || c == '&' || c == 0xE2)) return false;
    }
    return true;
  }
  // The length of the string byte or sequence at the cursor that HTML escaping writes as an
  // escape (`escape` set), else 0.
  std::size_t htmlEscape(std::string_view& escape) const {
    switch (t_[p_]) {
      case '<':
        escape = "\\u003c";
        return 1;
      case '>':
        escape = "\\u003e";
        return 1;
      case '&':
        escape = "\\u0026";
        return 1;
      case '\xE2':
        if (p_ + 2 < t_.size() && t_[p_ + 1] == '\x80' &&
            (t_[p_ + 2] == '\xA8' || t_[p_ + 2] == '\xA9')) {
          escape = t_[p_ + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          return 3;
        }
        return 0;
      default:
        return 0;
    }
  }
  Status eof() const { return Error("unexpected end of JSON input"); }
  Status fail(std::string_view where) const {
    return Error("invalid character " + describeChar(t_[p_]) + " " + std::string(where) +
                 " (offset " + std::to_string(p_) + ")");
  }

  // A key string, the colon, and the white space before its value.
  Status key() {
    skipSpace();
    if (p_ == t_.size()) return eof();
    if (t_[p_] != '"') return fail("looking for beginning of object key string");
    if (auto st = string(); !st) return st;
    skipSpace();
    if (p_ == t_.size()) return eof();
    if (t_[p_] != ':') return fail("after object key");
    ++p_;
    skipSpace();
    return Ok();
  }

  // One value; a container is only opened (its end is found by Run's loop).
  Status value() {
    for (;;) {
      if (p_ == t_.size()) return eof();
      const char c = t_[p_];
      if (c == '{' || c == '[') {
        if (stack_.size() >= kMaxDepth) return Error("exceeded max depth");
        stack_.push_back(c);
        ++p_;
        skipSpace();
        if (p_ == t_.size()) return eof();
        if (c == '{') {
          if (t_[p_] == '}') {
            ++p_;
            stack_.pop_back();
            return Ok();
          }
          if (auto st = key(); !st) return st;
        } else {
          if (t_[p_] == ']') {
            ++p_;
            stack_.pop_back();
            return Ok();
          }
        }
        continue;  // the first member's value or the first element
      }
      if (c == '"') return string();
      if (c == '-' || isDigit(c)) return number();
      if (c == 't') return literal("true");
      if (c == 'f') return literal("false");
      if (c == 'n') return literal("null");
      return fail("looking for beginning of value");
    }
  }

  Status string() {
    ++p_;  // opening quote
    while (p_ < t_.size()) {
      // The run of bytes that need no look, with a local cursor the compiler keeps in a register.
      std::size_t p = p_;
      while (p < t_.size() && plainStringByte(static_cast<unsigned char>(t_[p]))) ++p;
      p_ = p;
      if (p_ == t_.size()) break;
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        return Ok();
      }
      if (c < 0x20) return fail("in string literal");
      if (c != '\\') {  // a byte HTML escaping looks at
        std::string_view escape;
        if (const std::size_t n = htmlEscape(escape); n > 0) {
          flush();
          out_->append(escape);
          p_ += n;
          copied_ = p_;
        } else {
          ++p_;
        }
        continue;
      }
      ++p_;
      if (p_ == t_.size()) return eof();
      switch (t_[p_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == t_.size()) return eof();
            if (HexDigitValue(t_[p_]) < 0) return fail("in \\u hexadecimal character escape");
          }
          break;
        default:
          return fail("in string escape code");
      }
    }
    return eof();
  }

  Status number() {
    if (t_[p_] == '-') {
      ++p_;
      if (p_ == t_.size()) return eof();
      if (!isDigit(t_[p_])) return fail("in numeric literal");
    }
    if (t_[p_] == '0') {
      ++p_;
    } else {
      while (p_ < t_.size() && isDigit(t_[p_])) ++p_;
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      if (p_ == t_.size()) return eof();
      if (!isDigit(t_[p_])) return fail("after decimal point in numeric literal");
      while (p_ < t_.size() && isDigit(t_[p_])) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ == t_.size()) return eof();
      if (!isDigit(t_[p_])) return fail("in exponent of numeric literal");
      while (p_ < t_.size() && isDigit(t_[p_])) ++p_;
    }
    return Ok();
  }

  Status literal(std::string_view word) {
    for (char want : word) {
      if (p_ == t_.size()) return eof();
      if (t_[p_] != want) return fail("in literal " + std::string(word));
      ++p_;
    }
    return Ok();
  }

  std::string_view t_;
  std::string* out_;
  bool escape_html_;
  std::size_t p_ = 0;
  std::size_t copied_ = 0;  // where the part not yet copied to out_ starts
  std::vector<char> stack_;
};

// The four hex digits of a \u escape starting at `s[i]` (the backslash), or -1.
int32_t u4(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexDigitValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

Status Validate(std::string_view text) { return Checker<false>(text).Run(); }

bool AppendCompact(std::string& out, std::string_view text, bool escape_html) {
  return Checker<true>(text, &out, escape_html).Run().has_value();
}

void AppendUnquoted(std::string& out, std::string_view literal) {
  const std::string_view s = literal.substr(1, literal.size() - 2);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const char e = s[i + 1];
      switch (e) {
        case 'b':
          out.push_back('\b');
          i += 2;
          continue;
        case 'f':
          out.push_back('\f');
          i += 2;
          continue;
        case 'n':
          out.push_back('\n');
          i += 2;
          continue;
        case 'r':
          out.push_back('\r');
          i += 2;
          continue;
        case 't':
          out.push_back('\t');
          i += 2;
          continue;
        case 'u':
          break;
        default:
          out.push_back(e);
          i += 2;
          continue;  // " \ /
      }
      uint32_t r = static_cast<uint32_t>(u4(s, i));
      i += 6;
      if (r >= 0xD800 && r < 0xE000) {
        const int32_t low = u4(s, i);
        if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
          i += 6;
        } else {
          r = kRuneError;  // the next escape is decoded on its own
        }
      }
      AppendRune(out, r);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A broken sequence decodes as one error rune per byte, a valid one is kept as it came.
    const Rune r = DecodeRune(s, i);
    if (r.size > 1) {
      out.append(s.substr(i, r.size));
    } else {
      AppendRune(out, kRuneError);
    }
    i += r.size;
  }
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
  }
  return "value";
}

void Reader::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

std::size_t Reader::endOfString(std::size_t quote) const {
  std::size_t i = quote + 1;
  while (text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
  return i + 1;
}

Kind Reader::Peek() {
  skipSpace();
  switch (text_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

std::string_view Reader::Skip() {
  skipSpace();
  const std::size_t start = pos_;
  const char c = text_[pos_];
  if (c == '"') {
    pos_ = endOfString(pos_);
  } else if (c == '{' || c == '[') {
    // The text is checked, so brackets balance once strings are stepped over.
    std::size_t depth = 0;
    do {
      const char d = text_[pos_];
      if (d == '"') {
        pos_ = endOfString(pos_);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') --depth;
      ++pos_;
    } while (depth > 0);
  } else {
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      if (isSpace(d) || d == ',' || d == '}' || d == ']') break;
      ++pos_;
    }
  }
  return text_.substr(start, pos_ - start);
}

void Reader::EnterObject() {
  skipSpace();
  ++pos_;
}

bool Reader::NextKey(std::string_view& key_literal) {
  skipSpace();
  if (text_[pos_] == ',') {
    ++pos_;
    skipSpace();
  }
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  const std::size_t end = endOfString(pos_);
  key_literal = text_.substr(pos_, end - pos_);
  pos_ = end;
  skipSpace();
  ++pos_;  // the colon
  return true;
}

}  // namespace pelorn::json
