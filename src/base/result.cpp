/*
 * Errors are handles to shared, immutable nodes linked by cause, so a node's address serves as the
 * error's identity.
 */
#include "base/result.h"

namespace pelorn {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  Error e("");
  e.node_ = std::make_shared<Node>(Node{std::move(text), std::make_shared<const Error>(cause)});
  return e;
}

bool Error::Is(const Error& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Copies of a sentinel share its node and match; a separately built error with equal text does
    // not.
    if (e->node_ == sentinel.node_) return true;
  }
  return false;
}

}  // namespace pelorn
