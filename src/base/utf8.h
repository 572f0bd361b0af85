// UTF-8 decoding and encoding for the text encoders, the JSON reader and the change-line trimmer,
// so all of them agree on what a broken sequence is: every byte of one counts as an error rune
// on its own, so a single bad byte never swallows the valid text after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorn {

inline constexpr uint32_t kRuneError = 0xFFFD;

struct Rune {
  uint32_t value;
  std::size_t size;  // bytes consumed; 1 with kRuneError for an invalid or cut-off sequence
};

// Decodes the rune at s[i] (i < s.size()); overlong forms, surrogates and anything above
// U+10FFFF are invalid.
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

// Appends the UTF-8 form of `r`, which must be a Unicode scalar value.
inline void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace pelorn
