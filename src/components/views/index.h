// The status page: the whole document showing how the running program was built, and what the
// event job gave up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "components/component.h"

namespace pelorn::views {

struct BuildInfo {
  std::string BuildTime;  // may be empty
  std::string SHA1Ver;    // may be empty
  std::string RuntimeVersion;
};

struct EventsInfo {
  // Unprocessed create events that left the job's window and were given up; nullopt when the
  // count could not be read (shown as "unknown").
  std::optional<int64_t> AgedOut;
};

// The one-line document: doctype, core::Header(), core::Navigation(), the build information, the events given up,
// core::Footer().
components::Component Index(BuildInfo info, EventsInfo events);

}  // namespace pelorn::views
