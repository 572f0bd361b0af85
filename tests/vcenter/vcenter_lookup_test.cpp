/*
 * Drives the vCenter client against a fake server whose answers are registered by object id, which
 * covers faults, broken XML, unreadable pools and odd folder trees. The fixture logs in before
 * each test body and out after it; in between, a test registers answers, calls the client and
 * checks the result, the requests received or the captured log. A lookup has three outcomes that
 * the tests keep apart: a VM, OK with no value, and an error.
 */
#include "vcenter/vcenter.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "vcenter/fake_vcenter.h"
#include "vcenter/scoped_env.h"
#include "vcenter/soap_client.h"

namespace pelorn::vcenter {
namespace {

using vctest::FakeVcenter;
using vctest::FolderObject;
using pelorn::testing::LogCapture;
using vctest::PropertiesAnswer;
using vctest::ScopedEnv;
using pelorn::testing::Str;

// The arguments go into the XML unescaped, so they must hold no markup characters. An empty parent
// or pool leaves out the whole property instead of sending an empty reference.
std::string vmObject(const std::string& value, const std::string& parent,
                     const std::string& pool = "") {
  std::string o = "<objects><obj type=\"VirtualMachine\">" + value +
                  "</obj>"
                  "<propSet><name>name</name><val>vm " +
                  value + "</val></propSet>";
  if (!parent.empty()) {
    o += "<propSet><name>parent</name><val type=\"Folder\">" + parent + "</val></propSet>";
  }
  if (!pool.empty()) {
    o +=
        "<propSet><name>resourcePool</name><val type=\"ResourcePool\">" + pool + "</val></propSet>";
  }
  return o + "</objects>";
}

class VcenterFake : public ::testing::Test {
 protected:
  void SetUp() override {
    vc_ = Vcenter::New(logs_.Logger());
    ASSERT_OK(vc_->Login(fake_.Url()));
  }
  void TearDown() override { EXPECT_OK(vc_->Logout()); }

  // Declaration order matters: env_ is built from fake_.HostPort(), and vc_, which got its logger
  // from logs_, is destroyed before the log, the settings and the server.
  FakeVcenter fake_;
  ScopedEnv env_{{"VCENTER_ALLOWED_HOSTS", "http://" + fake_.HostPort()},
                 {"VCENTER_USERNAME", "admin<&>"},
                 {"VCENTER_PASSWORD", "pa&ss</password>"},
                 {"VCENTER_INSECURE", std::nullopt}};
  LogCapture logs_{log::Logger::Format::kJson};
  std::unique_ptr<Vcenter> vc_;
};

TEST_F(VcenterFake, SpeaksSoapWithTheSessionCookie) {
  fake_.Answer("vm-1", PropertiesAnswer(vmObject("vm-1", "")));
  ASSERT_OK(vc_->FindVMByIDWithDatacenter("vm-1", "dc"));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);  // service content, login, the VM
  for (const auto& r : reqs) {
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(r.head.rfind("POST /sdk HTTP/1.1\r\n", 0), 0u) << r.head;
    EXPECT_NE(r.head.find("Content-Type: text/xml; charset=utf-8\r\n"), std::string::npos);
    // The server's API is newer than ours, so we keep speaking 7.0.
    EXPECT_NE(r.head.find("SOAPAction: urn:vim25/7.0\r\n"), std::string::npos);
    EXPECT_EQ(r.head.find("Authorization"), std::string::npos);
  }
  EXPECT_NE(reqs[1].body.find("<userName>admin&lt;&amp;&gt;</userName>"), std::string::npos)
      << reqs[1].body;
  // Sent unescaped, the closing tag inside the password would end the element early.
  EXPECT_NE(reqs[1].body.find("<password>pa&amp;ss&lt;/password&gt;</password>"),
            std::string::npos);
  // Index 1 is the login, which has no session yet; the lookup at index 2 must carry the cookie.
  EXPECT_EQ(reqs[1].head.find("vmware_soap_session"), std::string::npos);
  EXPECT_NE(reqs[2].head.find("vmware_soap_session=\"fake-session\""), std::string::npos)
      << reqs[2].head;
}

TEST_F(VcenterFake, AnEmptyResultIsTheClientsOwnNotFound) {
  auto found = vc_->FindVMByIDWithDatacenter("vm-404", "datacenter-1");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "failed to retrieve VM: VirtualMachine:vm-404 not found");
  ASSERT_NE(found.error().Cause(), nullptr);
  EXPECT_TRUE(found.error().Is(kNotFound));
  // This message marks the outcome "OK with no value", so it must not appear beside an error.
  EXPECT_EQ(logs_.CountMsg("Couldn't find vm in datacenter"), 0u);
}

TEST_F(VcenterFake, ServerFaultsAndBrokenAnswersAreNotFoundWithoutError) {
  const struct {
    const char* name;
    int status;
    std::string xml;
  } cases[] = {
      {"fault", 500,
       vctest::FaultAnswer("ManagedObjectNotFound", "The object has already been deleted")},
      {"session lost", 500, vctest::FaultAnswer("NotAuthenticated", "not authenticated")},
      {"not xml", 200, "<html>proxy error"},
      {"http error", 503, "busy"},
  };
  // Each round registers a new answer for the same id and expects the same outcome: OK with no
  // value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Answer("vm-5", c.xml, c.status);
    auto found = vc_->FindVMByIDWithDatacenter("vm-5", "datacenter-1");
    ASSERT_OK(found);
    EXPECT_FALSE(found->has_value());
  }
  // The log spans the whole test: four cases, one entry each.
  EXPECT_EQ(logs_.CountMsg("Couldn't find vm in datacenter"), 4u);
}

TEST_F(VcenterFake, AnUnreadablePoolNameLeavesItEmpty) {
  fake_.Answer("vm-1", PropertiesAnswer(vmObject("vm-1", "group-v1", "resgroup-8")));
  fake_.Answer(
      "resgroup-8",
      vctest::FaultAnswer("NoPermission", "Permission to perform this operation was denied."), 500);
  // The lookup reads the VM and then its pool, resgroup-8, which answers with a fault. The VM must
  // survive that; only the pool name stays empty.
  auto found = vc_->FindVMByIDWithDatacenter("vm-1", "datacenter-1");
  ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ResourcePool, "");
  auto logged = logs_.Find("failed to get resource pool name");
  ASSERT_TRUE(logged);
  EXPECT_EQ(Str(*logged, "level"), "ERROR");
  EXPECT_NE(Str(*logged, "error").find("Permission"), std::string::npos);
  EXPECT_EQ(logs_.CountMsg("Found resource pool name"), 0u);
}

TEST_F(VcenterFake, WalksOddFolderTrees) {
  using Ref = std::pair<std::string, std::string>;
  // vm-1 lies in C (in "" in B in vm); vm-2 in X whose parent cannot be read; vm-3 in a folder
  // without a parent; vm-4 in a folder whose name climbs with "..".
  fake_.Answer("f-c",
               PropertiesAnswer(FolderObject("Folder", "f-c", "C", Ref{"Folder", "f-empty"})));
  fake_.Answer("f-empty",
               PropertiesAnswer(FolderObject("Folder", "f-empty", "", Ref{"Folder", "f-b"})));
  fake_.Answer("f-b", PropertiesAnswer(FolderObject("Folder", "f-b", "B", Ref{"Folder", "f-vm"})));
  fake_.Answer("f-vm",
               PropertiesAnswer(FolderObject("Folder", "f-vm", "vm", Ref{"Datacenter", "dc-1"})));
  fake_.Answer("f-x",
               PropertiesAnswer(FolderObject("Folder", "f-x", "X", Ref{"Folder", "f-gone"})));
  fake_.Answer("f-gone", vctest::FaultAnswer("ManagedObjectNotFound", "gone"), 500);
  fake_.Answer("f-top", PropertiesAnswer(FolderObject("Folder", "f-top", "top", std::nullopt)));
  fake_.Answer("f-dots",
               PropertiesAnswer(FolderObject("Folder", "f-dots", "..", Ref{"Folder", "f-b"})));

  // From f-c the walk meets C, an empty name, B and vm, and ends at a Datacenter; read from the
  // top, with the empty name skipped, that is /vm/B/C. f-top has no parent, so the walk stops on a
  // Folder, which is an error. For f-dots the result keeps B: the ".." does not cancel the folder
  // above it, which would give /vm.
  const struct {
    const char* parent;
    std::string want;
    std::optional<std::string> error;
  } cases[] = {
      {"f-c", "/vm/B/C", std::nullopt},
      {"f-x", "/X", std::nullopt},  // the partial path, no error
      {"f-top", "", "unexpected parent type: Folder"},
      {"f-dots", "/vm/B", std::nullopt},  // ".." cannot climb above the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    VirtualMachine vm;
    vm.parent = ManagedObjectReference{"Folder", c.parent};
    auto path = vc_->GetVMFolderPath(vm);
    if (c.error) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().Text(), *c.error);
    } else {
      ASSERT_OK(path);
      EXPECT_EQ(*path, c.want);
    }
  }
  // The log holds the entries of all four walks and Find gives the first match, so the checks on
  // "parent is" and "Parent uplevel is" need f-c to stay the first case.
  auto failed = logs_.Find("Failed to get object for parent reference");
  ASSERT_TRUE(failed);
  EXPECT_EQ(Str(*failed, "level"), "ERROR");
  EXPECT_EQ(Str(*failed, "ref"), "Folder:f-gone");
  auto parent = logs_.Find("parent is");
  ASSERT_TRUE(parent);
  EXPECT_EQ(Str(*parent, "parent"), "Folder:f-c");
  auto up = logs_.Find("Parent uplevel is");
  ASSERT_TRUE(up);
  EXPECT_EQ(Str(*up, "ref"), "Folder:f-empty");
}

TEST_F(VcenterFake, AFolderLoopEndsWithAnError) {
  using Ref = std::pair<std::string, std::string>;
  // The folder is its own parent, so the walk meets neither a Datacenter nor a failed read and has
  // to be stopped some other way. Only the error is checked, not its text.
  fake_.Answer("f-loop",
               PropertiesAnswer(FolderObject("Folder", "f-loop", "L", Ref{"Folder", "f-loop"})));
  VirtualMachine vm;
  vm.parent = ManagedObjectReference{"Folder", "f-loop"};
  EXPECT_FALSE(vc_->GetVMFolderPath(vm));
}

TEST(VcenterTimeouts, BadSettingsFallBackToTheDefaults) {
  // An unparsable time-out must not turn into "no time-out" or a refusal to log in.
  FakeVcenter fake;
  // The three time-outs are, in turn, not a duration, negative and zero.
  ScopedEnv env{{"VCENTER_ALLOWED_HOSTS", "http://" + fake.HostPort()},
                {"VCENTER_CONNECT_TIMEOUT", "ten seconds"},
                {"VCENTER_CALL_TIMEOUT", "-5s"},
                {"VCENTER_SESSION_TIMEOUT", "0s"}};
  LogCapture logs{log::Logger::Format::kJson};
  auto vc = Vcenter::New(logs.Logger());
  ASSERT_OK(vc->Login(fake.Url()));
  EXPECT_OK(vc->Logout());
  // Two requests for the login and one for the logout; no lookup is made here.
  EXPECT_EQ(fake.Requests().size(), 3u);
}

}  // namespace
}  // namespace pelorn::vcenter
