// Which runes the text encoders write as they are rather than escaped.
#pragma once

#include <cstdint>

namespace pelorn::log {

// Letters, marks, numbers, punctuation, symbols and the ASCII blank: what a reader can see.
bool IsPrintRune(uint32_t r);

}  // namespace pelorn::log
