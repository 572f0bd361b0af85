/*
 * Runs the vCenter client against a simulator: login and logout, the list of allowed hosts,
 * lookups, folder paths, time-outs and TLS. Most tests share one simulator, started once for the
 * suite, while the settings and the log are new for each test; the hung-call and TLS tests start
 * their own because they need other flags. Expected values come largely from the inventory the
 * simulator reports, and some tests compare its request count before and after to show that the
 * client sent nothing. Settings are changed before the client is created.
 */
#include "vcenter/vcenter.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/vcsim.h"
#include "vcenter/scoped_env.h"

namespace pelorn::vcenter {
namespace {

using pelorn::testing::Vcsim;
using pelorn::testing::LogCapture;
using vctest::ScopedEnv;
using pelorn::testing::Str;

constexpr const char* kUser = "svc-pelorn";
// The markup characters must be escaped in the login XML. The log check searches only for the part
// before them, so it would find the raw and the escaped form alike.
constexpr const char* kPass = "s3cr&t<pa>ss";

// One simulator per test binary run; each test logs in with its own settings.
class VcenterSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tests rely on these flags by VM name. DC0_H0_VM0 has disks of 10 GiB, 1.5 GiB and one
    // byte less than 1 GiB, so rounding to whole units would show, and 4 CPUs with 8192 MB.
    // DC0_H0_VM1 is a template; DC0_C0_RP0_VM1 is powered off and has no config.
    auto sim = Vcsim::Start({"-user",
                             kUser,
                             "-pass",
                             kPass,
                             "-cluster",
                             "1",
                             "-host",
                             "1",
                             "-standalone-host",
                             "1",
                             "-vm",
                             "2",
                             "-place",
                             "DC0_H0_VM0=A/B",
                             "-place",
                             "DC0_C0_RP0_VM0=A",
                             "-off",
                             "DC0_C0_RP0_VM1",
                             "-disks",
                             "DC0_H0_VM0=10737418240:1610612736:1073741823",
                             "-hw",
                             "DC0_H0_VM0=4:8192",
                             "-template",
                             "DC0_H0_VM1",
                             "-no-config",
                             "DC0_C0_RP0_VM1"});
    // A failed start returns here and leaves sim_ null; the check in SetUp then fails each test
    // before it can dereference the pointer.
    ASSERT_OK(sim);
    // Ownership passes to the raw static pointer, so TearDownTestSuite has to delete it.
    sim_ = std::move(*sim).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    // Each variable the tests touch is set or cleared here, so values from the outer environment
    // cannot change a result.
    env_.Set("VCENTER_USERNAME", kUser);
    env_.Set("VCENTER_PASSWORD", kPass);
    env_.Set("VCENTER_INSECURE", std::nullopt);
    // The simulator speaks plain http, which only an http:// entry allows.
    env_.Set("VCENTER_ALLOWED_HOSTS", "http://" + sim_->HostPort());
    env_.Set("VCENTER_CONNECT_TIMEOUT", std::nullopt);
    env_.Set("VCENTER_CALL_TIMEOUT", std::nullopt);
    env_.Set("VCENTER_SESSION_TIMEOUT", std::nullopt);
  }

  // A fatal assertion cannot be used in a function that returns a value, hence EXPECT and -1 for a
  // failed count. Tests that expect equal counts also rely on this query not being counted itself.
  int64_t requests() {
    auto n = sim_->Requests();
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }

  static Vcsim* sim_;
  ScopedEnv env_{};
  LogCapture logs_{log::Logger::Format::kJson};
};
Vcsim* VcenterSim::sim_ = nullptr;

TEST_F(VcenterSim, LogsInAndOutOnce) {
  auto vc = Vcenter::New(logs_.Logger());
  ASSERT_OK(vc->Login(sim_->Url()));
  auto ok = logs_.Find("successfully connected to vCenter");
  ASSERT_TRUE(ok);
  EXPECT_EQ(Str(*ok, "level"), "DEBUG");
  EXPECT_EQ(Str(*ok, "url"), sim_->Url());
  EXPECT_EQ(Str(*ok, "username"), kUser);

  EXPECT_OK(vc->Logout());
  // This message tells a logout without a session from a real one, since both return OK.
  EXPECT_EQ(logs_.CountMsg("vcenter client is not valid"), 0u);
  // A session is not reused after its logout; a second one is no failure.
  EXPECT_OK(vc->Logout());
  EXPECT_EQ(logs_.CountMsg("vcenter client is not valid"), 1u);
  EXPECT_EQ(logs_.Raw().find("s3cr"), std::string::npos) << "the password was logged";
}

TEST_F(VcenterSim, CompletesTheAddressAndIgnoresItsUserInfo) {
  const std::string host = sim_->HostPort();
  // The three forms lack the path, end in a bare slash, or are complete but carry credentials. The
  // last can log in only if the client ignores those and uses the name and password from the
  // environment.
  for (const std::string& url :
       {"http://" + host, "http://" + host + "/", "http://root:wrong@" + host + "/sdk"}) {
    SCOPED_TRACE(url);
    auto vc = Vcenter::New(logs_.Logger());
    ASSERT_OK(vc->Login(url));
    EXPECT_OK(vc->Logout());
  }
  // Find returns the first match, which belongs to the first form, so the logged address must not
  // show an added /sdk.
  auto ok = logs_.Find("successfully connected to vCenter");
  ASSERT_TRUE(ok);
  EXPECT_EQ(Str(*ok, "url"), "http://" + host) << "the address as passed in";
}

TEST_F(VcenterSim, RefusedLoginLeavesNoClient) {
  env_.Set("VCENTER_PASSWORD", "wrong");
  auto vc = Vcenter::New(logs_.Logger());
  auto st = vc->Login(sim_->Url());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("unable to connect to vCenter : ", 0), 0u) << st.error().Text();
  EXPECT_NE(st.error().Text().find("Login failure"), std::string::npos) << st.error().Text();
  auto logged = logs_.Find("Unable to connect to vCenter");
  ASSERT_TRUE(logged);
  EXPECT_EQ(Str(*logged, "level"), "ERROR");
  EXPECT_FALSE(Str(*logged, "error").empty());

  // Without a client nothing is looked up and the logout is no failure.
  const int64_t before = requests();
  // This id exists in the simulator, so the missing value can only come from the missing client.
  auto found = vc->FindVMByIDWithDatacenter(sim_->Vms().front().moref, "datacenter-2");
  ASSERT_OK(found);
  EXPECT_FALSE(found->has_value());
  EXPECT_OK(vc->Logout());
  EXPECT_EQ(logs_.CountMsg("vcenter client is not valid"), 1u);
  EXPECT_EQ(requests(), before);
}

TEST_F(VcenterSim, NeverContactsAnAddressOutsideTheAllowedHosts) {
  const std::string host = sim_->HostPort();
  const std::string port = host.substr(host.rfind(':') + 1);
  // After the unset and the empty list, each entry misses the simulator's address in one respect:
  // another IP, no port, a host name in place of the IP, or the right host and port for https
  // only, once implied and once spelled out. A name is thus not matched by the address it resolves
  // to.
  const struct {
    std::optional<std::string> allowed;
  } cases[] = {{std::nullopt},           {""},
               {"http://127.0.0.2:" + port}, {"http://127.0.0.1"},
               {"http://localhost:" + port}, {host},  // https only: the simulator is http
               {"https://" + host}};
  const int64_t before = requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed.value_or("(unset)"));
    env_.Set("VCENTER_ALLOWED_HOSTS", c.allowed);
    auto vc = Vcenter::New(logs_.Logger());
    EXPECT_FALSE(vc->Login(sim_->Url()));
    EXPECT_OK(vc->Logout());
  }
  EXPECT_EQ(requests(), before);
  auto refused = logs_.Find("vCenter address is not in VCENTER_ALLOWED_HOSTS");
  ASSERT_TRUE(refused);
  EXPECT_EQ(Str(*refused, "level"), "ERROR");
  EXPECT_EQ(Str(*refused, "url"), sim_->Url());
  // One refusal for each of the seven rows above.
  EXPECT_EQ(logs_.CountMsg("vCenter address is not in VCENTER_ALLOWED_HOSTS"), 7u);

  // Blanks and letter case do not matter; the list may hold several entries.
  env_.Set("VCENTER_ALLOWED_HOSTS", " vc.example.com , HTTP://" + host + " ");
  auto vc = Vcenter::New(logs_.Logger());
  ASSERT_OK(vc->Login(sim_->Url()));
  EXPECT_OK(vc->Logout());
}

TEST_F(VcenterSim, BadOrEmptyAddressesFailWithoutContact) {
  const int64_t before = requests();
  {
    auto vc = Vcenter::New(logs_.Logger());
    auto st = vc->Login("https://vc example.com");
    ASSERT_FALSE(st);
    // Looked up before the empty address is tried, so the entry belongs to the address with the
    // blank in its host.
    auto logged = logs_.Find("Error parsing vCenter URL");
    ASSERT_TRUE(logged);
    EXPECT_EQ(Str(*logged, "level"), "ERROR");
    EXPECT_FALSE(Str(*logged, "error").empty());
    EXPECT_OK(vc->Logout());
  }
  {
    auto vc = Vcenter::New(logs_.Logger());
    EXPECT_FALSE(vc->Login(""));
    EXPECT_OK(vc->Logout());
  }
  EXPECT_EQ(requests(), before);
}

TEST_F(VcenterSim, FindsAVmWithEveryField) {
  const auto* want = sim_->Vm("DC0_H0_VM0");
  ASSERT_NE(want, nullptr);
  auto vc = Vcenter::New(logs_.Logger());
  ASSERT_OK(vc->Login(sim_->Url()));
  auto found = vc->FindVMByIDWithDatacenter(want->moref, want->datacenter);
  ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  const VmProperties& p = **found;
  EXPECT_EQ(p.Vm.name, "DC0_H0_VM0");
  EXPECT_EQ(p.Vm.self.Value, want->moref);
  // The VM holds only a reference to its pool; the name takes a further read, which is logged as
  // rp_name.
  EXPECT_EQ(p.ResourcePool, "Resources");
  EXPECT_EQ(p.Vm.powerState, "poweredOn");
  ASSERT_TRUE(p.Vm.parent);
  EXPECT_EQ(p.Vm.parent->Type, "Folder");
  ASSERT_TRUE(p.Vm.config);
  EXPECT_EQ(p.Vm.config->hardware.numCPU, 4);
  EXPECT_EQ(p.Vm.config->hardware.memoryMB, 8192);
  EXPECT_FALSE(p.Vm.config->template_);
  EXPECT_FALSE(p.Vm.config->managedBy);
  std::vector<int64_t> disks;
  // Devices of other kinds are passed over. The comparison below then covers the number of disks,
  // their order and their exact size in bytes.
  for (const auto& d : p.Vm.config->hardware.device) {
    if (d.kind == "VirtualDisk") disks.push_back(d.capacityInBytes);
  }
  EXPECT_EQ(disks, want->disks);

  auto searching = logs_.Find("searching for vm id");
  ASSERT_TRUE(searching);
  EXPECT_EQ(Str(*searching, "vm_id"), want->moref);
  EXPECT_EQ(Str(*searching, "datacenter_id"), want->datacenter);
  EXPECT_TRUE(logs_.Find("Found VM"));
  auto rp = logs_.Find("Found resource pool name");
  ASSERT_TRUE(rp);
  EXPECT_EQ(Str(*rp, "rp_name"), "Resources");
  EXPECT_OK(vc->Logout());
}

TEST_F(VcenterSim, ReportsPowerStateTemplatesAndMissingConfig) {
  auto vc = Vcenter::New(logs_.Logger());
  ASSERT_OK(vc->Login(sim_->Url()));

  auto tmpl = vc->FindVMByIDWithDatacenter(sim_->Vm("DC0_H0_VM1")->moref, "");
  ASSERT_OK(tmpl);
  ASSERT_TRUE(tmpl->has_value());
  ASSERT_TRUE((*tmpl)->Vm.config);
  EXPECT_TRUE((*tmpl)->Vm.config->template_);
  EXPECT_FALSE((*tmpl)->Vm.resourcePool);
  EXPECT_EQ((*tmpl)->ResourcePool, "");
  // The template has no pool, so there is no name to read. With both messages absent, the read was
  // skipped and did not fail.
  EXPECT_EQ(logs_.CountMsg("Found resource pool name"), 0u);
  EXPECT_EQ(logs_.CountMsg("failed to get resource pool name"), 0u);

  auto bare = vc->FindVMByIDWithDatacenter(sim_->Vm("DC0_C0_RP0_VM1")->moref, "");
  ASSERT_OK(bare);
  ASSERT_TRUE(bare->has_value());
  // A VM without config is still a found VM, and its other properties, such as the power state,
  // must be filled in.
  EXPECT_FALSE((*bare)->Vm.config);
  EXPECT_EQ((*bare)->Vm.powerState, "poweredOff");
  EXPECT_OK(vc->Logout());
}

TEST_F(VcenterSim, AnUnknownIdIsNeitherVmNorError) {
  auto vc = Vcenter::New(logs_.Logger());
  ASSERT_OK(vc->Login(sim_->Url()));
  auto found = vc->FindVMByIDWithDatacenter("vm-999999", "datacenter-2");
  // Callers have to test both levels: the result can be OK and still hold no VM.
  ASSERT_OK(found);
  EXPECT_FALSE(found->has_value());
  auto logged = logs_.Find("Couldn't find vm in datacenter");
  ASSERT_TRUE(logged);
  EXPECT_EQ(Str(*logged, "level"), "DEBUG");
  EXPECT_EQ(Str(*logged, "vm_id"), "vm-999999");
  EXPECT_EQ(Str(*logged, "datacenter_id"), "datacenter-2");
  EXPECT_OK(vc->Logout());
}

TEST_F(VcenterSim, BuildsFolderPathsFromTheTopVmFolder) {
  auto vc = Vcenter::New(logs_.Logger());
  ASSERT_OK(vc->Login(sim_->Url()));
  // The three VMs cover a nested folder, a single one and no placement: /vm/A/B, /vm/A and /vm.
  for (const char* name : {"DC0_H0_VM0", "DC0_C0_RP0_VM0", "DC0_H0_VM1"}) {
    SCOPED_TRACE(name);
    const auto* want = sim_->Vm(name);
    ASSERT_NE(want, nullptr);
    auto found = vc->FindVMByIDWithDatacenter(want->moref, want->datacenter);
    ASSERT_OK(found);
    ASSERT_TRUE(found->has_value());
    auto path = vc->GetVMFolderPath((*found)->Vm);
    ASSERT_OK(path);
    EXPECT_EQ(*path, want->folder);
  }
  // The loop compares the client with the simulator's own report; these literal paths also catch a
  // mistake in that report.
  EXPECT_EQ(sim_->Vm("DC0_H0_VM0")->folder, "/vm/A/B");
  EXPECT_EQ(sim_->Vm("DC0_H0_VM1")->folder, "/vm");
  auto parent = logs_.Find("parent is");
  ASSERT_TRUE(parent);
  EXPECT_EQ(Str(*parent, "parent").rfind("Folder:", 0), 0u) << Str(*parent, "parent");
  EXPECT_TRUE(logs_.Find("Parent uplevel is"));

  VirtualMachine orphan;
  auto none = vc->GetVMFolderPath(orphan);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no parent found for the VM");
  EXPECT_OK(vc->Logout());
}

TEST_F(VcenterSim, CallTimeOutEndsAHungCall) {
  // A simulator that takes seconds for every retrieval stands for a hung vCenter.
  auto slow =
      Vcsim::Start({"-cluster", "0", "-vm", "1", "-method-delay", "RetrievePropertiesEx=30000"});
  ASSERT_OK(slow);
  env_.Set("VCENTER_ALLOWED_HOSTS", "http://" + (*slow)->HostPort());
  env_.Set("VCENTER_USERNAME", "any");
  env_.Set("VCENTER_PASSWORD", "any");
  env_.Set("VCENTER_CALL_TIMEOUT", "300ms");
  auto vc = Vcenter::New(logs_.Logger());
  ASSERT_OK(vc->Login((*slow)->Url()));
  auto found = vc->FindVMByIDWithDatacenter((*slow)->Vms().front().moref, "");
  ASSERT_OK(found);
  // If the limit were ignored, the late answer would hold the VM and this check would fail. A
  // time-out is reported as no value, not as an error.
  EXPECT_FALSE(found->has_value());
  EXPECT_TRUE(logs_.Find("Couldn't find vm in datacenter"));
  EXPECT_OK(vc->Logout());
}

// TLS against the simulator's self-signed certificate.
TEST(VcenterTls, VerifiesCertificatesUnlessInsecureIsExactlyTrue) {
  auto sim = Vcsim::Start({"-tls", "-cluster", "0", "-vm", "1"});
  ASSERT_OK(sim);
  ASSERT_EQ((*sim)->Url().rfind("https://", 0), 0u);
  // The allowed entry has no scheme, which means https and so fits this simulator's address.
  ScopedEnv env{{"VCENTER_USERNAME", "user"},
                {"VCENTER_PASSWORD", "pass"},
                {"VCENTER_ALLOWED_HOSTS", (*sim)->HostPort()}};
  // Unset, "True" and "1" leave certificate checks on, so the login must fail on the self-signed
  // certificate.
  const struct {
    std::optional<std::string> insecure;
    bool ok;
  } cases[] = {{"true", true}, {std::nullopt, false}, {"True", false}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insecure.value_or("(unset)"));
    env.Set("VCENTER_INSECURE", c.insecure);
    LogCapture logs{log::Logger::Format::kJson};
    auto vc = Vcenter::New(logs.Logger());
    auto st = vc->Login((*sim)->Url());
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    if (c.ok) {
      auto found = vc->FindVMByIDWithDatacenter((*sim)->Vms().front().moref, "");
      ASSERT_OK(found);
      EXPECT_TRUE(found->has_value());
    }
    EXPECT_OK(vc->Logout());
  }
}

}  // namespace
}  // namespace pelorn::vcenter
