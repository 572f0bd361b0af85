// The request multiplexer: net/http's ServeMux matching without methods or hosts. Built before
// serving starts and only read afterwards, so requests use it concurrently without locking.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/http.h"

namespace pelorn::router {

// Lexical path cleaning, exactly as Go's path.Clean: doubled slashes, "." and ".." elements
// resolved; "" becomes ".".
std::string CleanPath(std::string_view path);

// The multiplexer's form: rooted, cleaned, a trailing slash kept ("" becomes "/").
std::string CleanRequestPath(std::string_view path);

// `path` with the characters that may not stand in a URL path percent-encoded, as Go's
// url.URL.EscapedPath for a path without a raw form.
std::string EscapePath(std::string_view path);

// Go's http.Redirect for a local target: `url` (an absolute path, a query allowed) is cleaned
// keeping its trailing slash; GET and HEAD get an HTML content type, GET a one-link body.
void Redirect(http::ResponseWriter& w, const http::Request& r, std::string_view url, unsigned code);

// The plain-text 404 answer "404 page not found".
void NotFound(http::ResponseWriter& w);

class ServeMux {
 public:
  // A pattern ending in "/" matches its path and every path below it; any other pattern only
  // its exact path. Registering a pattern twice replaces the handler.
  void Handle(std::string pattern, http::Handler handler);

  // Cleans the path (301 to the clean path, query kept, when cleaning changed it), redirects a
  // subtree's root without its slash to the slash form, then calls the handler of the longest
  // matching pattern (404 when none matches). The target "*" is answered 400.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;

  // The pattern whose handler ServeHTTP hands `r` to, as registered; empty when the mux answers
  // `r` itself (a redirect, 400, 404). Points into the mux.
  std::string_view Pattern(const http::Request& r) const;

 private:
  using entry = std::pair<std::string, http::Handler>;
  // What ServeHTTP does with a request: hand it to `route`, or answer it itself.
  struct decision {
    enum { kStar, kToSubtree, kToCleanPath, kNotFound, kRoute } what;
    const entry* route = nullptr;
    std::string path = {};  // the cleaned path
  };
  decision decide(const http::Request& r) const;
  const entry* match(const std::string& path, bool& exact) const;
  const entry* exactEntry(const std::string& path) const;

  std::vector<entry> exact_;
  std::vector<entry> subtrees_;  // longest first
};

}  // namespace pelorn::router
