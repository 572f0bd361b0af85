/*
 * Runs ProvisionedDiskGiB over a table of device lists and checks that only VirtualDisk entries
 * count and that each is cut to whole GiB before the sum.
 */
#include "vcenter/disk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelorn::vcenter {
namespace {

TEST(ProvisionedDiskGiB, SumsWholeGiBOfEachDisk) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  const VirtualDevice nic{"VirtualVmxnet3", 5 * kGiB, "", ""};
  const auto disk = [](int64_t bytes) {
    return VirtualDevice{"VirtualDisk", bytes, "VirtualDiskFlatVer2BackingInfo", "[ds] vm.vmdk"};
  };
  // Two disks of 1.5 GiB give 2, where rounding the total would give 3. INT64_MAX bytes give 2^33
  // - 1; converted to double before the division, the size would round up to 2^63 and give
  // 8589934592.
  const struct {
    std::string name;
    std::optional<std::vector<VirtualDevice>> devices;  // nullopt: no config
    double want;
  } cases[] = {
      {"no config", std::nullopt, 0},
      {"no device", std::vector<VirtualDevice>{}, 0},
      {"only other devices", std::vector{nic}, 0},
      {"exact GiB", std::vector{disk(40 * kGiB), nic, disk(kGiB)}, 41},
      {"each disk rounded down before the sum",
       std::vector{disk(kGiB + kGiB / 2), disk(kGiB + kGiB / 2)}, 2},
      {"under one GiB", std::vector{disk(kGiB - 1)}, 0},
      {"beyond 2^53 bytes", std::vector{disk(INT64_MAX)}, 8589934591},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualMachine vm;
    if (c.devices) {
      vm.config.emplace();
      vm.config->hardware.device = *c.devices;
    }
    EXPECT_EQ(ProvisionedDiskGiB(vm), c.want);
  }
}

}  // namespace
}  // namespace pelorn::vcenter
