/*
 * Turns each VM's time-ordered events into hours per group and, on request, per UTC day. A cursor
 * moves along the VM's counted interval: an event first counts the stretch behind it with the
 * sizes and power state still in force, then changes them. Unit-seconds pile up until the VM
 * changes group or ends, and are then added to the group as hours; day sums grow as the cursor
 * moves. Power and Update do nothing until BeginVm has started a VM.
 */
#include "inventory/usage.h"

#include <algorithm>
#include <limits>

namespace pelorn::inventory {

namespace {
constexpr double kSecondsPerHour = 3600;
constexpr double kMiBPerGiB = 1024;
}  // namespace

UsageHours& UsageHours::operator+=(const UsageHours& other) {
  VmHours += other.VmHours;
  VcpuHours += other.VcpuHours;
  RamGiBHours += other.RamGiBHours;
  DiskGiBHours += other.DiskGiBHours;
  PoweredOnHours += other.PoweredOnHours;
  OnVcpuHours += other.OnVcpuHours;
  OnRamGiBHours += other.OnRamGiBHours;
  return *this;
}

UsageIntegrator::UsageIntegrator(UsagePeriod period, bool by_day)
    : period_(period), by_day_(by_day) {
  if (!by_day_ || period_.to <= period_.from) return;
  // Floor division: a period may start before 1970.
  auto day_of = [](int64_t t) { return t / kSecondsPerDay - (t % kSecondsPerDay < 0 ? 1 : 0); };
  first_day_ = day_of(period_.from) * kSecondsPerDay;
  // The end is exclusive, hence the minus 1: a period from 0 to 86400 gets one entry, not a second
  // for the day it only touches.
  days_.resize(static_cast<std::size_t>(day_of(period_.to - 1) - day_of(period_.from) + 1));
}

void UsageIntegrator::BeginVm(UsageKey key, std::optional<int64_t> created,
                              std::optional<int64_t> deleted, const UsageSizes& initial,
                              bool powered_on) {
  endVm();
  in_vm_ = true;
  key_ = std::move(key);
  start_ = std::max(created.value_or(std::numeric_limits<int64_t>::min()), period_.from);
  end_ = std::min({deleted.value_or(std::numeric_limits<int64_t>::max()), period_.to, period_.now});
  // A VM deleted before the period or created after it gets an empty interval, so later calls
  // count nothing for it.
  if (end_ < start_) end_ = start_;
  cursor_ = start_;
  vcpus_ = initial.vcpus.value_or(0);
  ram_mib_ = initial.ram_mib.value_or(0);
  disk_gib_ = initial.disk_gib.value_or(0);
  on_ = powered_on;
}

void UsageIntegrator::Power(int64_t time, bool on) {
  if (!in_vm_) return;
  advance(time);
  on_ = on;
}

void UsageIntegrator::Update(int64_t time, const UsageSizes& change,
                             std::optional<UsageKey> regroup) {
  if (!in_vm_) return;
  advance(time);
  if (change.vcpus) vcpus_ = *change.vcpus;
  if (change.ram_mib) ram_mib_ = *change.ram_mib;
  if (change.disk_gib) disk_gib_ = *change.disk_gib;
  if (regroup && *regroup != key_) {
    // The pending seconds belong to the old group, so they must be flushed before the key changes.
    flush();
    key_ = std::move(*regroup);
  }
}

std::vector<std::pair<UsageKey, UsageHours>> UsageIntegrator::Finish() {
  endVm();
  std::vector<std::pair<UsageKey, UsageHours>> out;
  out.reserve(groups_.size());
  for (auto& [key, hours] : groups_) out.emplace_back(key, hours);
  groups_.clear();
  return out;
}

void UsageIntegrator::advance(int64_t until) {
  until = std::min(until, end_);
  // An event at or before the cursor counts no time, yet its caller still applies the new values;
  // this is how updates from before the period set the starting sizes.
  if (until <= cursor_) return;
  const int64_t seconds = until - cursor_;
  vm_seconds_ += seconds;
  vcpu_seconds_ += static_cast<double>(vcpus_) * static_cast<double>(seconds);
  ram_mib_seconds_ += static_cast<double>(ram_mib_) * static_cast<double>(seconds);
  disk_gib_seconds_ += disk_gib_ * static_cast<double>(seconds);
  if (on_) {
    on_seconds_ += seconds;
    on_vcpu_seconds_ += static_cast<double>(vcpus_) * static_cast<double>(seconds);
    on_ram_mib_seconds_ += static_cast<double>(ram_mib_) * static_cast<double>(seconds);
  }
  if (by_day_) {
    for (int64_t t = cursor_; t < until;) {
      // The first midnight strictly after t, so the loop always moves on: with first_day_ 0, t =
      // 90000 gives 172800, and t = 86400 does too.
      const int64_t midnight =
          first_day_ + ((t - first_day_) / kSecondsPerDay + 1) * kSecondsPerDay;
      const int64_t stop = std::min(midnight, until);
      countDay(t, stop);
      t = stop;
    }
  }
  cursor_ = until;
}

void UsageIntegrator::countDay(int64_t begin, int64_t end) {
  const auto index = static_cast<std::size_t>((begin - first_day_) / kSecondsPerDay);
  const auto seconds = static_cast<double>(end - begin);
  const double hours = seconds / kSecondsPerHour;
  const double vcpu_hours = static_cast<double>(vcpus_) * hours;
  const double ram_gib_hours = static_cast<double>(ram_mib_) / kMiBPerGiB * hours;
  days_[index] +=
      UsageHours{hours,           vcpu_hours,           ram_gib_hours,          disk_gib_ * hours,
                 on_ ? hours : 0, on_ ? vcpu_hours : 0, on_ ? ram_gib_hours : 0};
}

void UsageIntegrator::flush() {
  // A group the VM spent no time in (a pool it left before the period) is not listed.
  if (vm_seconds_ > 0) {
    // For example, 2048 MiB held for 1800 seconds is 3686400 MiB-seconds, which makes 1 GiB-hour.
    groups_[key_] += UsageHours{
        static_cast<double>(vm_seconds_) / kSecondsPerHour, vcpu_seconds_ / kSecondsPerHour,
        ram_mib_seconds_ / kMiBPerGiB / kSecondsPerHour,    disk_gib_seconds_ / kSecondsPerHour,
        static_cast<double>(on_seconds_) / kSecondsPerHour, on_vcpu_seconds_ / kSecondsPerHour,
        on_ram_mib_seconds_ / kMiBPerGiB / kSecondsPerHour};
  }
  vm_seconds_ = on_seconds_ = 0;
  vcpu_seconds_ = ram_mib_seconds_ = disk_gib_seconds_ = 0;
  on_vcpu_seconds_ = on_ram_mib_seconds_ = 0;
}

void UsageIntegrator::endVm() {
  if (!in_vm_) return;
  // Counts the tail from the last event to the interval's end, which no event would otherwise
  // close.
  advance(end_);
  flush();
  in_vm_ = false;
}

}  // namespace pelorn::inventory
