// The status page: the whole document showing how the running program was built.
#pragma once

#include <string>

#include "components/component.h"

namespace pelorn::views {

struct BuildInfo {
  std::string BuildTime;  // may be empty
  std::string SHA1Ver;    // may be empty
  std::string RuntimeVersion;
};

// The one-line document: doctype, core::Header(), the build information, core::Footer().
components::Component Index(BuildInfo info);

}  // namespace pelorn::views
