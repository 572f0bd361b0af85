#include "inventory/usage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelorn::inventory {
namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kT0 = 1'767'225'600;  // 2026-01-01T00:00:00Z
constexpr int64_t At(int64_t hours) { return kT0 + hours * kHour; }

struct Update {
  int64_t time;
  UsageSizes change;
  std::optional<std::string> pool;  // a move to that pool
};
struct Vm {
  UsageKey key;
  std::optional<int64_t> created;
  std::optional<int64_t> deleted;
  UsageSizes initial;
  std::vector<Update> updates;
};
struct Want {
  UsageKey key;
  UsageHours hours;
};

std::vector<std::pair<UsageKey, UsageHours>> integrate(const UsagePeriod& period,
                                                       const std::vector<Vm>& vms,
                                                       std::vector<UsageHours>* days = nullptr) {
  UsageIntegrator in(period, days != nullptr);
  for (const auto& vm : vms) {
    in.BeginVm(vm.key, vm.created, vm.deleted, vm.initial);
    for (const auto& u : vm.updates) {
      std::optional<UsageKey> regroup;
      if (u.pool) regroup = UsageKey{u.pool, 0};
      in.Update(u.time, u.change, regroup);
    }
  }
  auto groups = in.Finish();
  if (days) *days = in.Days();
  return groups;
}

UsageKey Group(std::string g) { return {std::move(g), 0}; }

// The figures are worked out by hand over the period [0 h, 100 h), hours from 2026-01-01.
//  resized: created at 10 h (2 vCPUs, 4 GiB, 50 GiB), 4 vCPUs at 20 h, 8 GiB RAM and 100 GiB
//           disk at 50 h, deleted at 80 h: 70 h; 10*2 + 60*4 vCPU; 40*4 + 30*8 RAM;
//           40*50 + 30*100 disk.
//  spanning: created at -50 h (1 vCPU, 2 GiB, 10 GiB), 8 vCPUs and 1 GiB at -10 h (the sizes it
//           starts the period with), only RAM to 3 GiB at 60 h, never deleted: 100 h; 100*8;
//           60*1 + 40*3; 100*10.
//  gone:    created at -100 h, deleted at -1 h: nothing.
//  ageless: no creation time, deleted at 30 h (2 vCPUs, 1 GiB, 20 GiB): 30 h from the start.
const std::vector<Vm> kFleet = {
    {Group("f1"),
     At(10),
     At(80),
     {2, 4096, 50.0},
     {{At(20), {4, {}, {}}, {}}, {At(50), {{}, 8192, 100.0}, {}}}},
    {Group("f1"),
     At(-50),
     {},
     {1, 2048, 10.0},
     {{At(-10), {8, 1024, {}}, {}}, {At(60), {{}, 3072, {}}, {}}}},
    {Group("f2"), At(-100), At(-1), {4, 4096, 40.0}, {}},
    {UsageKey{}, {}, At(30), {2, 1024, 20.0}, {}},
};

TEST(UsageIntegrator, IntegratesBetweenCreationUpdatesAndDeletion) {
  const struct {
    const char* name;
    UsagePeriod period;
    std::vector<Vm> vms;
    std::vector<Want> want;
  } cases[] = {
      {"resized", {At(0), At(100), At(1000)}, {kFleet[0]}, {{Group("f1"), {70, 260, 400, 5000}}}},
      {"spanning", {At(0), At(100), At(1000)}, {kFleet[1]}, {{Group("f1"), {100, 800, 180, 1000}}}},
      {"gone", {At(0), At(100), At(1000)}, {kFleet[2]}, {}},
      {"ageless", {At(0), At(100), At(1000)}, {kFleet[3]}, {{UsageKey{}, {30, 60, 30, 600}}}},
      // Groups sum their VMs and come out ordered, the null group first.
      {"fleet",
       {At(0), At(100), At(1000)},
       kFleet,
       {{UsageKey{}, {30, 60, 30, 600}}, {Group("f1"), {170, 1060, 580, 6000}}}},
      // `now` inside the period ends the VM still present there, not the one deleted before.
      {"now in the period",
       {At(0), At(100), At(90)},
       {kFleet[0], kFleet[1]},
       {{Group("f1"), {70 + 90, 260 + 720, 400 + 150, 5000 + 900}}}},
      // A period inside the VM's life: the sizes in force at its start, to its end.
      {"inner period",
       {At(30), At(60), At(1000)},
       {kFleet[0]},
       {{Group("f1"), {30, 120, 160, 2000}}}},
      // Two updates at one time: the later row wins.
      {"tie",
       {At(0), At(10), At(1000)},
       {{Group("t"),
         At(0),
         {},
         {1, 1024, 1.0},
         {{At(5), {3, {}, {}}, {}}, {At(5), {5, {}, {}}, {}}}}},
       {{Group("t"), {10, 5 + 25, 10, 10}}}},
      // Each VM its own group, told apart by its row id.
      {"per vm",
       {At(0), At(10), At(1000)},
       {{UsageKey{"same", 2}, At(0), {}, {1, {}, {}}, {}},
        {UsageKey{"same", 1}, At(5), {}, {{}, 1024, {}}, {}}},
       {{UsageKey{"same", 1}, {5, 0, 5, 0}}, {UsageKey{"same", 2}, {10, 10, 0, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = integrate(c.period, c.vms);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].key) << i;
      EXPECT_DOUBLE_EQ(got[i].second.VmHours, c.want[i].hours.VmHours) << i;
      EXPECT_DOUBLE_EQ(got[i].second.VcpuHours, c.want[i].hours.VcpuHours) << i;
      EXPECT_DOUBLE_EQ(got[i].second.RamGiBHours, c.want[i].hours.RamGiBHours) << i;
      EXPECT_DOUBLE_EQ(got[i].second.DiskGiBHours, c.want[i].hours.DiskGiBHours) << i;
    }
  }
}

// A resource pool change splits the hours; a move before the period only sets the starting pool,
// and the pool the VM left before the period is not listed.
TEST(UsageIntegrator, RegroupSplitsHours) {
  const std::vector<Vm> vms = {
      {Group("p1"), At(0), {}, {2, 1024, 10.0}, {{At(40), {}, "p2"}, {At(70), {4, {}, {}}, {}}}},
      {Group("p0"), At(-10), At(50), {1, 1024, 0.0}, {{At(-5), {}, "p2"}}},
  };
  const auto got = integrate({At(0), At(100), At(1000)}, vms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, Group("p1"));
  EXPECT_DOUBLE_EQ(got[0].second.VmHours, 40);
  EXPECT_DOUBLE_EQ(got[0].second.VcpuHours, 80);
  EXPECT_EQ(got[1].first, Group("p2"));
  EXPECT_DOUBLE_EQ(got[1].second.VmHours, 60 + 50);
  EXPECT_DOUBLE_EQ(got[1].second.VcpuHours, 30 * 2 + 30 * 4 + 50);
  EXPECT_DOUBLE_EQ(got[1].second.RamGiBHours, 110);
  EXPECT_DOUBLE_EQ(got[1].second.DiskGiBHours, 600);
}

// The same fleet by UTC day, from the hand-worked intervals above (kT0 is a midnight).
TEST(UsageIntegrator, DaysOfThePeriod) {
  const struct {
    const char* name;
    UsagePeriod period;
    std::vector<double> vcpu_hours;  // per day
    double first_day_vm_hours;
  } cases[] = {
      // day 0: resized 10*2 + 4*4, spanning 24*8, ageless 24*2; the last day holds 4 h only.
      {"whole days", {At(0), At(100), At(1000)}, {276, 96 + 192 + 12, 96 + 192, 32 + 192, 32}, 62},
      // From noon to noon: two days, each with its half.
      {"from noon", {At(12), At(36), At(1000)}, {16 + 16 + 96 + 24, 48 + 96 + 12}, 12 + 12 + 12},
      // Nothing after now; the days ahead are listed with nothing in them.
      {"up to now", {At(0), At(100), At(90)}, {276, 96 + 192 + 12, 96 + 192, 32 + 18 * 8, 0}, 62},
      {"one second", {At(5), At(5) + 1, At(1000)}, {1.0 * (8 + 2) / 3600}, 2.0 / 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UsageHours> days;
    const auto groups = integrate(c.period, kFleet, &days);
    ASSERT_EQ(days.size(), c.vcpu_hours.size());
    UsageHours by_day, by_group;
    for (std::size_t i = 0; i < days.size(); ++i) {
      EXPECT_NEAR(days[i].VcpuHours, c.vcpu_hours[i], 1e-9) << "day " << i;
      by_day += days[i];
    }
    EXPECT_NEAR(days[0].VmHours, c.first_day_vm_hours, 1e-9);
    for (const auto& [key, hours] : groups) by_group += hours;
    EXPECT_NEAR(by_day.VmHours, by_group.VmHours, 1e-9);
    EXPECT_NEAR(by_day.VcpuHours, by_group.VcpuHours, 1e-9);
    EXPECT_NEAR(by_day.RamGiBHours, by_group.RamGiBHours, 1e-9);
    EXPECT_NEAR(by_day.DiskGiBHours, by_group.DiskGiBHours, 1e-9);
  }
  // Without days asked for, none are kept.
  UsageIntegrator plain({At(0), At(100), At(1000)});
  plain.BeginVm(Group("g"), At(0), {}, {1, 1, 1.0});
  EXPECT_EQ(plain.Finish().size(), 1u);
  EXPECT_TRUE(plain.Days().empty());
}

}  // namespace
}  // namespace pelorn::inventory
