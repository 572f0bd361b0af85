// Arbitrary request paths into the router's cleaning. Besides the sanitizers, it checks what the
// multiplexer relies on when it redirects to the clean path: the result is rooted, holds no
// "." or ".." element nor a doubled slash, keeps a trailing slash exactly when the input had
// one, and cleaning it again changes nothing (no redirect loop). Go's path.Clean rules for
// CleanPath are checked the same way on the raw input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/router/mux.h"

namespace {

void check(bool ok, const char* what, std::string_view in, std::string_view out) {
  if (!ok) {
    __builtin_printf("pathclean_fuzz: %s: \"%.*s\" -> \"%.*s\"\n", what,
                     static_cast<int>(in.size()), in.data(), static_cast<int>(out.size()),
                     out.data());
    std::abort();
  }
}

// True when no element between slashes is empty, "." or "..", apart from the empty ones the
// leading and a trailing slash make. `leading_dotdot` allows ".." elements at the start (an
// unrooted Go path keeps those).
bool elementsClean(std::string_view p, bool leading_dotdot) {
  if (p == "/" || p == ".") return true;
  std::string_view rest = p;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  bool at_start = true;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == ".") return false;
    if (element == "..") {
      if (!leading_dotdot || !at_start) return false;
    } else {
      at_start = false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using pelorn::router::CleanPath;
  using pelorn::router::CleanRequestPath;

  const std::string req = CleanRequestPath(in);
  check(req.starts_with('/'), "request path not rooted", in, req);
  check(elementsClean(req, false), "request path not clean", in, req);
  check(CleanRequestPath(req) == req, "request path cleaning not idempotent", in, req);
  check(req == "/" || req.ends_with('/') == in.ends_with('/'), "trailing slash not kept", in,
        req);

  const std::string plain = CleanPath(in);
  check(!plain.empty(), "empty clean path", in, plain);
  check(plain.starts_with('/') == in.starts_with('/'), "rootedness changed", in, plain);
  check(plain == "/" || !plain.ends_with('/'), "clean path with a trailing slash", in, plain);
  check(elementsClean(plain, !in.starts_with('/')), "clean path not clean", in, plain);
  check(CleanPath(plain) == plain, "path cleaning not idempotent", in, plain);
  return 0;
}
