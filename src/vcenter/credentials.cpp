#include "vcenter/credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/json_text.h"
#include "base/posix_io.h"

namespace pelorn::vcenter {
namespace {

std::string unquoted(std::string_view literal) {
  std::string out;
  json::AppendUnquoted(out, literal);
  return out;
}

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The file may hold every vCenter's password: only its owner, the service's user, may read it.
Status checkAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error(std::string("cannot read it: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Error("it is not a regular file");
  if (st.st_uid != ::geteuid()) {
    return Error("it belongs to uid " + std::to_string(st.st_uid) +
                 ", not to the service's user (uid " + std::to_string(::geteuid()) +
                 "): chown it to that user");
  }
  if ((st.st_mode & 077) != 0) {
    return Error("its mode " + octal(st.st_mode) +
                 " lets the group or others in: chmod 600 it (0600 or stricter)");
  }
  return Ok();
}

// One entry's value. The errors name the member, never its value.
Status parseLogin(json::Reader& in, HostLogin& login) {
  if (in.Peek() != json::Kind::kObject) {
    return Error("its value is a " + std::string(json::KindName(in.Peek())) +
                 ", want an object with \"username\" and \"password\"");
  }
  in.EnterObject();
  bool has_user = false, has_pass = false;
  std::string_view literal;
  while (in.NextKey(literal)) {
    const std::string member = unquoted(literal);
    const json::Kind kind = in.Peek();
    std::string* text = nullptr;
    if (member == "username") {
      text = &login.username;
      has_user = true;
    } else if (member == "password") {
      text = &login.password;
      has_pass = true;
    } else if (member == "ca_file") {
      text = &login.ca_file;
    } else if (member == "insecure") {
      if (kind != json::Kind::kBool) return Error("\"insecure\" must be true or false");
      login.insecure = in.Literal() == "true";
      continue;
    } else {
      return Error("unknown member \"" + member +
                   "\" (known: username, password, ca_file, insecure)");
    }
    if (kind != json::Kind::kString) return Error("\"" + member + "\" must be a string");
    *text = unquoted(in.Literal());
  }
  if (!has_user || login.username.empty()) return Error("\"username\" is missing or empty");
  if (!has_pass) return Error("\"password\" is missing");
  if (!login.ca_file.empty() && ::access(login.ca_file.c_str(), R_OK) != 0) {
    return Error("its \"ca_file\" " + login.ca_file + " cannot be read: " + std::strerror(errno));
  }
  return Ok();
}

}  // namespace

Result<Credentials> Credentials::Load(const std::string& path) {
  const auto refused = [&](const std::string& why) {
    return Error("credentials file " + path + " refused: " + why);
  };
  if (auto st = checkAccess(path); !st) return refused(st.error().Text());
  auto text = ReadFile(path);
  if (!text) {
    return refused("cannot " + std::string(text.error().op) +
                   " it: " + std::strerror(text.error().err));
  }
  // The validator's error quotes the offending character, which may be one of a password's.
  if (!json::Validate(*text)) {
    return refused("it is not valid JSON: fix its syntax (python3 -m json.tool shows where)");
  }
  json::Reader in(*text);
  if (in.Peek() != json::Kind::kObject) {
    return refused("it holds a " + std::string(json::KindName(in.Peek())) +
                   ", want an object of \"host[:port]\": {\"username\", \"password\"} entries");
  }
  Credentials out;
  in.EnterObject();
  std::string_view literal;
  while (in.NextKey(literal)) {
    const std::string key = unquoted(literal);
    const auto hosts = ParseAllowedHosts(key);
    if (hosts.size() != 1 || key.find(',') != std::string::npos) {
      return refused("entry \"" + key +
                     "\": the key is not one [http://]host[:port] entry as in "
                     "VCENTER_ALLOWED_HOSTS");
    }
    HostLogin login;
    login.host = hosts.front();
    if (auto st = parseLogin(in, login); !st) {
      return refused("entry \"" + key + "\": " + st.error().Text());
    }
    for (const HostLogin& seen : out.logins_) {
      if (seen.host.scheme == login.host.scheme && seen.host.host == login.host.host &&
          seen.host.port == login.host.port) {
        return refused("entry \"" + key + "\" names the same vCenter as \"" + seen.host.entry +
                       "\": keep one");
      }
    }
    out.logins_.push_back(std::move(login));
  }
  return out;
}

const HostLogin* Credentials::For(const Address& address) const {
  const std::vector<AllowedHost> hosts = Hosts();
  const AllowedHost* found = FindAllowed(address, hosts);
  return found ? &logins_[static_cast<std::size_t>(found - hosts.data())] : nullptr;
}

std::vector<AllowedHost> Credentials::Hosts() const {
  std::vector<AllowedHost> out;
  out.reserve(logins_.size());
  for (const HostLogin& login : logins_) out.push_back(login.host);
  return out;
}

}  // namespace pelorn::vcenter
