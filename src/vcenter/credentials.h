// The logins of several vCenters, from the file VCENTER_CREDENTIALS_FILE names: which vCenter
// gets which user name, password and certificate check. Loaded once at start-up; read-only
// afterwards, so any thread may read it without a lock. The passwords never leave this object
// but to the SOAP login: no error text, log entry or page carries them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vcenter/address.h"

namespace pelorn::vcenter {

// One vCenter's login, as its entry in the file gives it.
struct HostLogin {
  AllowedHost host;  // the entry's key; `entry` holds the key as written
  std::string username;
  std::string password;
  std::string ca_file;           // a PEM bundle to verify this vCenter with; empty: the default
  std::optional<bool> insecure;  // unset: verify (with ca_file, or the default)
};

class Credentials {
 public:
  // No vCenter of its own: every login takes the VCENTER_* settings.
  Credentials() = default;

  // Reads the file at `path`: a JSON object whose keys are VCENTER_ALLOWED_HOSTS entries
  // ("host", "host:port", "http://host:port") and whose values are objects with the strings
  // "username" and "password" and optionally the string "ca_file" and the bool "insecure".
  // Refused unless the file's mode gives the group and others nothing and it belongs to the
  // effective user; refused too when it is not valid JSON, or an entry is malformed (the error
  // names the key and the member) or named twice. The error names the file and what to fix,
  // never a password.
  static Result<Credentials> Load(const std::string& path);

  // The login of the vCenter that `address` names, or nullptr. The pointer lives as long as the
  // Credentials.
  const HostLogin* For(const Address& address) const;
  // The keys, in the file's order, as allowed hosts (VCENTER_ALLOWED_HOSTS adds to them).
  std::vector<AllowedHost> Hosts() const;
  const std::vector<HostLogin>& Logins() const { return logins_; }

 private:
  std::vector<HostLogin> logins_;
};

}  // namespace pelorn::vcenter
