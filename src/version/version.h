// The build version text and the build information shown by the status page.
#pragma once

#include <string_view>

namespace pelorn::version {

// "dev" unless the build sets another value (-DPELORN_VERSION=0.0.1); picks the stylesheet and
// the cache header of the static files.
extern const std::string_view Value;

// Set by the build: the build time and the source revision; empty when the build set nothing.
extern const std::string_view BuildTime;
extern const std::string_view Sha1Ver;

// The compiler and C++ library the program was built with, e.g.
// "g++ 12.2.0, libstdc++ 20230528".
std::string_view RuntimeVersion();

}  // namespace pelorn::version
