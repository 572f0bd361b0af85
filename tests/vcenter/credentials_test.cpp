#include "vcenter/credentials.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace pelorn::vcenter {
namespace {

using pelorn::testing::TempDir;
using pelorn::testing::WriteFile;

constexpr std::string_view kSecret = "s3cr3t-Pa55";

// The file written with `mode`, as an operator would leave it.
std::string credentialsFile(const TempDir& dir, const std::string& text, mode_t mode = 0600) {
  const std::string path = dir.File("vcenters.json");
  WriteFile(path, text);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// Every key form of VCENTER_ALLOWED_HOSTS works, each login goes only to its own vCenter (scheme
// and port included), and the optional members take their defaults.
TEST(Credentials, EachVcenterGetsItsOwnLogin) {
  TempDir dir;
  const std::string ca = dir.File("ca.pem");
  WriteFile(ca, "not read here\n");
  const auto path = credentialsFile(dir, R"({
    "vc1.example.com": {"username": "alice", "password": "a-pass"},
    "http://127.0.0.1:8989": {"username": "bob", "password": "b-pass", "insecure": true},
    "[fd00::5]:9443": {"username": "carol", "password": "", "ca_file": ")" +
                                             ca + R"("}
  })");
  auto creds = Credentials::Load(path);
  ASSERT_TRUE(creds.has_value()) << creds.error().Text();
  ASSERT_EQ(creds->Hosts().size(), 3u);

  const struct {
    std::string_view url;
    std::string_view user;  // empty: none of the file's
  } cases[] = {
      {"https://VC1.example.com/sdk", "alice"},
      {"vc1.example.com:443", "alice"},
      {"vc1.example.com:8443", ""},
      {"http://vc1.example.com", ""},
      {"http://127.0.0.1:8989/sdk", "bob"},
      {"https://127.0.0.1:8989/sdk", ""},
      {"https://[fd00::5]:9443/sdk", "carol"},
      {"https://[fd00::5]/sdk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto address = CompleteAddress(c.url);
    ASSERT_TRUE(address.has_value() && address->has_value());
    const HostLogin* login = creds->For(**address);
    ASSERT_EQ(login != nullptr, !c.user.empty());
    if (login) {
      EXPECT_EQ(login->username, c.user);
    }
  }
  auto bob = CompleteAddress("http://127.0.0.1:8989");
  const HostLogin* b = creds->For(**bob);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->insecure, true);
  EXPECT_EQ(HostText(b->host), "127.0.0.1:8989");
  auto carol = CompleteAddress("https://[fd00::5]:9443");
  const HostLogin* c = creds->For(**carol);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ca_file, ca);
  EXPECT_EQ(c->insecure, std::nullopt);
  EXPECT_EQ(HostText(c->host), "[fd00::5]:9443");
}

// What is refused, and that the refusal names the file and what is wrong (the key, the member)
// and never a password, even where the password is the broken part.
TEST(Credentials, RefusalsNameTheFileAndTheFaultButNoPassword) {
  const std::string secret(kSecret);
  const std::string good = R"({"username": "u", "password": ")" + secret + R"("})";
  const struct {
    std::string_view name;
    std::string text;
    mode_t mode;
    std::string_view want;  // in the error
  } cases[] = {
      {"readable by others", R"({"vc": )" + good + "}", 0644, "0644"},
      {"readable by the group", R"({"vc": )" + good + "}", 0640, "chmod 600"},
      {"not JSON", R"({"vc": {"username": "u", "password": ")" + secret + "\x01\"}}", 0600,
       "not valid JSON"},
      {"not an object", "[]", 0600, "array"},
      {"no username", R"({"vc": {"password": ")" + secret + R"("}})", 0600, "\"vc\""},
      {"password not a string", R"({"vc": {"username": "u", "password": 12}})", 0600,
       "\"password\" must be a string"},
      {"misspelt member", R"({"vc": {"username": "u", "pasword": ")" + secret + R"("}})", 0600,
       "pasword"},
      {"two hosts in one key", R"({"a,b": )" + good + "}", 0600, "\"a,b\""},
      {"no host", R"({"https://": )" + good + "}", 0600, "\"https://\""},
      {"insecure as text", R"({"vc": {"username": "u", "password": "p", "insecure": "yes"}})", 0600,
       "\"insecure\""},
      {"missing ca_file",
       R"({"vc": {"username": "u", "password": "p", "ca_file": "/nonexistent"}})", 0600,
       "/nonexistent"},
      {"the same vCenter twice", R"({"VC": )" + good + R"(, "vc": )" + good + "}", 0600,
       "same vCenter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = credentialsFile(dir, c.text, c.mode);
    auto creds = Credentials::Load(path);
    ASSERT_FALSE(creds.has_value());
    const std::string& text = creds.error().Text();
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }

  TempDir dir;
  EXPECT_FALSE(Credentials::Load(dir.File("absent.json")).has_value());
  // Only root can give a file away; the owner rule is tested where the tests run as root.
  if (::geteuid() == 0) {
    const auto path = credentialsFile(dir, R"({"vc": )" + good + "}");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto creds = Credentials::Load(path);
    ASSERT_FALSE(creds.has_value());
    EXPECT_NE(creds.error().Text().find("chown"), std::string::npos) << creds.error().Text();
  }
}

}  // namespace
}  // namespace pelorn::vcenter
