// DATABASE_URL for a PostgreSQL database: postgres://user:password@host:port/database?sslmode=...
// (or postgresql://), checked before anything connects so that a mistake is named at start-up
// instead of surfacing as a connection failure. libpq parses the URL itself (percent-decoding,
// the query parameters it knows); this adds what a shared service database needs on top: a
// host, a database name, a numeric port, a known sslmode.
//
// The password never leaves this type in a printable form: Redacted() is the URL for log lines,
// and no error text of ParseDatabaseUrl, nor of the connection built on it, holds the password.
// Immutable once made; safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelorn::db::pg {

// What replaces the password in Redacted() and in error texts.
inline constexpr std::string_view kRedacted = "xxxxx";

class DatabaseUrl {
 public:
  // The URL as given: what libpq is handed, unchanged (sslmode and every other parameter
  // included). Never log it: use Redacted().
  const std::string& Raw() const { return raw_; }
  // The URL with the password, in the user part or as a "password" parameter, shown as xxxxx.
  const std::string& Redacted() const { return redacted_; }

  // As libpq decodes them; Port() is "" when the URL names none (libpq's default, 5432).
  const std::string& User() const { return user_; }
  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }
  const std::string& Database() const { return database_; }
  // "" when the URL sets none (libpq's default, "prefer").
  const std::string& SslMode() const { return sslmode_; }
  bool HasPassword() const { return !password_.empty(); }

  // `text` with every occurrence of the password (as written in the URL and decoded) replaced
  // by xxxxx: for messages that come from elsewhere (libpq, the server) and might echo it.
  std::string Scrub(std::string text) const;

 private:
  friend Result<DatabaseUrl> ParseDatabaseUrl(std::string_view url, std::string_view setting);
  std::string raw_;
  std::string redacted_;
  std::string user_;
  std::string password_;                        // decoded, the one libpq uses
  std::vector<std::string> passwords_written_;  // each as in the URL
  std::string host_;
  std::string port_;
  std::string database_;
  std::string sslmode_;
};

// Checks `url`, the value of `setting`. The error names the setting and what to change; it
// quotes at most the scheme, a host, port, database name or parameter, never the password.
Result<DatabaseUrl> ParseDatabaseUrl(std::string_view url,
                                     std::string_view setting = "DATABASE_URL");

}  // namespace pelorn::db::pg
