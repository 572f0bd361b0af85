/*
 * Routes requests by path and builds redirects. Handle files a pattern as a subtree when it ends
 * in a slash and as an exact path otherwise. For a request, decide cleans the path, looks for a
 * route and picks one outcome; ServeHTTP acts on that outcome and Pattern reports the route in it,
 * so the two agree. Paths in another form than the cleaned one are redirected before a handler
 * sees them.
 */
#include "server/router/mux.h"

#include <algorithm>
#include <array>

#include "components/component.h"
#include "utils/path.h"

namespace pelorn::router {

namespace field = boost::beast::http;

// The request path is cleaned by the same rules as any other slash-separated path.
std::string CleanPath(std::string_view path) { return utils::CleanPath(path); }

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string np = CleanPath(p);
  // Cleaning drops a trailing slash, which tells a subtree from a page here, so it is put back:
  // "assets/" becomes "/assets/". The root already ends in one.
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127. A space becomes "%20", and
  // a "?" becomes "%3F" so that it does not start a query.
  for (unsigned char c : path) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

// The Location of a redirect to `path` with `raw_query`, as url.URL.String() writes it.
std::string localUrl(std::string_view path, std::string_view raw_query) {
  std::string url = EscapePath(path);
  if (!raw_query.empty()) {
    url.push_back('?');
    url += raw_query;
  }
  return url;
}

}  // namespace

void Redirect(http::ResponseWriter& w, const http::Request& r, std::string_view url,
              unsigned code) {
  std::string target(url);
  // Only a rooted target is cleaned; a relative one or a full URL goes out unchanged. The query is
  // set aside first, so "/a/../b?x=/../" keeps its "x=/../".
  if (!target.empty() && target.front() == '/') {
    std::string query;
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    const bool trailing = target.back() == '/';
    target = CleanPath(target);
    if (trailing && target.back() != '/') target.push_back('/');
    target += query;
  }
  auto& h = w.Header();
  // A caller that has set its own Content-Type gets neither the HTML type nor the short body.
  const bool had_type = h.find(field::field::content_type) != h.end();
  h.set(field::field::location, target);
  const std::string_view method = r.Method();
  if (!had_type && (method == "GET" || method == "HEAD")) {
    h.set(field::field::content_type, "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  // Only a GET gets the body: a POST's client does not show it, a HEAD's must not get one.
  if (!had_type && method == "GET") {
    w.Write("<a href=\"" + components::EscapeHtml(target) + "\">" +
            std::string(field::obsolete_reason(static_cast<field::status>(code))) + "</a>.\n\n");
  }
}

void NotFound(http::ResponseWriter& w) { http::Error(w, "404 page not found", 404); }

void ServeMux::Handle(std::string pattern, http::Handler handler) {
  // An empty pattern counts as exact; the check also keeps back() from being called on it.
  auto& list = (!pattern.empty() && pattern.back() == '/') ? subtrees_ : exact_;
  for (auto& [p, h] : list) {
    if (p == pattern) {
      // Registering a pattern again replaces its handler instead of adding a second entry.
      h = std::move(handler);
      return;
    }
  }
  list.emplace_back(std::move(pattern), std::move(handler));
  // Longest first, so the first prefix that match finds is the most specific. Sorting moves
  // entries, so a pointer from match must not be kept across a call to Handle.
  std::stable_sort(subtrees_.begin(), subtrees_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

const ServeMux::entry* ServeMux::exactEntry(const std::string& path) const {
  for (const auto& e : exact_) {
    if (e.first == path) return &e;
  }
  for (const auto& e : subtrees_) {
    if (e.first == path) return &e;
  }
  return nullptr;
}

const ServeMux::entry* ServeMux::match(const std::string& path, bool& exact) const {
  exact = true;
  // An equal pattern beats every prefix. With "/" and "/assets/" registered, "/assets/x" goes to
  // "/assets/" and "/other" to "/".
  if (const auto* e = exactEntry(path)) return e;
  exact = false;
  for (const auto& e : subtrees_) {
    if (path.starts_with(e.first)) return &e;
  }
  return nullptr;
}

ServeMux::decision ServeMux::decide(const http::Request& r) const {
  // "OPTIONS *" asks about the server, not a resource: no route answers it.
  if (r.msg.target() == "*") return {decision::kStar};
  std::string path = CleanRequestPath(r.path);
  bool exact = false;
  const entry* route = match(path, exact);
  // "/assets" names the subtree "/assets/" rather than a page of "/".
  if (!exact && path.back() != '/' && exactEntry(path + "/") != nullptr) {
    // Tested before the clean-path redirect, so that "//assets" reaches "/assets/" in one step
    // instead of two.
    return {decision::kToSubtree, nullptr, std::move(path)};
  }
  if (path != r.path) return {decision::kToCleanPath, nullptr, std::move(path)};
  if (route == nullptr) return {decision::kNotFound};
  return {decision::kRoute, route, std::move(path)};
}

// Empty for requests that end in a redirect or an error, because only kRoute carries a route. The
// view points into the registered pattern.
std::string_view ServeMux::Pattern(const http::Request& r) const {
  const decision d = decide(r);
  return d.route != nullptr ? std::string_view(d.route->first) : std::string_view();
}

void ServeMux::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  const decision d = decide(r);
  switch (d.what) {
    case decision::kStar:
      // Beast writes HTTP/1.1 as 11.
      if (r.msg.version() >= 11) w.Header().set(field::field::connection, "close");
      w.WriteHeader(400);
      return;
    case decision::kToSubtree:
      // decide leaves the path without its slash, so it is added here; the query is kept.
      Redirect(w, r, localUrl(d.path + "/", r.raw_query), 301);
      return;
    case decision::kToCleanPath:
      Redirect(w, r, localUrl(d.path, r.raw_query), 301);
      return;
    case decision::kNotFound:
      NotFound(w);
      return;
    case decision::kRoute:
      d.route->second(w, r);
      return;
  }
}

}  // namespace pelorn::router
