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
// the empty ones; of every other piece, in order, reports one change to `on_change`, or the piece
// itself to `on_unmatched` when it holds none. The change is the leftmost-first match of
// `(?P<type>[^\s]+): [^-]+-[><] (?P<newValue>[^;]+);`; failing that, of the shape vCenter also
// writes, the old value glued to the colon and the arrow or holding hyphens, anchored at the
// piece's start: `path:old-> new;`, `path: "a-b" -> new;`, where the path ends at the first colon
// outside double quotes and holds no white space, and a quoted old value is taken whole. Both give
// a `type` without white space and a `newValue` without semicolons, from after the arrow's blank
// to the first semicolon.
void forEachConfigChange(std::string_view text, const OnChange& on_change,
                         const OnUnmatched& on_unmatched);

}  // namespace pelorn::handler
