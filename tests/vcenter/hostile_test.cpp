// The session against vCenters that misbehave on purpose (tests/vcenter/hostile_vcenter.py):
// where the credentials may go, how long one dialogue may take, how large an answer may be.
#include "vcenter/vcenter.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "vcenter/hostile_vcenter.h"
#include "vcenter/scoped_env.h"

namespace pelorn::vcenter {
namespace {

using namespace std::chrono_literals;
using vctest::HostileVcenter;
using pelorn::testing::LogCapture;
using vctest::ScopedEnv;
using pelorn::testing::Str;

constexpr const char* kUser = "svc-hostile";
constexpr const char* kPass = "pw-in-clear-4711";

class Hostile : public ::testing::Test {
 protected:
  ScopedEnv env_{{"VCENTER_USERNAME", kUser},
                 {"VCENTER_PASSWORD", kPass},
                 {"VCENTER_INSECURE", std::nullopt},
                 {"VCENTER_CONNECT_TIMEOUT", std::nullopt},
                 {"VCENTER_CALL_TIMEOUT", std::nullopt},
                 {"VCENTER_SESSION_TIMEOUT", std::nullopt}};
  LogCapture logs_{log::Logger::Format::kJson};
};

// What the job does for one event: login, lookup, folder walk, logout, whatever fails.
void dialogue(Vcenter& vc, const std::string& url) {
  if (!vc.Login(url)) return;
  auto found = vc.FindVMByIDWithDatacenter("vm-1", "datacenter-1");
  if (found && found->has_value()) (void)vc.GetVMFolderPath((*found)->Vm);
  (void)vc.Logout();
}

TEST_F(Hostile, PlainHttpOnlyToAnEntryThatNamesIt) {
  HostileVcenter listener("vcenter");
  const std::string hp = listener.HostPort();
  const struct {
    std::string allowed;
    std::string url;
  } refused[] = {
      {hp, listener.Url("http")},
      {"https://" + hp, listener.Url("http")},
      {"HTTPS://" + hp, listener.Url("http")},
      {"127.0.0.1", "http://127.0.0.1/sdk"},  // no longer port 80 under http
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.allowed + " / " + c.url);
    env_.Set("VCENTER_ALLOWED_HOSTS", c.allowed);
    auto vc = Vcenter::New(logs_.Logger());
    EXPECT_FALSE(vc->Login(c.url));
    EXPECT_OK(vc->Logout());
  }
  EXPECT_EQ(listener.Received(), "") << "an https-only entry let plain http through";

  env_.Set("VCENTER_ALLOWED_HOSTS", "http://" + hp);
  auto vc = Vcenter::New(logs_.Logger());
  ASSERT_OK(vc->Login(listener.Url("http")));
  EXPECT_OK(vc->Logout());
  // The listener stands for anyone on the path: with http:// it reads the login in clear.
  const std::string got = listener.Received();
  EXPECT_NE(got.find(kUser), std::string::npos);
  EXPECT_NE(got.find(kPass), std::string::npos);
  EXPECT_FALSE(vc->TransportFailed());
}

TEST_F(Hostile, ADrippingVcenterGetsOneDeadlineForTheWholeDialogue) {
  // Every answer arrives whole just inside the call time-out, so no single call gives up.
  HostileVcenter drip("drip", {"--drip", "1.2", "--folders", "8"});
  env_.Set("VCENTER_ALLOWED_HOSTS", "http://" + drip.HostPort());
  env_.Set("VCENTER_CALL_TIMEOUT", "2s");
  env_.Set("VCENTER_SESSION_TIMEOUT", "3s");
  auto vc = Vcenter::New(logs_.Logger());
  const auto start = std::chrono::steady_clock::now();
  dialogue(*vc, drip.Url());
  const auto took = std::chrono::steady_clock::now() - start;
  // Eleven calls of 1.2 s each without the deadline; with it, 3 s and a logout's short try.
  EXPECT_LT(took, 3s + 2s + 3s) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_TRUE(vc->TransportFailed());
}

TEST_F(Hostile, PastTheDeadlineCallsFailAtOnceWithoutNetwork) {
  HostileVcenter peer("vcenter");
  env_.Set("VCENTER_ALLOWED_HOSTS", "http://" + peer.HostPort());
  env_.Set("VCENTER_SESSION_TIMEOUT", "1s");
  auto vc = Vcenter::New(logs_.Logger());
  ASSERT_OK(vc->Login(peer.Url()));
  // A VM the vCenter does not know is its own answer, not a transport failure.
  auto unknown = vc->FindVMByIDWithDatacenter("vm-2", "");
  EXPECT_FALSE(unknown && unknown->has_value());
  EXPECT_FALSE(vc->TransportFailed());

  std::this_thread::sleep_for(1200ms);
  const std::string before = peer.Received();
  auto found = vc->FindVMByIDWithDatacenter("vm-1", "");
  ASSERT_OK(found);
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(peer.Received(), before) << "a call past the deadline went out";
  EXPECT_TRUE(vc->TransportFailed());
  auto logged = logs_.Find("Couldn't find vm in datacenter");
  ASSERT_TRUE(logged);
  EXPECT_NE(Str(*logged, "error").find("deadline"), std::string::npos) << Str(*logged, "error");
  // The logout still gets its short try, so the vCenter can drop the session at once.
  EXPECT_OK(vc->Logout());
  EXPECT_NE(peer.Received().find("<Logout"), std::string::npos);
}

TEST_F(Hostile, AFolderThatIsItsOwnParentEndsTheWalk) {
  HostileVcenter loop("folder-loop");
  env_.Set("VCENTER_ALLOWED_HOSTS", "http://" + loop.HostPort());
  auto vc = Vcenter::New(logs_.Logger());
  ASSERT_OK(vc->Login(loop.Url()));
  auto found = vc->FindVMByIDWithDatacenter("vm-1", "");
  ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  auto path = vc->GetVMFolderPath((*found)->Vm);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().Text().find("loop"), std::string::npos) << path.error().Text();
  EXPECT_OK(vc->Logout());
}

TEST_F(Hostile, AnOversizedAnswerFailsTheCall) {
  for (const char* mode : {"gzip-bomb", "many-elements"}) {
    SCOPED_TRACE(mode);
    {
      // At login the error says why.
      HostileVcenter peer(mode, {"--on", "RetrieveServiceContent"});
      env_.Set("VCENTER_ALLOWED_HOSTS", "http://" + peer.HostPort());
      auto vc = Vcenter::New(logs_.Logger());
      auto st = vc->Login(peer.Url());
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "unable to connect to vCenter : the vCenter answer is too large");
      EXPECT_TRUE(vc->TransportFailed());
    }
    {
      // In the lookup it is a VM not found, and the session knows its transport failed.
      HostileVcenter peer(mode, {"--on", "RetrievePropertiesEx"});
      env_.Set("VCENTER_ALLOWED_HOSTS", "http://" + peer.HostPort());
      auto vc = Vcenter::New(logs_.Logger());
      ASSERT_OK(vc->Login(peer.Url()));
      EXPECT_FALSE(vc->TransportFailed());
      auto found = vc->FindVMByIDWithDatacenter("vm-1", "");
      ASSERT_OK(found);
      EXPECT_FALSE(found->has_value());
      EXPECT_TRUE(vc->TransportFailed());
      EXPECT_OK(vc->Logout());
    }
  }
}

}  // namespace
}  // namespace pelorn::vcenter
