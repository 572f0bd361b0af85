#include "server/handler/config_changes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/utf8.h"

namespace pelorn::handler {
namespace {

// White space in the Unicode sense (the Z categories plus the ASCII and Latin-1 controls).
bool isUnicodeSpace(uint32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// A broken UTF-8 sequence decodes as the error rune, which is no space, so trimming stops there.
std::string_view trimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = DecodeRune(s, begin);
    if (!isUnicodeSpace(r.value)) break;
    begin += r.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The last sequence starts at most three continuation bytes before the end.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Rune r = DecodeRune(s, start);
    if (start + r.size != end || !isUnicodeSpace(r.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The change line is matched byte by byte: every class the pattern excludes is ASCII, and no
// byte of a multi-byte UTF-8 sequence is ASCII, so this gives the same groups as matching by
// code point, and bytes that are not valid UTF-8 still count as "any other character".
RE2::Options changeOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The spaced shape `path: old -> new;`, matched anywhere in the piece. Updates were stored from
// its groups, so a line it matches keeps exactly the entry it always gave.
const RE2& spacedPattern() {
  // Leftmost-first, like a backtracking matcher with greedy repetition (RE2's default).
  static const RE2 kSpaced(R"((?P<type>[^\s]+): [^-]+-[><] (?P<newValue>[^;]+);)", changeOptions());
  return kSpaced;
}

// What vCenter also writes, and the spaced shape misses: the old value glued to the colon and
// the arrow (`path:"old"-> "new";`), or holding hyphens (`"dvportgroup-1006"`, datastore URLs).
// The path starts the piece and ends at the first colon outside double quotes
// (`config.extraConfig("a:b").value`); a quoted old value is taken whole, so an arrow inside it
// is no arrow, any other old value ends at the first arrow.
const RE2& gluedPattern() {
  static const RE2 kGlued(
      R"(^(?P<type>(?:[^\s:"]|"[^\s"]*")+):\s*(?:"[^"]*"|.+?)\s*-[><] (?P<newValue>[^;]+);)",
      changeOptions());
  return kGlued;
}

// Splitting at "\n+": the pieces between runs of line feeds, empty ones included.
std::vector<std::string_view> splitAtLineFeeds(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, lf - start));
    start = text.find_first_not_of('\n', lf);
    if (start == std::string_view::npos) {
      pieces.push_back({});
      return pieces;
    }
  }
}

}  // namespace

void forEachConfigChange(std::string_view text, const OnChange& on_change,
                         const OnUnmatched& on_unmatched) {
  for (std::string_view piece : splitAtLineFeeds(text)) {
    piece = trimUnicodeSpace(piece);
    if (piece.empty()) continue;
    re2::StringPiece type;
    re2::StringPiece new_value;
    if (RE2::PartialMatch(piece, spacedPattern(), &type, &new_value) ||
        RE2::PartialMatch(piece, gluedPattern(), &type, &new_value)) {
      on_change(std::string_view(type.data(), type.size()),
                std::string_view(new_value.data(), new_value.size()));
    } else {
      on_unmatched(piece);
    }
  }
}

}  // namespace pelorn::handler
