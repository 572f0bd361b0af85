// Errors as values: a message plus an optional cause, and the Result/Status types every
// fallible operation returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace pelorn {

// Cheap to copy (the text and the cause are shared). Sentinels are compared by identity, never
// by text: make one with `static const Error kX{"..."}` and test with `err.Is(kX)`.
class Error {
 public:
  explicit Error(std::string text);

  // "context: cause", keeping `cause` reachable through Cause() and Is().
  static Error Wrap(std::string_view context, const Error& cause);
  // `text` as the whole message, but `cause` still reachable (Go's fmt.Errorf with %w where the
  // format already holds the cause's text).
  static Error WithCause(std::string text, const Error& cause);

  const std::string& Text() const { return node_->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }
  // True when this error or one along its cause chain is `sentinel` itself.
  bool Is(const Error& sentinel) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
struct [[nodiscard]] Result : tl::expected<T, Error> {
  using tl::expected<T, Error>::expected;
  Result(const Error& e) : tl::expected<T, Error>(tl::unexpect, e) {}  // NOLINT: implicit
};

template <>
struct [[nodiscard]] Result<void> : tl::expected<void, Error> {
  using tl::expected<void, Error>::expected;
  Result(const Error& e) : tl::expected<void, Error>(tl::unexpect, e) {}  // NOLINT: implicit
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace pelorn
