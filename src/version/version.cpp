#include "version/version.h"

#include <string>
#include <version>

namespace pelorn::version {

#ifndef PELORN_VERSION
#define PELORN_VERSION "dev"
#endif
#ifndef PELORN_BUILD_TIME
#define PELORN_BUILD_TIME ""
#endif
#ifndef PELORN_SHA1VER
#define PELORN_SHA1VER ""
#endif

const std::string_view Value = PELORN_VERSION;
const std::string_view BuildTime = PELORN_BUILD_TIME;
const std::string_view Sha1Ver = PELORN_SHA1VER;

namespace {
#define PELORN_STR2(x) #x
#define PELORN_STR(x) PELORN_STR2(x)

std::string compiler() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " PELORN_STR(__GNUC__) "." PELORN_STR(__GNUC_MINOR__) "." PELORN_STR(__GNUC_PATCHLEVEL__);
#else
  return "unknown compiler";
#endif
}

std::string library() {
#if defined(__GLIBCXX__)
  return "libstdc++ " PELORN_STR(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  return "libc++ " PELORN_STR(_LIBCPP_VERSION);
#else
  return "unknown C++ library";
#endif
}
}  // namespace

std::string_view RuntimeVersion() {
  static const std::string text = compiler() + ", " + library();
  return text;
}

}  // namespace pelorn::version
