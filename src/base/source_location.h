// The position of a call, for the loggers and the diagnostic printer. std::source_location where
// the compiler can build it; clang 14 with libstdc++ 12 cannot (no __builtin_source_location), and
// the fuzz builds use that clang, so there a stand-in over the older builtins takes its place.
#pragma once

#include <source_location>  // defines __cpp_lib_source_location only where usable

namespace pelorn {

#if defined(__cpp_lib_source_location)

using SourceLocation = std::source_location;

#else

// The subset of std::source_location the code base uses; column() is always 0.
class SourceLocation {
 public:
  // As a default argument, the builtins are evaluated at the caller, like the standard one.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    loc.function_ = function;
    return loc;
  }

  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};

#endif

}  // namespace pelorn
