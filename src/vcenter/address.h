// The vCenter address as an event names it, completed the way vSphere clients complete it, and
// the check against the vCenters this service may send its credentials to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelorn::vcenter {

struct Address {
  std::string url;     // the completed URL, without user information: "https://vc.example/sdk"
  std::string scheme;  // lower case, e.g. "https"
  std::string host;    // lower case, IPv6 without brackets
  uint16_t port = 0;   // explicit, or the scheme's default
};

// "https://" is put in front unless the text starts with word characters and "://", one
// trailing "/" goes, an empty path becomes "/sdk" and any user information is dropped.
// nullopt for an empty text; an error (the URL parser's message) when it is no URL.
Result<std::optional<Address>> CompleteAddress(std::string_view vUrl);

// One VCENTER_ALLOWED_HOSTS entry; port 0 stands for the scheme's default.
struct AllowedHost {
  std::string scheme = "https";  // "http" only for an entry written with "http://"
  std::string host;              // lower case, IPv6 without brackets
  uint16_t port = 0;
  std::string entry;  // as written, for the start-up warning about plain http
};

// Comma-separated "host" or "host:port" entries ("[v6]:port" for IPv6 with a port), each
// optionally after "https://" (the same as none) or "http://" (plain http, port 80 unless
// given); blanks around entries are ignored, entries that are not [scheme://]host[:port][/]
// are skipped.
std::vector<AllowedHost> ParseAllowedHosts(std::string_view setting);

// The /sdk address of an allowed entry, as Login takes it: "https://vc01/sdk",
// "http://[::1]:8080/sdk".
std::string SdkUrl(const AllowedHost& host);

// The entry's port, or its scheme's default (443 for https, 80 for http) when it names none.
uint16_t EffectivePort(const AllowedHost& host);

// True when `address` names the host and port of `host`, whatever the schemes: one port serves
// one vCenter. A portless entry stands for its scheme's default port.
bool NamesHost(const Address& address, const AllowedHost& host);

// The entry of `allowed` that `address` names with its scheme, or nullptr: the login carries
// the password, so plain http goes only where an entry says "http://". Host names compare
// without letter case; a portless entry stands for 443 (https) or 80 (http). The pointer is into
// `allowed`.
const AllowedHost* FindAllowed(const Address& address, const std::vector<AllowedHost>& allowed);
// FindAllowed(...) != nullptr.
bool IsAllowed(const Address& address, const std::vector<AllowedHost>& allowed);

// The entry's "host" or "host:port" ("[v6]:port"), without scheme: how the service names an
// allowed vCenter to the monitor and on the status page.
std::string HostText(const AllowedHost& host);

}  // namespace pelorn::vcenter
