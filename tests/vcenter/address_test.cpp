#include "vcenter/address.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace pelorn::vcenter {
namespace {

TEST(CompleteAddress, FillsInWhatVsphereClientsFillIn) {
  const struct {
    std::string_view in;
    std::string_view url;
    std::string_view host;
    uint16_t port;
  } cases[] = {
      {"vc.example.com", "https://vc.example.com/sdk", "vc.example.com", 443},
      {"vc.example.com/", "https://vc.example.com/sdk", "vc.example.com", 443},
      {"https://vc.example.com", "https://vc.example.com/sdk", "vc.example.com", 443},
      {"https://vc.example.com/", "https://vc.example.com/sdk", "vc.example.com", 443},
      {"https://VC.Example.com:8443/sdk", "https://VC.Example.com:8443/sdk", "vc.example.com",
       8443},
      {"http://10.0.0.5", "http://10.0.0.5/sdk", "10.0.0.5", 80},
      {"10.0.0.5:8989", "https://10.0.0.5:8989/sdk", "10.0.0.5", 8989},
      {"https://vc/custom/", "https://vc/custom", "vc", 443},
      // Only one trailing slash goes: the path "/" stays a path.
      {"https://vc//", "https://vc/", "vc", 443},
      {"https://vc?x=1", "https://vc/sdk?x=1", "vc", 443},
      // User information in the event never reaches the server.
      {"https://admin:secret@vc.example.com", "https://vc.example.com/sdk", "vc.example.com", 443},
      {"https://[::1]:9443", "https://[::1]:9443/sdk", "::1", 9443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = CompleteAddress(c.in);
    ASSERT_OK(a);
    ASSERT_TRUE(a->has_value());
    EXPECT_EQ((*a)->url, c.url);
    EXPECT_EQ((*a)->host, c.host);
    EXPECT_EQ((*a)->port, c.port);
  }
}

TEST(CompleteAddress, EmptyIsNoAddressAndGarbageAnError) {
  auto empty = CompleteAddress("");
  ASSERT_OK(empty);
  EXPECT_FALSE(empty->has_value());
  for (std::string_view bad :
       {"https://vc example", "https://vc:99999", "https://[::1", "http://"}) {
    SCOPED_TRACE(bad);
    auto a = CompleteAddress(bad);
    ASSERT_FALSE(a);
    EXPECT_FALSE(a.error().Text().empty());
  }
}

TEST(AllowedHosts, MatchHostWithoutCaseAndPortWithSchemeDefault) {
  auto allowed = ParseAllowedHosts(
      " VC1.example.com , vc2.example.com:8443,,10.0.0.5:443,[::1]:9443, ::2 ,bad:port");
  ASSERT_EQ(allowed.size(), 5u);
  const struct {
    std::string_view url;
    bool want;
  } cases[] = {
      {"vc1.example.com", true},
      {"https://vc1.EXAMPLE.com:443/sdk", true},
      {"http://vc1.example.com", false},  // plain http only for an http:// entry
      {"https://vc1.example.com:8443", false},
      {"https://vc2.example.com", false},  // only its port 8443
      {"https://vc2.example.com:8443", true},
      {"http://10.0.0.5", false},
      {"http://10.0.0.5:443", false},  // the port alone does not let plain http through
      {"https://10.0.0.5", true},
      {"https://[::1]:9443", true},
      {"https://[::2]", true},
      {"https://evil.example.com", false},
      {"https://vc1.example.com.evil.example.com", false},
      {"ftp://vc1.example.com:443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = CompleteAddress(c.url);
    ASSERT_OK(a);
    ASSERT_TRUE(a->has_value());
    EXPECT_EQ(IsAllowed(**a, allowed), c.want);
  }
  auto a = CompleteAddress("vc1.example.com");
  ASSERT_OK(a);
  EXPECT_FALSE(IsAllowed(**a, ParseAllowedHosts("")));
  EXPECT_FALSE(IsAllowed(**a, ParseAllowedHosts(" , ")));
}

TEST(AllowedHosts, PlainHttpOnlyWhereAnEntryNamesIt) {
  auto allowed = ParseAllowedHosts(
      "http://lab.example.com, HTTPS://vc.example.com:8443/, http://[::1]:8080,"
      "https://, ftp://files.example.com, http://old.example.com:80");
  ASSERT_EQ(allowed.size(), 4u);
  EXPECT_EQ(allowed[0].scheme, "http");
  EXPECT_EQ(allowed[0].entry, "http://lab.example.com");
  EXPECT_EQ(allowed[1].scheme, "https");
  const struct {
    std::string_view url;
    bool want;
  } cases[] = {
      {"http://lab.example.com/sdk", true},  // port 80 by default
      {"http://lab.example.com:8080", false},
      {"https://lab.example.com", false},  // an http:// entry is not an https one
      {"vc.example.com:8443", true},
      {"http://vc.example.com:8443", false},
      {"http://[::1]:8080", true},
      {"https://[::1]:8080", false},
      {"http://old.example.com", true},
      {"ftp://files.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = CompleteAddress(c.url);
    ASSERT_OK(u);
    ASSERT_TRUE(u->has_value());
    EXPECT_EQ(IsAllowed(**u, allowed), c.want);
  }
}

// A sweep's vCenter is its host and port, whatever scheme a stored address was written with; its
// login address is the entry's own.
TEST(AllowedHosts, NamesHostByHostAndPortAndGivesTheSdkUrl) {
  const auto allowed = ParseAllowedHosts("VC.example.com, http://lab.example.com, [::1]:8443");
  ASSERT_EQ(allowed.size(), 3u);
  EXPECT_EQ(SdkUrl(allowed[0]), "https://vc.example.com/sdk");
  EXPECT_EQ(SdkUrl(allowed[1]), "http://lab.example.com/sdk");
  EXPECT_EQ(SdkUrl(allowed[2]), "https://[::1]:8443/sdk");
  const struct {
    std::string_view url;
    std::size_t entry;
    bool want;
  } cases[] = {
      {"vc.example.com", 0, true},
      {"https://vc.example.com:443/sdk", 0, true},
      {"http://vc.example.com:443", 0, true},  // another scheme, the same port
      {"http://vc.example.com", 0, false},     // port 80
      {"vc.example.com:8443", 0, false},
      {"lab.example.com", 1, false},  // 443, the entry's port is 80
      {"http://LAB.example.com/sdk", 1, true},
      {"https://[::1]:8443/sdk", 2, true},
      {"[::1]", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = CompleteAddress(c.url);
    ASSERT_OK(a);
    ASSERT_TRUE(a->has_value());
    EXPECT_EQ(NamesHost(**a, allowed[c.entry]), c.want);
  }
}

}  // namespace
}  // namespace pelorn::vcenter
