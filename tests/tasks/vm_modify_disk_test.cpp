#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "log/repeat_limiter.h"
#include "server/handler/handler.h"
#include "server/http/http.h"
#include "support/test_support.h"
#include "support/vcsim.h"
#include "tasks/job_fixture.h"
#include "vcenter/credentials.h"
#include "vcenter/hostile_vcenter.h"

namespace pelorn::handler {
namespace {

namespace json = boost::json;
using pelorn::testing::Vcsim;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr std::string_view kDiskLine =
    "config.hardware.device(2000).capacityInKB: 41943040 -> 52428800; ";
constexpr std::string_view kCpuLine = "config.hardware.numCPU: 2 -> 4; ";

// The disk path of the modify handler: the new total comes from the simulator, each disk in
// whole GiB, and every failure to get it still stores the change with a NULL size.
class VmModifyDiskTest : public pelorn::testing::SimulatorJobTest<VmModifyDiskTest> {
 protected:
  static void SetUpTestSuite() {
    StartSimulator({
        "-vm=1",
        "-disks=DC0_H0_VM0=" + std::to_string(40 * kGiB) + ":" + std::to_string(kGiB * 3 / 2) +
            ":" + std::to_string(kGiB - 1),
        "-no-config=DC0_C0_RP0_VM0",
    });
  }
  void SetUp() override {
    SimulatorJobTest::SetUp();
    handler_.Logger = &log_.Logger();
    handler_.Database = db_.get();
  }

  // Each event of a test has an id of its own: one with the id and source of an earlier one
  // would be a repeated delivery, answered with the earlier answer.
  std::string event(std::string modified, std::string vm_name = "DC0_H0_VM0",
                    std::string source = "", std::string message = "", std::string id = "ce-9") {
    const auto* vm = sim_->Vm(vm_name);
    const std::string moref = vm ? vm->moref : vm_name;
    json::object data{
        {"Key", 900},
        {"CreatedTime", "2024-09-16T04:52:59Z"},
        {"FullFormattedMessage",
         message.empty() ? "Reconfigured on esx in DC0.\nModified:\n[ds] vm/vm.vmdk" : message},
        {"Datacenter",
         {{"Name", "DC0"},
          {"Datacenter", {{"Type", "Datacenter"}, {"Value", vm ? vm->datacenter : ""}}}}},
        {"Vm", {{"Name", vm_name}, {"Vm", {{"Type", "VirtualMachine"}, {"Value", moref}}}}},
        {"configChanges", {{"modified", modified}}},
    };
    return json::serialize(json::object{
        {"cloudEvent",
         {{"id", id}, {"source", source.empty() ? sim_->Url() : source}, {"data", data}}}});
  }

  http::ResponseWriter post(const std::string& body) {
    http::Request r;
    r.msg.method(boost::beast::http::verb::post);
    r.msg.body() = body;
    r.path = "/api/event/vm/modify";
    http::ResponseWriter w;
    handler_.VmModify(w, r);
    return w;
  }

  // The answer's row from the inventory reference on: update time, type, sizes, keys.
  static std::string tail(const http::ResponseWriter& w) {
    const std::string& b = w.Body();
    const auto at = b.find("{0 false} {");  // no inventory row in these tests
    return at == std::string::npos ? b : b.substr(at);
  }

  int64_t requests() {
    auto n = sim_->Requests();
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n.value_or(-1);
  }

  Handler handler_;
};

TEST_F(VmModifyDiskTest, StoresSimulatorDiskTotal) {
  const struct {
    std::string name;
    std::string modified;
    std::string vm;
    std::string id;
    std::string want;  // from the update time on; T is 1726462379
  } cases[] = {
      {"disk only", std::string(kDiskLine), "DC0_H0_VM0", "ce-1",
       "{0 false} {1726462379 true} diskchange {0 false} {0 false} { false} {900 true} "
       "{ce-1 true} {41 true}}\n"},
      {"disk then vcpus", std::string(kDiskLine) + "\n\n" + std::string(kCpuLine), "DC0_H0_VM0",
       "ce-2",
       "{0 false} {1726462379 true} reconfigure {4 true} {0 false} { false} {900 true} "
       "{ce-2 true} {41 true}}\n"},
      {"vcpus then disk", std::string(kCpuLine) + "\n\n" + std::string(kDiskLine), "DC0_H0_VM0",
       "ce-3",
       "{0 false} {1726462379 true} diskchange {4 true} {0 false} { false} {900 true} "
       "{ce-3 true} {41 true}}\n"},
      {"VM the simulator does not know", std::string(kDiskLine), "vm-999999", "ce-4",
       "{0 false} {1726462379 true} diskchange {0 false} {0 false} { false} {900 true} "
       "{ce-4 true} {0 false}}\n"},
      {"VM without config", std::string(kDiskLine), "DC0_C0_RP0_VM0", "ce-5",
       "{0 false} {1726462379 true} diskchange {0 false} {0 false} { false} {900 true} "
       "{ce-5 true} {0 false}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = post(event(c.modified, c.vm, "", "", c.id));
    EXPECT_EQ(w.Status(), 200u);
    EXPECT_EQ(tail(w), c.want) << w.Body();
  }
  EXPECT_GE(log_.With({"Adding disk", "backing_file", ".vmdk"}).size(), 3u);
}

// The new total depends on the VM, not on the line: an event with hundreds of disk lines costs
// one vCenter dialogue and stores the row one line gives, and the per-line entry is bounded.
TEST_F(VmModifyDiskTest, OneLoginPerEvent) {
  const int64_t before_one = requests();
  const auto one = post(event(std::string(kDiskLine)));
  const int64_t one_dialogue = requests() - before_one;
  ASSERT_EQ(one.Status(), 200u);

  constexpr int kLines = 500;
  std::string many;
  for (int i = 0; i < kLines; ++i) {
    many += "config.hardware.device(" + std::to_string(2000 + i) + ").capacityInKB: 1 -> 2;\n";
  }
  const std::size_t logins = log_.Count("successfully connected to vCenter");
  const std::size_t detected = log_.Count(R"("msg":"Detected config change for VM disk")");
  const int64_t before_many = requests();
  const auto w = post(event(many, "DC0_H0_VM0", "", "", "ce-10"));
  EXPECT_EQ(w.Status(), 200u);
  std::string want = tail(one);
  want.replace(want.find("{ce-9 true}"), 11, "{ce-10 true}");
  EXPECT_EQ(tail(w), want);
  EXPECT_EQ(requests() - before_many, one_dialogue);
  EXPECT_EQ(log_.Count("successfully connected to vCenter") - logins, 1u);
  EXPECT_EQ(log_.Count("connecting to vcenter"), 2u);
  EXPECT_EQ(log_.Count(R"("msg":"Detected config change for VM disk")") - detected,
            log::RepeatLimiter::kDefaultKeep);
  EXPECT_EQ(log_.With({R"("msg":"suppressed repeated log lines")",
                       R"("message":"Detected config change for VM disk")",
                       R"("count":)" + std::to_string(kLines - log::RepeatLimiter::kDefaultKeep)})
                .size(),
            1u);
}

// The forwarder's real capture of a disk re-keyed for encryption, pointed at the simulator's VM:
// its glued change lines are a disk change, and the row holds the VM's new total.
TEST_F(VmModifyDiskTest, CapturedDiskReconfigurationIsStored) {
  const auto* vm = sim_->Vm("DC0_H0_VM0");
  ASSERT_NE(vm, nullptr);
  json::value sample = json::parse(pelorn::testing::ReadFile(
      pelorn::testing::SourceDir() /
      "tests/data/samples/VmReconfiguredEvent.veba-prefilter-unittest.json"));
  sample.at("source") = sim_->Url();
  json::object& data = sample.at("data").as_object();
  data.at("Vm").at("Vm").at("Value") = vm->moref;
  data.at("Datacenter").at("Datacenter").at("Value") = vm->datacenter;
  const auto w = post(json::serialize(json::object{{"cloudEvent", sample}}));
  EXPECT_EQ(w.Status(), 200u) << w.Body();
  EXPECT_EQ(tail(w),
            "{0 false} {1598373818 true} diskchange {0 false} {0 false} { false} "
            "{23765556 true} {1fa118f5-c10e-4cd6-bff8-9f569adf19ad true} {41 true}}\n");
  EXPECT_EQ(log_.Count("successfully connected to vCenter"), 1u);
}

TEST_F(VmModifyDiskTest, NoVmdkInMessageMeansNoContact) {
  const int64_t before = requests();
  const auto w = post(event(std::string(kDiskLine), "DC0_H0_VM0", "", "Reconfigured DC0_H0_VM0"));
  EXPECT_EQ(w.Status(), 202u);
  EXPECT_EQ(w.Body(), "Processed update event but no config changes were of interest\n");
  EXPECT_EQ(requests(), before);
}

// A vCenter that cannot be reached or may not be asked still gets its change stored, with a NULL
// size, and the request is answered.
TEST_F(VmModifyDiskTest, UnreachableVcenterStoresNullSize) {
  const auto want = [](const std::string& id) {
    return "{0 false} {1726462379 true} diskchange {0 false} {0 false} { false} {900 true} {" + id +
           " true} {0 false}}\n";
  };

  ::setenv("VCENTER_USERNAME", "", 1);
  auto w = post(event(std::string(kDiskLine)));
  EXPECT_EQ(w.Status(), 200u);
  EXPECT_EQ(tail(w), want("ce-9"));
  EXPECT_GE(log_.Count("Unable to connect to vCenter"), 1u);
  ::setenv("VCENTER_USERNAME", "user", 1);

  ::setenv("VCENTER_ALLOWED_HOSTS", "vcenter.example.com", 1);
  const int64_t before = requests();
  w = post(event(std::string(kDiskLine), "DC0_H0_VM0", "", "", "ce-10"));
  EXPECT_EQ(w.Status(), 200u);
  EXPECT_EQ(tail(w), want("ce-10"));
  EXPECT_EQ(requests(), before) << "a host outside the allowed list is never contacted";
  ::setenv("VCENTER_ALLOWED_HOSTS", ("http://" + sim_->HostPort()).c_str(), 1);

  w = post(event(std::string(kDiskLine), "DC0_H0_VM0", "https://[::1/sdk", "", "ce-11"));
  EXPECT_EQ(w.Status(), 200u);
  EXPECT_EQ(tail(w), want("ce-11"));
}

// A vCenter that takes the login and then never answers costs the size, not the answer: the
// dialogue ends in time for the row to be stored and answered before the write time-out.
TEST_F(VmModifyDiskTest, HungVcenterStillAnswersInTime) {
  vcenter::vctest::HostileVcenter hung("drip", {"--on", "RetrievePropertiesEx", "--drip", "60"});
  ::setenv("VCENTER_ALLOWED_HOSTS", ("http://" + hung.HostPort()).c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  const auto w = post(event(std::string(kDiskLine), "DC0_H0_VM0", hung.Url()));
  const auto took = std::chrono::steady_clock::now() - started;
  ::setenv("VCENTER_ALLOWED_HOSTS", ("http://" + sim_->HostPort()).c_str(), 1);
  EXPECT_EQ(w.Status(), 200u) << w.Body();
  EXPECT_EQ(tail(w),
            "{0 false} {1726462379 true} diskchange {0 false} {0 false} { false} {900 true} "
            "{ce-9 true} {0 false}}\n");
  EXPECT_LT(took, std::chrono::seconds(15)) << "the default call time-out alone is 60 s";
}

// The modify route logs in with the credentials file's login for a vCenter it names: a vCenter
// that takes only that login gives the disk total with it, and none without it.
TEST_F(VmModifyDiskTest, VcenterOfTheCredentialsFileTakesItsOwnLogin) {
  auto own = Vcsim::Start({"-vm=1", "-user=modify", "-pass=modify-Pa55",
                           "-disks=DC0_H0_VM0=" + std::to_string(40 * kGiB)});
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  const std::string file = dir_.File("vcenters.json");
  pelorn::testing::WriteFile(file, R"({"http://)" + (*own)->HostPort() +
                                       R"(": {"username": "modify", "password": "modify-Pa55"}})");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto creds = vcenter::Credentials::Load(file);
  ASSERT_TRUE(creds.has_value()) << creds.error().Text();
  const auto* vm = (*own)->Vm("DC0_H0_VM0");
  ASSERT_NE(vm, nullptr);
  // By reference only: the helper looks names up in the suite's simulator.
  const auto body = [&](const std::string& id) {
    return event(std::string(kDiskLine), vm->moref, (*own)->Url(), "", id);
  };

  auto w = post(body("ce-own-1"));
  EXPECT_EQ(w.Status(), 200u);
  EXPECT_NE(tail(w).find("{ce-own-1 true} {0 false}}"), std::string::npos)
      << "the VCENTER_* login does not fit: " << w.Body();

  handler_.Credentials = &*creds;
  w = post(body("ce-own-2"));
  EXPECT_EQ(w.Status(), 200u);
  EXPECT_NE(tail(w).find("{ce-own-2 true} {40 true}}"), std::string::npos) << w.Body();
  EXPECT_EQ(log_.Raw().find("modify-Pa55"), std::string::npos);
}

}  // namespace
}  // namespace pelorn::handler
