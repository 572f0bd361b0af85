#include "utils/config.h"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace pelorn::utils {
namespace {

using namespace std::chrono_literals;

class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* n : {"VCENTER_POLLING_SECONDS", "MAX_BODY_BYTES", "BIND_PORT",
                          "BIND_DISABLE_TLS", "TLS_CERT_FILE", "TLS_KEY_FILE",
                          "MAX_INFLIGHT_BODY_BYTES", "MAX_HANDLERS", "MAX_MODIFY_HANDLERS",
                          "MAX_READ_HANDLERS", "MAX_CONNECTIONS", "VCENTER_SETTLE_SECONDS"}) {
      ::unsetenv(n);
    }
    ::setenv("BIND_IP", "127.0.0.1", 1);
  }
};

// Empty text counts as unset, and zero or negative durations pass through unchanged. For "60" the
// fallback of 60s equals what the number might suggest, so only the complaint shows that the text
// was refused for lack of a unit.
TEST_F(ConfigTest, CronFrequency) {
  const struct {
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds want;
    bool complains;
  } cases[] = {
      {nullptr, 60s, false}, {"", 60s, false},     {"2m", 120s, false}, {"1m30s", 90s, false},
      {"0", 0s, false},      {"-1m", -60s, false}, {"60", 60s, true},   {"5 m", 60s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("VCENTER_POLLING_SECONDS", c.value, 1);
    } else {
      ::unsetenv("VCENTER_POLLING_SECONDS");
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CronFrequency(), c.want);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.complains) {
      EXPECT_NE(err.find(" ERROR Can't convert VCENTER_POLLING_SECONDS value to time duration. "
                         "Defaulting to 60s value="),
                std::string::npos)
          << err;
    } else {
      // An accepted value must leave stderr wholly empty, not merely free of this message.
      EXPECT_EQ(err, "");
    }
  }
  ::setenv("VCENTER_POLLING_SECONDS", "60", 1);
  ::testing::internal::CaptureStderr();
  (void)CronFrequency();
  // The error text is logged in quotes, so the quotes around 60 inside it appear with backslashes;
  // the value itself has none.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                R"(value=60 error="time: missing unit in duration \"60\"")"),
            std::string::npos);
}

// Whole seconds as the name says, or a duration as the polling setting takes; 0 is off.
TEST_F(ConfigTest, SettleDelay) {
  const struct {
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds want;
    bool complains;
  } cases[] = {
      {nullptr, 5s, false}, {"", 5s, false},           {"0", 0s, false},    {"1", 1s, false},
      {"30", 30s, false},   {"1500ms", 1500ms, false}, {"2m", 120s, false}, {"-1", 5s, true},
      {"-2s", 5s, true},    {"soon", 5s, true},        {"1.5", 5s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("VCENTER_SETTLE_SECONDS", c.value, 1);
    } else {
      ::unsetenv("VCENTER_SETTLE_SECONDS");
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(SettleDelay(), c.want);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(" ERROR Can't convert VCENTER_SETTLE_SECONDS") != std::string::npos,
              c.complains)
        << err;
  }
}

// Zero is refused like a negative number, and so are a suffix and a leading blank. The last row
// has 23 digits, far beyond the 20 that the largest 64-bit value needs.
TEST_F(ConfigTest, MaxBodyBytes) {
  const struct {
    const char* value;
    std::uint64_t want;
    bool complains;
  } cases[] = {
      {"", kDefaultMaxBodyBytes, false},
      {"1024", 1024, false},
      {"0", kDefaultMaxBodyBytes, true},
      {"-5", kDefaultMaxBodyBytes, true},
      {"12k", kDefaultMaxBodyBytes, true},
      {" 12", kDefaultMaxBodyBytes, true},
      {"99999999999999999999999", kDefaultMaxBodyBytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("MAX_BODY_BYTES", c.value, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MaxBodyBytes(), c.want);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Comparing presence with the flag checks both directions: a missing complaint fails, and so
    // does a needless one.
    EXPECT_EQ(err.find(" ERROR Can't convert MAX_BODY_BYTES") != std::string::npos, c.complains)
        << err;
  }
}

TEST_F(ConfigTest, ServingLimits) {
  const struct {
    const char* name;
    const char* value;
    std::function<std::uint64_t()> read;
    std::uint64_t want;
    bool complains;
  } cases[] = {
      {"MAX_HANDLERS", "", [] { return MaxHandlers(); }, kDefaultMaxHandlers, false},
      {"MAX_HANDLERS", "7", [] { return MaxHandlers(); }, 7, false},
      {"MAX_HANDLERS", "999999", [] { return MaxHandlers(); }, 4096, false},
      {"MAX_HANDLERS", "0", [] { return MaxHandlers(); }, kDefaultMaxHandlers, true},
      {"MAX_MODIFY_HANDLERS", "", [] { return MaxModifyHandlers(32); }, 8, false},
      {"MAX_MODIFY_HANDLERS", "", [] { return MaxModifyHandlers(2); }, 1, false},
      {"MAX_MODIFY_HANDLERS", "50", [] { return MaxModifyHandlers(32); }, 32, false},
      {"MAX_MODIFY_HANDLERS", "x", [] { return MaxModifyHandlers(32); }, 8, true},
      {"MAX_READ_HANDLERS", "", [] { return MaxReadHandlers(32); }, 8, false},
      {"MAX_READ_HANDLERS", "", [] { return MaxReadHandlers(3); }, 1, false},
      {"MAX_READ_HANDLERS", "3", [] { return MaxReadHandlers(32); }, 3, false},
      {"MAX_READ_HANDLERS", "50", [] { return MaxReadHandlers(32); }, 32, false},
      {"MAX_READ_HANDLERS", "0", [] { return MaxReadHandlers(32); }, 8, true},
      {"MAX_READ_HANDLERS", "2x", [] { return MaxReadHandlers(40); }, 10, true},
      {"MAX_INFLIGHT_BODY_BYTES", "", [] { return MaxInflightBodyBytes(1024); },
       kDefaultMaxInflightBodyBytes, false},
      {"MAX_INFLIGHT_BODY_BYTES", "", [] { return MaxInflightBodyBytes(100u << 20); }, 400u << 20,
       false},
      {"MAX_INFLIGHT_BODY_BYTES", "5000", [] { return MaxInflightBodyBytes(1024); }, 5000, false},
      {"MAX_INFLIGHT_BODY_BYTES", "-1", [] { return MaxInflightBodyBytes(1024); },
       kDefaultMaxInflightBodyBytes, true},
      {"MAX_CONNECTIONS", "", [] { return MaxConnections(); }, kDefaultMaxConnections, false},
      {"MAX_CONNECTIONS", "300", [] { return MaxConnections(); }, 300, false},
      {"MAX_CONNECTIONS", "3e4", [] { return MaxConnections(); }, kDefaultMaxConnections, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ::setenv(c.name, c.value, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.read(), c.want);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(std::string(" ERROR Can't convert ") + c.name) != std::string::npos,
              c.complains)
        << err;
    ::unsetenv(c.name);
  }
}

TEST_F(ConfigTest, ListeningAndTlsSettings) {
  ::setenv("BIND_IP", "127.0.0.1", 1);
  ::unsetenv("BIND_PORT");
  // With no port set, 9443 is used.
  EXPECT_EQ(BindAddress(), "127.0.0.1:9443");
  ::setenv("BIND_IP", "[::1]", 1);
  ::setenv("BIND_PORT", "8080", 1);
  // The brackets of the IPv6 address come from the setting and are neither doubled nor dropped.
  EXPECT_EQ(BindAddress(), "[::1]:8080");

  // The match is case-sensitive and knows no synonyms: each of these values leaves TLS switched
  // on.
  for (const char* v : {"True", "TRUE", "1", "yes", ""}) {
    ::setenv("BIND_DISABLE_TLS", v, 1);
    EXPECT_FALSE(BindDisableTls()) << v;
  }
  ::setenv("BIND_DISABLE_TLS", "true", 1);
  EXPECT_TRUE(BindDisableTls());

  // The defaults are taken as they are, relative to the working directory.
  EXPECT_EQ(TlsCertFilename(), "./cert.pem");
  EXPECT_EQ(TlsKeyFilename(), "./privkey.pem");
  ::setenv("TLS_CERT_FILE", "/", 1);  // exists: kept unchanged
  EXPECT_EQ(TlsCertFilename(), "/");
}

}  // namespace
}  // namespace pelorn::utils
