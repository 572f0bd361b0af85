// Lexical path handling with the rules of Go's path/filepath (slash-separated, no file system
// access): one separator between elements, "." and ".." resolved, doubled separators removed.
#pragma once

#include <string>
#include <string_view>

namespace pelorn::utils {

// The shortest lexically equal path; "" becomes ".".
std::string CleanPath(std::string_view path);
// `a` and `b` joined with one separator and cleaned; empty elements are left out, and two empty
// elements give "".
std::string JoinPath(std::string_view a, std::string_view b);
// Everything before the last separator, cleaned; "." when there is no separator.
std::string DirPath(std::string_view path);

}  // namespace pelorn::utils
