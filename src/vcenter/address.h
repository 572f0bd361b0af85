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
  std::string host;  // lower case, IPv6 without brackets
  uint16_t port = 0;
};

// Comma-separated "host" or "host:port" entries ("[v6]:port" for IPv6 with a port); blanks
// around entries are ignored, entries that are not host[:port] are skipped.
std::vector<AllowedHost> ParseAllowedHosts(std::string_view setting);

// True when `address` names one of `allowed`; host names compare without letter case, a
// portless entry stands for port 443 under https and 80 under http.
bool IsAllowed(const Address& address, const std::vector<AllowedHost>& allowed);

}  // namespace pelorn::vcenter
