// The change lines of a reconfiguration event ("config.hardware.numCPU: 2 -> 4; "), split and
// matched without any logging, so that the parser also builds on its own (the fuzz target).
#pragma once

#include <functional>
#include <string_view>

namespace pelorn::handler {

// Both texts view the input.
using OnChange = std::function<void(std::string_view type, std::string_view new_value)>;
// The trimmed piece that held no change.
using OnUnmatched = std::function<void(std::string_view piece)>;

// Splits `text` at every run of line feeds, trims each piece of Unicode white space and skips
// the empty ones; of every other piece, in order, reports the leftmost-first match of
// `(?P<type>[^\s]+): [^-]+-[><] (?P<newValue>[^;]+);` to `on_change`, or the piece itself to
// `on_unmatched` when it holds none.
void forEachConfigChange(std::string_view text, const OnChange& on_change,
                         const OnUnmatched& on_unmatched);

}  // namespace pelorn::handler
