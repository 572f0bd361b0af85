/*
 * Wraps a handler so that it runs only for requests whose Authorization header carries the
 * configured token. The header is split into scheme and credentials, Basic credentials are decoded
 * down to the password, and what is left is compared with the token by SHA-256 digest. The
 * wrappers differ in the schemes they take and in how they refuse: pages get HTML with a Basic
 * challenge, the others a plain 401 with a Bearer one. Each returned handler owns its copy of the
 * token or digest but only refers to the logger.
 */
#include "server/middleware/auth.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

bool tokenMatches(std::string_view presented, const Digest& want) {
  const Digest got = sha256(presented);
  // CRYPTO_memcmp goes through all 32 bytes even after a difference, so its time does not show how
  // much of the digest agrees.
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The credentials of "<scheme> <credentials>"; `scheme` is lower case with its trailing space,
// the header's is case-insensitive (RFC 7235).
bool schemeCredentials(std::string_view header, std::string_view scheme,
                       std::string_view& credentials) {
  if (header.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (AsciiLower(header[i]) != scheme[i]) return false;
  }
  credentials = header.substr(scheme.size());
  while (!credentials.empty() && (credentials.front() == ' ' || credentials.front() == '\t')) {
    credentials.remove_prefix(1);
  }
  while (!credentials.empty() && (credentials.back() == ' ' || credentials.back() == '\t')) {
    credentials.remove_suffix(1);
  }
  // A scheme with only blanks after it counts as no credentials, though `credentials` has been
  // overwritten by then.
  return !credentials.empty();
}

bool bearerCredentials(std::string_view header, std::string_view& credentials) {
  return schemeCredentials(header, "bearer ", credentials);
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with its padding (RFC 4648 section 4), as browsers send Basic credentials;
// nullopt for anything else.
std::optional<std::string> unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  // At most two "=" count as padding; a third stays in the range of the loop below and is refused
  // there, since base64Value gives -1 for it.
  std::size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits, and a byte leaves as soon as 8 are waiting: "YTpi" is 24, 19, 41,
  // 34 and gives "a:b"; "YQ==" gives "a" with 4 zero bits over. Bits already written drop off the
  // top of `acc`.
  for (std::size_t i = 0; i < in.size() - pad; ++i) {
    const int v = base64Value(in[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits that the padding leaves over must be zero, or the text is not canonical.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

void writeUnauthorizedPage(http::ResponseWriter& w) {
  w.Header().set(boost::beast::http::field::www_authenticate,
                 "Basic realm=\"Pelorn\", charset=\"UTF-8\"");
  w.Header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
  // Keeps browsers and proxies from storing the refusal and showing it again in place of the page
  // after a sign-in.
  w.Header().set(boost::beast::http::field::cache_control, "no-store");
  w.WriteHeader(401);
  w.Write(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
      "<title>Sign-in needed \xC2\xB7 Pelorn</title></head><body><h1>Sign-in needed</h1>"
      "<p>These pages need the service's API token: sign in with any user name and the token "
      "as the password.</p><p><a href=\"/\">Status page</a></p></body></html>");
}

void refuseApiRequest(log::Logger& logger, http::ResponseWriter& w, const http::Request& r) {
  logger.Warn("rejected API request without valid token", "method", r.Method(), "path", r.path,
              "remote", r.remote);
  // A Bearer challenge, unlike the Basic one of the pages, does not make a browser open its
  // sign-in prompt.
  w.Header().set(boost::beast::http::field::www_authenticate, "Bearer");
  http::Error(w, "Unauthorized", 401);
}

}  // namespace

bool PageCredentialsMatch(std::string_view header, const std::string& token) {
  const Digest want = sha256(token);
  std::string_view credentials;
  // Bearer credentials settle the answer; Basic is tried only when the scheme is not Bearer or
  // nothing follows it.
  if (bearerCredentials(header, credentials)) return tokenMatches(credentials, want);
  if (!schemeCredentials(header, "basic ", credentials)) return false;
  const auto decoded = unbase64(credentials);
  if (!decoded) return false;
  // The first colon ends the user name: "a:b:c" has the password "b:c", so a token may itself
  // contain colons.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  return tokenMatches(std::string_view(*decoded).substr(colon + 1), want);
}

namespace {

bool pageCredentialsIn(const http::Request& r, const std::string& token) {
  const auto& fields = r.msg.base();
  const auto it = fields.find(boost::beast::http::field::authorization);
  return it != fields.end() &&
         PageCredentialsMatch(std::string_view(it->value().data(), it->value().size()), token);
}

}  // namespace

http::Handler RequirePageToken(log::Logger& logger, const std::string& token, http::Handler next) {
  return [&logger, token, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    if (!pageCredentialsIn(r, token)) {
      logger.Warn("rejected page request without valid token", "method", r.Method(), "path", r.path,
                  "remote", r.remote);
      writeUnauthorizedPage(w);
      return;
    }
    next(w, r);
  };
}

http::Handler RequireBearerToken(log::Logger& logger, const std::string& token,
                                 http::Handler next) {
  // The token is hashed once, when the handler is built, so each request hashes only what it
  // presents and the handler keeps no token text.
  return [&logger, want = sha256(token), next = std::move(next)](http::ResponseWriter& w,
                                                                 const http::Request& r) {
    const auto& fields = r.msg.base();
    std::string_view credentials;
    bool ok = false;
    if (auto it = fields.find(boost::beast::http::field::authorization);
        it != fields.end() &&
        bearerCredentials(std::string_view(it->value().data(), it->value().size()), credentials)) {
      ok = tokenMatches(credentials, want);
    }
    if (!ok) return refuseApiRequest(logger, w, r);
    next(w, r);
  };
}

// Takes the token in either form, as a page does, so Basic credentials a browser holds from a page
// sign-in pass too, but refuses like the API, without the HTML page or the prompt.
http::Handler RequireReadToken(log::Logger& logger, const std::string& token, http::Handler next) {
  return [&logger, token, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    if (!pageCredentialsIn(r, token)) return refuseApiRequest(logger, w, r);
    next(w, r);
  };
}

}  // namespace pelorn::middleware
