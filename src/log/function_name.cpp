#include "log/function_name.h"

#include <cstddef>

namespace pelorn::log {
namespace {

// Index just past the parenthesis closing the one at `i`.
std::size_t skipParens(std::string_view s, std::size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

// Index just past the angle bracket closing the one at `i`; brackets inside parentheses (a
// lambda's parameters, a comparison in a template argument) and "->" do not count.
std::size_t skipAngles(std::string_view s, std::size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(') {
      i = skipParens(s, i) - 1;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>' && !(i > 0 && s[i - 1] == '-') && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

bool endsWithOperatorKeyword(const std::string& out) {
  constexpr std::string_view kOp = "operator";
  if (out.size() < kOp.size() || out.compare(out.size() - kOp.size(), kOp.size(), kOp) != 0) {
    return false;
  }
  return out.size() == kOp.size() || out[out.size() - kOp.size() - 1] == ':';
}

}  // namespace

std::string QualifiedFunctionName(std::string_view sig) {
  if (const auto with = sig.find(" [with "); with != std::string_view::npos) {
    sig = sig.substr(0, with);
  }
  std::string out;
  std::size_t i = 0;
  bool after_params = false;  // a scope may follow ("F(int)::<lambda()>"), nothing else
  while (i < sig.size()) {
    const char c = sig[i];
    if (after_params) {
      if (sig.compare(i, 2, "::") != 0) break;
      out += "::";
      i += 2;
      after_params = false;
      continue;
    }
    if (c == ' ') {  // whatever came before was the return type or a specifier
      out.clear();
      ++i;
    } else if (c == '(') {
      i = skipParens(sig, i);
      after_params = true;
    } else if (c == '<') {
      if (sig.compare(i, 7, "<lambda") == 0) {
        out += "<lambda>";
        after_params = true;
      }
      i = skipAngles(sig, i);
    } else {
      out += c;
      ++i;
      if (endsWithOperatorKeyword(out)) {
        if (sig.compare(i, 2, "()") == 0) {
          out += "()";
          i += 2;
        }
        while (i < sig.size() && sig[i] != '(') out += sig[i++];
      }
    }
  }
  return out;
}

}  // namespace pelorn::log
