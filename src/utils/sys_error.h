// System call failures in the words Go prints them ("open x: no such file or directory"), so
// that messages read the same whichever call failed.
#pragma once

#include <string>
#include <string_view>

namespace pelorn::utils {

// strerror(err) with its first letter in lower case, unless it starts an acronym.
std::string ErrnoText(int err);
// "<op> <path>: <ErrnoText(err)>".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace pelorn::utils
