/*
 * Builds error text from strerror, lowering a leading capital only when no second capital follows:
 * "No such file" becomes "no such file", but "RPC" keeps its capitals.
 */
#include "utils/sys_error.h"

#include <cstring>

namespace pelorn::utils {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!s.empty() && upper(s[0]) && !(s.size() > 1 && upper(s[1]))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += ErrnoText(err);
  return s;
}

}  // namespace pelorn::utils
