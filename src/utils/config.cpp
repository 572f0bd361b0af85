/*
 * Reads the service's settings from environment variables and turns them into typed values.
 * Nothing is cached here: a call reads the environment again, so a value is as fresh as the call.
 * An empty variable counts as unset. A number or duration that cannot be read is logged on the
 * fallback logger and replaced by its default, except for the reconcile interval, whose error goes
 * back to the caller. The numeric limits share one strict parser and then apply their own caps.
 */
#include "utils/config.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "log/logger.h"
#include "utils/duration.h"
#include "utils/utils.h"

namespace pelorn::utils {

// Unset and empty both come back as an empty string, which is why callers test only empty(). The
// copy stays valid if the environment changes later.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Only the exact text "true" switches on; "TRUE", "1" and an unset variable all mean off.
bool EnvSwitch(const char* name) { return Getenv(name) == "true"; }

std::string BindAddress() {
  std::string ip = Getenv(kBindIpSetting);
  // The outbound address is looked up only when no address is configured.
  if (ip.empty()) ip = GetOutboundIP();
  std::string port = Getenv(kBindPortSetting);
  if (port.empty()) port = kDefaultBindPort;
  return ip + ":" + port;
}

bool BindDisableTls() { return EnvSwitch(kBindDisableTlsSetting); }

std::string TlsCertFilename() {
  const std::string v = Getenv(kTlsCertFileSetting);
  // Only a configured name goes through GetFilePath; the default is returned as it stands.
  return v.empty() ? std::string(kDefaultTlsCertFile) : GetFilePath(v);
}

std::string TlsKeyFilename() {
  const std::string v = Getenv(kTlsKeyFileSetting);
  return v.empty() ? std::string(kDefaultTlsKeyFile) : GetFilePath(v);
}

std::chrono::nanoseconds CronFrequency() {
  const std::string v = Getenv("VCENTER_POLLING_SECONDS");
  if (v.empty()) return kDefaultCronFrequency;
  auto d = ParseDuration(v);
  if (!d) {
    log::Fallback().Error(
        "Can't convert VCENTER_POLLING_SECONDS value to time duration. Defaulting to 60s", "value",
        v, "error", d.error());
    return kDefaultCronFrequency;
  }
  return *d;
}

// Three outcomes: an empty optional when unset, an error when unreadable or not above zero,
// otherwise the interval. No default is put in place of a bad value.
Result<std::optional<std::chrono::nanoseconds>> ReconcileInterval() {
  const std::string v = Getenv(kReconcileIntervalSetting);
  if (v.empty()) return std::optional<std::chrono::nanoseconds>();
  auto d = ParseDuration(v);
  if (!d) return Error::Wrap(std::string("invalid ") + kReconcileIntervalSetting, d.error());
  if (d->count() <= 0) {
    return Error(std::string("invalid ") + kReconcileIntervalSetting + ": \"" + v +
                 "\" is not above zero");
  }
  return std::optional<std::chrono::nanoseconds>(*d);
}

namespace {

// `name` as a positive integer; `fallback` when unset, and after an ERROR on the fallback logger
// naming the fallback when it is not one.
std::uint64_t positiveSetting(const char* name, std::uint64_t fallback) {
  const std::string v = Getenv(name);
  if (v.empty()) return fallback;
  std::uint64_t n = 0;
  // from_chars takes no leading space or sign for an unsigned type and stops at the first
  // non-digit, so "12x" parses as 12 and only the end check refuses it. "0" parses too and is
  // refused by n == 0.
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  std::string problem;
  if (ec == std::errc::result_out_of_range) {
    problem = "value out of range";
  } else if (ec != std::errc() || end != v.data() + v.size() || n == 0) {
    problem = "not a positive integer";
  }
  if (!problem.empty()) {
    log::Fallback().Error(std::string("Can't convert ") + name +
                              " value to a positive integer. Defaulting to " +
                              std::to_string(fallback),
                          "value", v, "error", problem);
    return fallback;
  }
  return n;
}

}  // namespace

std::uint64_t MaxBodyBytes() { return positiveSetting("MAX_BODY_BYTES", kDefaultMaxBodyBytes); }

std::uint64_t MaxInflightBodyBytes(std::uint64_t max_body_bytes) {
  // Four times the body limit, but not below the built-in default. The division guards the
  // product: a limit of 2^62 times 4 would wrap to 0, so it becomes UINT64_MAX instead.
  const std::uint64_t fallback =
      std::max(kDefaultMaxInflightBodyBytes,
               max_body_bytes > UINT64_MAX / 4 ? UINT64_MAX : 4 * max_body_bytes);
  return positiveSetting("MAX_INFLIGHT_BODY_BYTES", fallback);
}

// The cap is applied in 64 bits, before the narrowing cast, so a huge value becomes 4096 rather
// than being truncated.
unsigned MaxHandlers() {
  return static_cast<unsigned>(
      std::min<std::uint64_t>(positiveSetting("MAX_HANDLERS", kDefaultMaxHandlers), 4096));
}

namespace {

// `name`, a share of `max_handlers`: a quarter of them (at least 1) when unset or not a positive
// integer, never more than all of them.
unsigned handlerShare(const char* name, unsigned max_handlers) {
  // With 10 handlers the fallback is 2; with 3 the division gives 0, which is raised to 1.
  const unsigned fallback = std::max(1u, max_handlers / 4);
  return static_cast<unsigned>(
      std::min<std::uint64_t>(positiveSetting(name, fallback), max_handlers));
}

}  // namespace

unsigned MaxModifyHandlers(unsigned max_handlers) {
  return handlerShare("MAX_MODIFY_HANDLERS", max_handlers);
}

unsigned MaxReadHandlers(unsigned max_handlers) {
  return handlerShare("MAX_READ_HANDLERS", max_handlers);
}

std::size_t MaxConnections() {
  return static_cast<std::size_t>(positiveSetting("MAX_CONNECTIONS", kDefaultMaxConnections));
}

std::string ApiToken() { return Getenv("API_TOKEN"); }

std::string VcenterAllowedHosts() { return Getenv("VCENTER_ALLOWED_HOSTS"); }

std::string VcenterCredentialsFile() { return Getenv("VCENTER_CREDENTIALS_FILE"); }
std::string DatabaseUrl() { return Getenv("DATABASE_URL"); }
std::string DatabaseReadUrl() { return Getenv("DATABASE_READ_URL"); }

std::chrono::nanoseconds SettleDelay() {
  const std::string v = Getenv("VCENTER_SETTLE_SECONDS");
  if (v.empty()) return kDefaultSettleDelay;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A day is far past any settling; the bound keeps the seconds clear of overflow.
  if (ec == std::errc() && end == v.data() + v.size() && n <= 86400) {
    return std::chrono::seconds(n);
  }
  auto d = ParseDuration(v);
  // Zero is a valid delay here; only a negative or unreadable one falls back to the default.
  if (!d || d->count() < 0) {
    log::Fallback().Error(
        "Can't convert VCENTER_SETTLE_SECONDS value to seconds or a time duration. Defaulting to "
        "5s",
        "value", v, "error", d ? std::string("negative") : d.error().Text());
    return kDefaultSettleDelay;
  }
  return *d;
}

}  // namespace pelorn::utils
