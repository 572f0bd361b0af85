/*
 * Checks how an import record is turned into the parameters of an inventory insert. Members are
 * matched by name: numbers equal to 0 become null, texts are kept even when empty, and members of
 * the target without a namesake are left as they were.
 */
#include "db/convert.h"

#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

namespace pelorn::db {
namespace {

using queries::CreateInventoryParams;
using queries::NullableFloat64;
using queries::NullableInt64;
using queries::NullableString;

// The members, types and order of the import record the handler decodes.
struct ImportRecord {
  std::string Name;
  std::string Vcenter;
  std::string VmId;
  int64_t InitialRam = 0;
  int64_t PowerState = 0;
  int64_t CreationTime = 0;
  int64_t InitialVcpus = 0;
  double ProvisionedDisk = 0;
  std::string Folder;
  std::string ResourcePool;
  std::string Datacenter;
  std::string Cluster;
};

// The conversion can find only members that are described, so a member added to the struct has to
// be listed here as well.
BOOST_DESCRIBE_STRUCT(ImportRecord, (),
                      (Name, Vcenter, VmId, InitialRam, PowerState, CreationTime, InitialVcpus,
                       ProvisionedDisk, Folder, ResourcePool, Datacenter, Cluster))

TEST(ConvertToSQLParams, ZerosBecomeNullButEmptyTextsStay) {
  CreateInventoryParams out;
  ConvertToSQLParams(ImportRecord{}, out);
  // Present but empty, which is not the same as a default NullableString, the null one.
  const NullableString empty{"", true};
  EXPECT_EQ(out.Name, "");
  EXPECT_EQ(out.Vcenter, "");
  for (const auto* s : {&out.VmId, &out.ResourcePool, &out.Datacenter, &out.Cluster, &out.Folder}) {
    EXPECT_EQ(*s, empty);
  }
  // The first four come from zeros in the record; the last two have no namesake there and are
  // still at their default.
  for (const auto* n : {&out.CreationTime, &out.InitialVcpus, &out.InitialRam, &out.PowerState,
                        &out.IsTemplate, &out.SrmPlaceholder}) {
    EXPECT_EQ(*n, NullableInt64{});
  }
  EXPECT_EQ(out.ProvisionedDisk, NullableFloat64{});
  for (const auto* s : {&out.EventKey, &out.CloudId, &out.VmType}) {
    EXPECT_EQ(*s, NullableString{});
  }
}

TEST(ConvertToSQLParams, CopiesNamesakesAndLeavesTheRest) {
  // Filled by position: 4096, 1, 1'726'000'000 and -2 go to InitialRam, PowerState, CreationTime
  // and InitialVcpus. These share one type, so reordering them in the struct would still compile
  // and put the values in the wrong places.
  const ImportRecord in{"web01", "vc.example.com", "vm-12",     4096, 1,   1'726'000'000, -2,
                        0.5,     "/DC/vm/Linux",   "Resources", "DC", "CL"};
  CreateInventoryParams out;
  out.EventKey = {"kept", true};  // no namesake in the import record
  out.IsTemplate = {1, true};
  ConvertToSQLParams(in, out);

  // Starts from the defaults, so members not set below, such as CloudId and VmType, are expected
  // to stay null.
  CreateInventoryParams want;
  want.Name = "web01";
  want.Vcenter = "vc.example.com";
  want.VmId = {"vm-12", true};
  want.EventKey = {"kept", true};
  want.CreationTime = {1'726'000'000, true};
  want.ResourcePool = {"Resources", true};
  want.IsTemplate = {1, true};
  want.Datacenter = {"DC", true};
  want.Cluster = {"CL", true};
  want.Folder = {"/DC/vm/Linux", true};
  want.ProvisionedDisk = {0.5, true};
  want.InitialVcpus = {-2, true};  // only 0 counts as absent
  want.InitialRam = {4096, true};
  want.PowerState = {1, true};

  EXPECT_TRUE(out == want);
}

}  // namespace
}  // namespace pelorn::db
