// Usage over a period: VM-hours and the vCPU-, RAM- and disk-hours of each group, and the hours,
// vCPU-hours and RAM-hours while powered on, integrated exactly over the intervals between a
// VM's creation, its updates, its power changes and its deletion (never by sampling). Fed one VM
// after another with each VM's updates and power changes in time order, as a read in
// ("Iid", "UpdateTime", "Uid") order yields them, it holds one VM at a time: memory grows with
// the number of groups (and of days, when it counts them), not of VMs. One integrator belongs to
// one request; no locking.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelorn::inventory {

// All times are Unix seconds.
struct UsagePeriod {
  int64_t from = 0;  // inclusive
  int64_t to = 0;    // exclusive
  // A VM still present counts up to `to` or `now`, whichever is earlier: nothing is counted
  // for a future that has not happened.
  int64_t now = 0;
};

struct UsageHours {
  double VmHours = 0;
  double VcpuHours = 0;
  double RamGiBHours = 0;  // RAM in MiB / 1024
  double DiskGiBHours = 0;
  // The same while powered on (suspended counts as off).
  double PoweredOnHours = 0;
  double OnVcpuHours = 0;
  double OnRamGiBHours = 0;

  UsageHours& operator+=(const UsageHours& other);
};

// A group's identity. `group` is null where the VM's row has no value for the grouping column;
// `iid` tells VMs apart when each is its own group (0 otherwise). Ordered by group (null first),
// then iid.
struct UsageKey {
  std::optional<std::string> group;
  int64_t iid = 0;

  auto operator<=>(const UsageKey&) const = default;
};

// A VM's sizes; a null is "not known" for the initial sizes (counted as 0 until an update sets
// it) and "unchanged" for an update.
struct UsageSizes {
  std::optional<int64_t> vcpus;
  std::optional<int64_t> ram_mib;
  std::optional<double> disk_gib;
};

inline constexpr int64_t kSecondsPerDay = 86'400;

class UsageIntegrator {
 public:
  // With `by_day`, the same pass also sums the hours of every group per UTC day (Days()); each
  // counted interval is then cut at midnights, one more step per day a VM lives in the period.
  explicit UsageIntegrator(UsagePeriod period, bool by_day = false);

  // Closes the VM before (if any) and starts the next one, counted under `key`. A null
  // `created` counts from the period's start; a null `deleted` means still present.
  // `powered_on` is its power state from creation until a Power call changes it.
  void BeginVm(UsageKey key, std::optional<int64_t> created, std::optional<int64_t> deleted,
               const UsageSizes& initial, bool powered_on = false);
  // One update row of the current VM at `time`, after every row of that VM with an earlier time
  // or the same time and a smaller row id. Its non-null sizes replace the current ones from
  // `time` on; an update before the period (or before creation) sets the starting sizes. A
  // `regroup` moves the VM's hours from `time` on to that group (a resource pool change).
  void Update(int64_t time, const UsageSizes& change,
              std::optional<UsageKey> regroup = std::nullopt);
  // A power change of the current VM at `time`, in the same order as Update: the VM counts as
  // powered on or not from `time` on; one before the period sets the state it starts with.
  void Power(int64_t time, bool on);
  // Closes the last VM and hands out the sums of every group that counted some time, ordered
  // by key. The integrator is empty afterwards.
  std::vector<std::pair<UsageKey, UsageHours>> Finish();
  // After Finish, with `by_day`: one entry per UTC day that [from, to) touches, the first for
  // the day holding `from`, each the hours of every group counted in that day (days after `now`
  // count nothing). Empty without `by_day` or for an empty period.
  const std::vector<UsageHours>& Days() const { return days_; }

 private:
  // Counts the current sizes from cursor_ to `until` (clipped to the VM's counted interval).
  void advance(int64_t until);
  // The current sizes over [begin, end), which lies within one day, into that day's sums.
  void countDay(int64_t begin, int64_t end);
  // Adds the current VM's pending hours to its group's sums.
  void flush();
  void endVm();

  UsagePeriod period_;
  std::map<UsageKey, UsageHours> groups_;
  bool by_day_ = false;
  int64_t first_day_ = 0;  // the midnight starting the day that holds period_.from
  std::vector<UsageHours> days_;

  // The current VM: its group, counted interval [start_, end_), the sizes in force at cursor_,
  // and the unit-seconds counted since the last flush.
  bool in_vm_ = false;
  UsageKey key_;
  int64_t start_ = 0;
  int64_t end_ = 0;
  int64_t cursor_ = 0;
  int64_t vcpus_ = 0;
  int64_t ram_mib_ = 0;
  double disk_gib_ = 0;
  bool on_ = false;
  int64_t vm_seconds_ = 0;
  int64_t on_seconds_ = 0;
  double on_vcpu_seconds_ = 0;
  double on_ram_mib_seconds_ = 0;
  double vcpu_seconds_ = 0;
  double ram_mib_seconds_ = 0;
  double disk_gib_seconds_ = 0;
};

}  // namespace pelorn::inventory
