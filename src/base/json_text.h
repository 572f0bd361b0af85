// The one JSON grammar of the service: a syntax check of a whole text, its compaction for the
// encoders, and a reader that walks an already checked text value by value for the request
// decoders. Written here rather than taken from a library because both sides need what parsers
// hide: the exact text of a value (held verbatim for "configSpec" and printed back with member
// order kept), the literal text of numbers (so 4096.0 is not an integer), and strings with
// invalid UTF-8 turned into U+FFFD instead of rejected.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelorn::json {

// Containers nested deeper than this are a syntax error. Real events nest a handful of levels;
// the bound keeps the recursive encoders that print these values well inside a thread's stack,
// also in sanitizer builds whose frames are several times larger.
inline constexpr std::size_t kMaxDepth = 1000;

// Ok when `text` holds exactly one JSON value (RFC 8259 grammar) with only JSON white space
// around it. String bytes at or above 0x80 are accepted whether or not they form valid UTF-8.
// The error names the offending character and its byte offset.
Status Validate(std::string_view text);

// Appends `text` without white space outside strings and otherwise byte for byte; with
// `escape_html`, "<", ">", "&", U+2028 and U+2029 inside strings are written as \u escapes, so
// the result can sit inside HTML. False when Validate refuses `text`, with `out` then holding a
// partial text the caller discards.
bool AppendCompact(std::string& out, std::string_view text, bool escape_html);

// Appends the decoded contents of a checked string literal (`literal` includes both quotes).
// Escapes are decoded; a lone or mismatched UTF-16 surrogate escape and every byte that is not
// part of a valid UTF-8 sequence become U+FFFD.
void AppendUnquoted(std::string& out, std::string_view literal);

// What the next value is, by its first character.
enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull };
std::string_view KindName(Kind kind);  // "object", "array", "string", "number", "bool", "null"

// Walks a text that Validate accepted. Undefined on any other text.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the value at the cursor (white space before it is skipped).
  Kind Peek();
  // Consumes the value at the cursor and returns its exact text.
  std::string_view Skip();
  // Scalars: consume and return the literal text ("true", "12.5", "\"a\"" with quotes).
  std::string_view Literal() { return Skip(); }

  // Objects: Enter() consumes "{"; NextKey() gives false at "}" (consuming it), else consumes the
  // key and its colon and returns the key's literal text.
  void EnterObject();
  bool NextKey(std::string_view& key_literal);

 private:
  void skipSpace();
  std::size_t endOfString(std::size_t quote) const;  // offset just past the closing quote

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace pelorn::json
