/*
 * Guards a handler with a bearer token. The configured token is hashed once, when the handler is
 * built; each request's credentials are cut from its Authorization field, hashed and compared with
 * that digest. A missing field, another scheme, empty credentials and a wrong token all end in the
 * same 401, and the wrapped handler does not run.
 */
#include "server/middleware/auth.h"

#include <array>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/ascii.h"

namespace pelorn::middleware {

namespace {

using Digest = std::array<unsigned char, 32>;

// Comparing digests of equal length keeps the comparison's time independent of where, and
// whether, the presented token's length differs from the configured one.
Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// The credentials of "Bearer <credentials>"; the scheme is case-insensitive (RFC 7235).
bool bearerCredentials(std::string_view header, std::string_view& credentials) {
  // Lower case, since only the header's side is folded; the space is part of the match, so
  // "Bearerabc" is refused.
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (AsciiLower(header[i]) != kScheme[i]) return false;
  }
  credentials = header.substr(kScheme.size());
  while (!credentials.empty() && (credentials.front() == ' ' || credentials.front() == '\t')) {
    credentials.remove_prefix(1);
  }
  while (!credentials.empty() && (credentials.back() == ' ' || credentials.back() == '\t')) {
    credentials.remove_suffix(1);
  }
  // "Bearer" followed by blanks alone counts as no credentials.
  return !credentials.empty();
}

}  // namespace

http::Handler RequireBearerToken(log::Logger& logger, const std::string& token,
                                 http::Handler next) {
  return [&logger, want = sha256(token), next = std::move(next)](http::ResponseWriter& w,
                                                                 const http::Request& r) {
    const auto& fields = r.msg.base();
    // A view into the request's own header, so it must not outlive this call.
    std::string_view credentials;
    bool ok = false;
    if (auto it = fields.find(boost::beast::http::field::authorization);
        it != fields.end() &&
        bearerCredentials(std::string_view(it->value().data(), it->value().size()), credentials)) {
      const Digest got = sha256(credentials);
      // Looks at all 32 bytes wherever the first difference lies, unlike memcmp or ==.
      ok = CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
    }
    if (!ok) {
      logger.Warn("rejected API request without valid token", "method", r.Method(), "path", r.path,
                  "remote", r.remote);
      // Tells the client which scheme to use; it is set before http::Error writes the answer.
      w.Header().set(boost::beast::http::field::www_authenticate, "Bearer");
      http::Error(w, "Unauthorized", 401);
      return;
    }
    next(w, r);
  };
}

}  // namespace pelorn::middleware
