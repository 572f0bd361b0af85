#include "db/pg/url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <vector>

#include <libpq-fe.h>

#include "base/c_handle.h"
#include "log/format.h"

namespace pelorn::db::pg {
namespace {

using namespace std::string_literals;

constexpr std::string_view kForm = "postgres://user:password@host:port/database?sslmode=require";

Error invalid(std::string_view setting, std::string_view what) {
  return Error(std::string(setting) + " " + std::string(what));
}

using Options = CHandle<PQconninfoOption, PQconninfoFree>;

// libpq's own parse of a URL: every keyword it knows with the value the URL gives (absent ones
// left out), or its error message.
Result<std::map<std::string, std::string>> parseWithLibpq(const std::string& url) {
  char* err = nullptr;
  Options opts(PQconninfoParse(url.c_str(), &err));
  if (!opts) {
    std::string msg = err != nullptr ? err : "out of memory";
    PQfreemem(err);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Error(msg);
  }
  std::map<std::string, std::string> values;
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) values[o->keyword] = o->val;
  }
  return values;
}

// Where the password stands in the URL, found the way libpq finds it: the user part ends at
// the first '@' before any '/', and the password is what follows its first ':'.
struct Span {
  std::size_t pos = std::string::npos;
  std::size_t len = 0;
};
Span userPassword(std::string_view url, std::size_t after_scheme) {
  const std::size_t end = url.find_first_of("@/", after_scheme);
  if (end == std::string_view::npos || url[end] != '@') return {};
  const std::size_t colon = url.find(':', after_scheme);
  if (colon == std::string_view::npos || colon > end) return {};
  return {colon + 1, end - colon - 1};
}

// The values of "password" query parameters, which libpq accepts too.
std::vector<Span> queryPasswords(std::string_view url, std::size_t from) {
  std::vector<Span> out;
  const std::size_t q = url.find('?', from);
  if (q == std::string_view::npos) return out;
  for (std::size_t pos = q + 1; pos <= url.size();) {
    std::size_t amp = url.find('&', pos);
    if (amp == std::string_view::npos) amp = url.size();
    const std::string_view param = url.substr(pos, amp - pos);
    if (param.starts_with("password=")) {
      out.push_back({pos + 9, param.size() - 9});
    }
    pos = amp + 1;
  }
  return out;
}

bool validPort(std::string_view p) {
  int n = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  return !p.empty() && ec == std::errc() && end == p.data() + p.size() && n >= 1 && n <= 65535;
}

}  // namespace

std::string DatabaseUrl::Scrub(std::string text) const {
  std::vector<std::string_view> secrets(passwords_written_.begin(), passwords_written_.end());
  secrets.push_back(password_);
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

Result<DatabaseUrl> ParseDatabaseUrl(std::string_view url, std::string_view setting) {
  if (url.empty()) {
    return invalid(setting, "is empty: set it to "s + std::string(kForm) +
                   ", or unset it to keep the SQLite file");
  }
  std::size_t after_scheme = 0;
  for (std::string_view scheme : {"postgres://", "postgresql://"}) {
    if (url.starts_with(scheme)) after_scheme = scheme.size();
  }
  if (after_scheme == 0) {
    const std::size_t sep = url.find("://");
    const std::string_view scheme = url.substr(0, sep);
    // Only a well-formed scheme is quoted: anything else might be part of a secret.
    const bool plain =
        sep != std::string_view::npos && !scheme.empty() &&
        std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (plain) {
      return invalid(setting, "must start with postgres:// or postgresql://, not " +
                     log::Quote(std::string(scheme) + "://"));
    }
    return invalid(setting, "must be a URL of the form "s + std::string(kForm));
  }

  DatabaseUrl out;
  out.raw_ = std::string(url);

  // The redacted form is the one libpq checks first: its messages quote what it could not
  // read, and from that text they cannot quote the password.
  const Span user_pw = userPassword(url, after_scheme);
  const std::size_t user_end = url.find_first_of("@/", after_scheme);
  const std::size_t host_start =
      user_end != std::string_view::npos && url[user_end] == '@' ? user_end + 1 : after_scheme;
  std::vector<Span> secrets = queryPasswords(url, host_start);
  if (user_pw.pos != std::string::npos) secrets.insert(secrets.begin(), user_pw);
  std::string redacted(url);
  for (auto it = secrets.rbegin(); it != secrets.rend(); ++it) {
    if (it->len == 0) continue;
    out.passwords_written_.emplace_back(url.substr(it->pos, it->len));
    redacted.replace(it->pos, it->len, kRedacted);
  }
  out.redacted_ = redacted;

  // An '@' that libpq does not take as the end of the user part (it takes the first one before
  // any '/') means a user name or password with a reserved character: whatever libpq made of
  // the rest would put a piece of the password in the host or the database name.
  const std::string_view rest = url.substr(host_start, url.find('?', host_start) - host_start);
  if (rest.find('@') != std::string_view::npos) {
    return invalid(setting, 
        "has a user name or password with a reserved character: percent-encode '@' as %40, "
        "'/' as %2F and ':' as %3A in them");
  }

  auto checked = parseWithLibpq(redacted);
  if (!checked) {
    return invalid(setting, "is not a valid PostgreSQL URL (" + checked.error().Text() + "): write it as " +
                   std::string(kForm));
  }
  auto values = parseWithLibpq(out.raw_);
  if (!values) {
    return invalid(setting, 
        "has a password that is not valid percent-encoding: write a reserved character as %XX "
        "(%40 for '@', %25 for '%')");
  }
  auto get = [&](const char* key) {
    const auto it = values->find(key);
    return it == values->end() ? std::string() : it->second;
  };
  out.user_ = get("user");
  out.password_ = get("password");
  out.host_ = get("host");
  if (out.host_.empty()) out.host_ = get("hostaddr");
  out.port_ = get("port");
  out.database_ = get("dbname");
  out.sslmode_ = get("sslmode");

  if (out.host_.empty()) {
    return invalid(setting, "names no host: write it as "s + std::string(kForm));
  }
  if (!out.port_.empty()) {
    std::string_view ports = out.port_;
    // One port per host of a multi-host URL ("h1:5432,h2:5433").
    for (std::size_t pos = 0; pos <= ports.size();) {
      std::size_t comma = ports.find(',', pos);
      if (comma == std::string_view::npos) comma = ports.size();
      const std::string_view p = ports.substr(pos, comma - pos);
      if (!p.empty() && !validPort(p)) {
        return invalid(setting, "has port " + log::Quote(p) + ": a port is a number from 1 to 65535");
      }
      pos = comma + 1;
    }
  }
  if (out.database_.empty()) {
    return invalid(setting, "names no database: add /database after the host and port, as in "s +
                   std::string(kForm));
  }
  static constexpr std::array<std::string_view, 6> kSslModes = {
      "disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
  if (!out.sslmode_.empty() &&
      std::find(kSslModes.begin(), kSslModes.end(), out.sslmode_) == kSslModes.end()) {
    return invalid(setting, "has sslmode " + log::Quote(out.sslmode_) +
                   ": use one of disable, allow, prefer, require, verify-ca, verify-full");
  }
  return out;
}

}  // namespace pelorn::db::pg
