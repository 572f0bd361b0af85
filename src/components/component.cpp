/*
 * Runs a stored function on the caller's buffer and escapes text for markup; both append, so
 * nested components share one string.
 */
#include "components/component.h"

#include <utility>

namespace pelorn::components {

Component::Component(Body body) : body_(std::move(body)) {}

Status Component::Render(const Context& ctx, std::string& out) const {
  // A client that went away gets no page built for it.
  if (auto err = ctx.Err()) return *err;
  return body_(ctx, out);
}

void EscapeHtml(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        // Multi-byte UTF-8 passes intact, since none of its bytes equals an ASCII character.
        out.push_back(c);
    }
  }
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  // A lower bound: `a<b` is 3 bytes but ends as 6.
  out.reserve(text.size());
  EscapeHtml(text, out);
  return out;
}

}  // namespace pelorn::components
