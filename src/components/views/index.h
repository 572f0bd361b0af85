// The status page: the whole document showing how the running program was built, and how its
// work goes: the events waiting and given up, the last job run, each vCenter's logins, the last
// reconciliation of each, the database's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // The events the job still tries; nullopt when the count could not be read ("unknown").
  std::optional<int64_t> Pending = {};
  // The oldest pending event's time (RFC 3339) and age; empty and nullopt when none carries one.
  std::string OldestPendingTime = {};
  std::optional<int64_t> OldestPendingAgeSeconds = {};
};

// Times are RFC 3339 texts, durations already written out ("1.2s"); an empty time is a fact not
// known yet, shown as such.
struct JobRunInfo {
  std::string Started;
  std::string Took;
  int64_t Done = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
};

struct VcenterInfo {
  std::string Host;
  std::string LastLogin;    // the last successful one
  std::string LastErrorAt;  // the last failed one, with its error
  std::string LastError;
};

struct SweepInfo {
  std::string Vcenter;
  std::string Started;
  std::string Took;
  int64_t Seen = 0;
  int64_t Added = 0;
  int64_t Stamped = 0;
  int64_t Updated = 0;
  std::string Error;  // empty when the sweep completed
};

struct ActivityInfo {
  std::optional<JobRunInfo> LastRun;  // nullopt: no run yet
  std::vector<VcenterInfo> Vcenters;  // none logged in to yet: empty
  std::vector<SweepInfo> Sweeps;      // none yet: empty
  std::optional<int64_t> DatabaseBytes;
  // The vCenters' names and login errors describe the estate: with a token configured they are
  // shown only to a signed-in reader, and the tables then say how to see them.
  bool VcentersHidden = false;
};

// The one-line document: doctype, core::Header(), core::Navigation(), the build information, the
// events, the activity, core::Footer(). Every text escaped.
components::Component Index(BuildInfo info, EventsInfo events, ActivityInfo activity = {});

}  // namespace pelorn::views
