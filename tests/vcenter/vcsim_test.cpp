/*
 * Checks the simulator wrapper on its own: the start flags must show up in the inventory it
 * reports, and a flag that names an unknown VM must make the start fail. The vCenter client tests
 * take expected values from that inventory, so they depend on it being right.
 */
#include "support/vcsim.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace pelorn::testing {
namespace {

TEST(Vcsim, PrintsTheInventoryTheFlagsAskFor) {
  auto sim = Vcsim::Start({"-standalone-host", "1", "-cluster", "0", "-vm", "2", "-place",
                           "DC0_H0_VM0=A/B", "-off", "DC0_H0_VM1", "-disks",
                           "DC0_H0_VM1=10737418240:536870912", "-hw", "DC0_H0_VM1=4:8192"});
  ASSERT_OK(sim);
  EXPECT_EQ((*sim)->Url().rfind("http://127.0.0.1:", 0), 0u) << (*sim)->Url();
  ASSERT_EQ((*sim)->Vms().size(), 2u);

  const VcsimVm* placed = (*sim)->Vm("DC0_H0_VM0");
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->folder, "/vm/A/B");
  EXPECT_EQ(placed->power_state, "poweredOn");
  EXPECT_EQ(placed->resource_pool, "Resources");
  // No -disks flag names this VM, so it has the default single disk of 10 GiB.
  EXPECT_EQ(placed->disks, std::vector<int64_t>{10737418240});

  const VcsimVm* sized = (*sim)->Vm("DC0_H0_VM1");
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(sized->folder, "/vm");
  EXPECT_EQ(sized->power_state, "poweredOff");
  EXPECT_EQ(sized->num_cpu, 4);
  EXPECT_EQ(sized->memory_mb, 8192);
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(sized->disks, (std::vector<int64_t>{10737418240, 536870912}));

  // Setting the inventory up is not counted.
  auto n = (*sim)->Requests();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
}

TEST(Vcsim, RefusesUnknownVmNames) {
  auto sim = Vcsim::Start({"-off", "NoSuchVM"});
  EXPECT_FALSE(sim.has_value());
}

}  // namespace
}  // namespace pelorn::testing
