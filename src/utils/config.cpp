#include "utils/config.h"

#include <charconv>
#include <cstdlib>

#include "log/logger.h"
#include "utils/duration.h"
#include "utils/utils.h"

namespace pelorn::utils {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool EnvSwitch(const char* name) { return Getenv(name) == "true"; }

std::string BindAddress() {
  std::string ip = Getenv("BIND_IP");
  if (ip.empty()) ip = GetOutboundIP();
  std::string port = Getenv("BIND_PORT");
  if (port.empty()) port = kDefaultBindPort;
  return ip + ":" + port;
}

bool BindDisableTls() { return EnvSwitch("BIND_DISABLE_TLS"); }

std::string TlsCertFilename() {
  const std::string v = Getenv("TLS_CERT_FILE");
  return v.empty() ? std::string(kDefaultTlsCertFile) : GetFilePath(v);
}

std::string TlsKeyFilename() {
  const std::string v = Getenv("TLS_KEY_FILE");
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

std::uint64_t MaxBodyBytes() {
  const std::string v = Getenv("MAX_BODY_BYTES");
  if (v.empty()) return kDefaultMaxBodyBytes;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  std::string problem;
  if (ec == std::errc::result_out_of_range) {
    problem = "value out of range";
  } else if (ec != std::errc() || end != v.data() + v.size() || n == 0) {
    problem = "not a positive integer";
  }
  if (!problem.empty()) {
    log::Fallback().Error(
        "Can't convert MAX_BODY_BYTES value to a positive integer. Defaulting to 16777216", "value",
        v, "error", problem);
    return kDefaultMaxBodyBytes;
  }
  return n;
}

std::string ApiToken() { return Getenv("API_TOKEN"); }

std::string VcenterAllowedHosts() { return Getenv("VCENTER_ALLOWED_HOSTS"); }

}  // namespace pelorn::utils
