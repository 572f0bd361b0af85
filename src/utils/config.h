// The configuration variables read once at start-up. An empty value counts as unset, and a
// switch is on only for the exact text "true". The vCenter login variables are not here: the
// vCenter session reads them afresh at every login.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelorn::utils {

inline constexpr std::chrono::seconds kDefaultCronFrequency{60};
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kDefaultMaxInflightBodyBytes = 4 * kDefaultMaxBodyBytes;
inline constexpr unsigned kDefaultMaxHandlers = 32;
inline constexpr unsigned kDefaultMaxSlowHandlers = kDefaultMaxHandlers / 4;
inline constexpr unsigned kDefaultMaxReadHandlers = kDefaultMaxHandlers / 4;
inline constexpr std::size_t kDefaultMaxConnections = 10000;
inline constexpr std::string_view kDefaultBindPort = "9443";
inline constexpr std::string_view kDefaultTlsCertFile = "./cert.pem";
inline constexpr std::string_view kDefaultTlsKeyFile = "./privkey.pem";

// The names of the settings that decide where and how the service listens, for the entries
// that tell an operator which one to check.
inline constexpr char kBindIpSetting[] = "BIND_IP";
inline constexpr char kBindPortSetting[] = "BIND_PORT";
inline constexpr char kBindDisableTlsSetting[] = "BIND_DISABLE_TLS";
inline constexpr char kTlsCertFileSetting[] = "TLS_CERT_FILE";
inline constexpr char kTlsKeyFileSetting[] = "TLS_KEY_FILE";
inline constexpr char kReconcileIntervalSetting[] = "RECONCILE_INTERVAL";

// The variable's value, "" when unset.
std::string Getenv(const char* name);
// True only for the exact value "true".
bool EnvSwitch(const char* name);

// BIND_IP (else GetOutboundIP, which may end the process) and BIND_PORT (else "9443") joined
// as "host:port" without any check.
std::string BindAddress();
// BIND_DISABLE_TLS.
bool BindDisableTls();
// TLS_CERT_FILE / TLS_KEY_FILE through GetFilePath; the defaults relative to the working
// directory, taken unchanged.
std::string TlsCertFilename();
std::string TlsKeyFilename();

// VCENTER_POLLING_SECONDS as a duration text; 60 s when unset, and 60 s after an ERROR on the
// fallback logger when it does not parse. A zero or negative value is returned as it is.
std::chrono::nanoseconds CronFrequency();
// MAX_BODY_BYTES; 16 MiB when unset, and 16 MiB after an ERROR on the fallback logger when it
// is not a positive integer.
std::uint64_t MaxBodyBytes();
// MAX_INFLIGHT_BODY_BYTES, the bytes all request bodies in flight may take together; when unset
// four times `max_body_bytes`, at least 64 MiB. Not a positive integer: ERROR, the default.
std::uint64_t MaxInflightBodyBytes(std::uint64_t max_body_bytes);
// MAX_HANDLERS, how many requests are handled at once (at most 4096); 32 when unset.
unsigned MaxHandlers();
// MAX_MODIFY_HANDLERS, how many of those may be modify events, which may wait on a vCenter;
// a quarter of `max_handlers` (at least 1) when unset, never more than `max_handlers`.
unsigned MaxModifyHandlers(unsigned max_handlers);
// MAX_READ_HANDLERS, how many of those may be reads, whose answers may stream for as long as a
// slow client takes; a quarter of `max_handlers` (at least 1) when unset, never more than
// `max_handlers`. A share of its own, beside the modify events'.
unsigned MaxReadHandlers(unsigned max_handlers);
// MAX_CONNECTIONS, the most connections open at once; 10000 when unset.
std::size_t MaxConnections();
// API_TOKEN; "" leaves the API open.
std::string ApiToken();
// RECONCILE_INTERVAL, the time between reconciliation sweeps; nullopt when unset (no sweeps).
// A text that is no duration, or one not above zero, is an error naming the setting.
Result<std::optional<std::chrono::nanoseconds>> ReconcileInterval();
// VCENTER_ALLOWED_HOSTS as written; "" allows no vCenter (but those of the credentials file).
std::string VcenterAllowedHosts();
// VCENTER_CREDENTIALS_FILE as written; "": no file, every vCenter logs in with VCENTER_*.
std::string VcenterCredentialsFile();
// DATABASE_URL: a PostgreSQL database (postgres://user:password@host:port/db?sslmode=...) that
// several instances share; "" (unset) keeps the SQLite file. Never log it as it is: it may hold
// a password.
std::string DatabaseUrl();
// DATABASE_READ_URL: where the read routes read from (a replica of DATABASE_URL's database);
// "" reads from DATABASE_URL's.
std::string DatabaseReadUrl();

inline constexpr std::chrono::seconds kDefaultSettleDelay{5};
// VCENTER_SETTLE_SECONDS: how long after a new create event the event job runs for it, as whole
// seconds ("5") or a duration text ("1500ms"); 0 leaves the events to the interval runs. 5 s
// when unset, and 5 s after an ERROR on the fallback logger when it is neither or negative.
std::chrono::nanoseconds SettleDelay();

}  // namespace pelorn::utils
