// The two pieces of Unicode knowledge the text encoders need: Go's idea of a printable rune and
// its UTF-8 decoding, where every byte of a broken sequence counts as one error rune.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelorn::log {

inline constexpr uint32_t kRuneError = 0xFFFD;

// Letters, marks, numbers, punctuation, symbols and the ASCII blank, as Go's unicode.IsPrint.
bool IsPrintRune(uint32_t r);

struct Rune {
  uint32_t value;
  std::size_t size;  // bytes consumed; 1 with kRuneError for an invalid or cut-off sequence
};

// Decodes the rune at s[i] (i < s.size()); overlong forms and surrogates are invalid.
inline Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  uint32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (i + need >= s.size()) return {kRuneError, 1};
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = at(i + k);
    if (b < lo || b > hi) return {kRuneError, 1};
    lo = 0x80;
    hi = 0xBF;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

}  // namespace pelorn::log
