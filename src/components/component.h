// The page renderer: a component writes its markup into an output buffer under the request's
// context, so a page is one pass of appends with no tree built in between. Components hold only
// copies of their inputs and are rendered concurrently by many requests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace pelorn::components {

class Component {
 public:
  // `body` appends markup to `out`; it may render other components.
  using Body = std::function<Status(const Context& ctx, std::string& out)>;

  explicit Component(Body body);

  // Fails with the context's error, writing nothing, when `ctx` is already cancelled or past its
  // deadline; otherwise appends the markup and fails with the body's first failure, leaving
  // what was written before it in `out`.
  Status Render(const Context& ctx, std::string& out) const;

 private:
  Body body_;
};

// Appends `text` with & ' < > " written as &amp; &#39; &lt; &gt; &#34;, everything else as is.
// These are Go's html.EscapeString replacements, which net/http also uses for redirect and
// directory listing bodies, so the router escapes with this too.
void EscapeHtml(std::string_view text, std::string& out);
std::string EscapeHtml(std::string_view text);

}  // namespace pelorn::components
