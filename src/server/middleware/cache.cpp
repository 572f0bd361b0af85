/*
 * Puts caching headers on the answers of a wrapped handler and spares the body when the client
 * already holds it. The cache policy is set before the handler runs; afterwards a complete 200
 * answer is tagged from its body, and the tag is checked against If-None-Match to decide on a 304.
 * The gzip middleware uses the same matching and 304 steps for its own tags.
 */
#include "server/middleware/cache.h"

#include <array>
#include <utility>

#include <openssl/evp.h>

#include "base/ascii.h"
#include "version/version.h"

namespace pelorn::middleware {

namespace beast_http = boost::beast::http;

std::string_view CacheControlFor(std::string_view version) {
  // One year of 365 days: what a release's versioned asset names can afford.
  return version == "dev" ? "no-cache" : "public, max-age=31536000";
}

std::string ContentTag(std::string_view body) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string tag = "\"";
  for (unsigned int i = 0; i < 8 && i < len; ++i) {
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 0xF]);
  }
  tag.push_back('"');
  return tag;
}

// Walks the list comma by comma: for W/"ab", "cd" and the etag "cd", the first item loses its W/
// and differs, the second matches.
bool NoneMatchNames(std::string_view if_none_match, std::string_view etag) {
  std::string_view rest = if_none_match;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view tag = TrimAsciiSpace(rest.substr(0, comma));
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    std::string_view mine = etag;
    if (mine.starts_with("W/")) mine.remove_prefix(2);
    // An empty item, as between two commas in a row, matches nothing.
    if (!tag.empty() && tag == mine) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

void AnswerNotModified(http::ResponseWriter& w) {
  http::Fields header = std::move(w.Header());
  for (auto f : {beast_http::field::content_type, beast_http::field::content_length,
                 beast_http::field::content_encoding, beast_http::field::accept_ranges}) {
    header.erase(f);
  }
  // A fresh writer drops the old body and status, which is why the header was moved out first.
  w = http::ResponseWriter();
  w.Header() = std::move(header);
  w.WriteHeader(304);
}

http::Handler CacheMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    w.Header().set(beast_http::field::cache_control, CacheControlFor(version::Value));
    next(w, r);
    if (w.Status() != 200 || w.Streaming()) return;
    auto& h = w.Header();
    // A handler that set its own tag keeps it, and its answer is passed on as it is.
    if (h.find(beast_http::field::etag) != h.end()) return;
    const std::string tag = ContentTag(w.Body());
    // Set before the comparison so that a 304 carries the tag too.
    h.set(beast_http::field::etag, tag);
    const auto inm = r.msg.find(beast_http::field::if_none_match);
    if (inm == r.msg.end() || !NoneMatchNames(inm->value(), tag)) return;
    if (r.Method() == "GET" || r.Method() == "HEAD") AnswerNotModified(w);
  };
}

}  // namespace pelorn::middleware
