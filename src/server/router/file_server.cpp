/*
 * Answers requests for files and directories held in a dist::FileTree. The handler roots the
 * request path, and serveFile maps it to a tree entry or redirects to the form with the right
 * trailing slash. A directory gives its index.html or else a listing, and a file goes to
 * serveContent, which checks the conditional headers first, then settles the content type, and
 * only then reads the Range header. Headers already on the writer matter: a Content-Type set
 * earlier is kept, and a Content-Encoding suppresses the length. No state is kept between
 * requests.
 */
#include "server/router/file_server.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "components/component.h"
#include "server/middleware/cache.h"
#include "server/router/mux.h"

namespace pelorn::router {

namespace beast_http = boost::beast::http;

namespace {

constexpr std::string_view kIndexPage = "/index.html";

// A slice of the body, kept as a first offset and a count. parseRange keeps start + length within
// the body size, so the slices can be cut from the file without further checks.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  // The header's last position is inclusive, hence the - 1: start 90 and length 10 of 100 bytes
  // give "bytes 90-99/100".
  std::string ContentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// kNone also covers a request without a Range. The other two both end in a 416, but kNoOverlap
// adds the body size to the answer and is forgiven for an empty file.
enum class RangeError { kNone, kInvalid, kNoOverlap };

// An absent field and an empty one both come back as an empty view. The view points into the
// request's message, so it must not outlive the request.
std::string_view header(const http::Request& r, beast_http::field f) {
  auto it = r.msg.base().find(f);
  if (it == r.msg.base().end()) return {};
  return {it->value().data(), it->value().size()};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal as strconv.ParseInt reads it: an optional sign, at least one digit, no overflow.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters, so "12x" is no number, and ec reports a value that
  // does not fit in 64 bits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes=a-b, -suffix, a-" against a body of `size` bytes. Ranges starting past the end are
// dropped; when nothing is left the request cannot be satisfied.
RangeError parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  // kNone with an empty `out` means the whole file to the caller.
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kUnit = "bytes=";
  if (!s.starts_with(kUnit)) return RangeError::kInvalid;
  s.remove_prefix(kUnit.size());
  bool no_overlap = false;
  while (true) {
    const auto comma = s.find(',');
    const std::string_view ra = trim(s.substr(0, comma));
    // Empty elements are skipped, so "bytes=0-1,,5-6" gives two ranges.
    if (!ra.empty()) {
      const auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      const std::string_view start = trim(ra.substr(0, dash));
      const std::string_view end = trim(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        if (end.empty() || end.front() == '-') return RangeError::kInvalid;
        auto n = parseInt(end);
        if (!n || *n < 0) return RangeError::kInvalid;
        if (*n == 0) {
          // The last zero bytes select nothing at all.
          no_overlap = true;
        } else {
          // A suffix longer than the body is cut to it: with 100 bytes, "-30" starts at 70, while
          // "-500" starts at 0 and covers all 100.
          const std::int64_t len = std::min(*n, size);
          r.start = size - len;
          r.length = len;
          out.push_back(r);
        }
      } else {
        auto first = parseInt(start);
        if (!first || *first < 0) return RangeError::kInvalid;
        if (*first >= size) {
          no_overlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = parseInt(end);
            if (!last || r.start > *last) return RangeError::kInvalid;
            // The last position is inclusive and is capped at the final byte: "90-200" of 100
            // bytes gives min(200, 99) - 90 + 1 = 10 bytes.
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // One range that can be served is enough: of "0-9,500-" against 100 bytes the first is kept and
  // the second is dropped without an error.
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// Error answers of the file server must not claim the caching or encoding of the file they
// replace.
void serveError(http::ResponseWriter& w, std::string_view text, unsigned status) {
  auto& h = w.Header();
  h.erase(beast_http::field::cache_control);
  h.erase(beast_http::field::content_encoding);
  h.erase(beast_http::field::etag);
  h.erase(beast_http::field::last_modified);
  http::Error(w, text, status);
}

// A redirect relative to the request's own path, keeping the query; no body.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string new_path) {
  // The query has to be carried over by hand, because a relative Location replaces the query of
  // the request.
  if (!r.raw_query.empty()) new_path += "?" + r.raw_query;
  w.Header().set(beast_http::field::location, new_path);
  w.WriteHeader(301);
}

// Compares whole list elements after trimming, so "*" is found in "a, *" but not inside a longer
// element.
bool listHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (trim(list.substr(0, comma)) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The conditional headers, for a resource that has neither an entity tag nor a modification
// time: only "*" can match. Returns true when the answer has been written.
bool checkPreconditions(http::ResponseWriter& w, const http::Request& r) {
  // If-Match comes first and a failure ends the request, so If-None-Match is then not looked at.
  // An absent field or a "*" passes; a list of tags without "*" gives 412.
  if (auto im = header(r, beast_http::field::if_match); !im.empty() && !listHas(im, "*")) {
    w.WriteHeader(412);
    return true;
  }
  if (auto inm = header(r, beast_http::field::if_none_match); !inm.empty() && listHas(inm, "*")) {
    // A match means "you already have it" to a reader, hence the 304, but a failed condition to
    // other methods, hence the 412.
    const std::string_view m = r.Method();
    if (m == "GET" || m == "HEAD") {
      middleware::AnswerNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return true;
  }
  return false;
}

// Thirty random bytes become 60 hex digits, which stays under the 70 characters a multipart
// boundary may have. Randomness keeps the boundary from turning up in the file's own bytes.
std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) {
    const unsigned v = rd() & 0xFF;
    b.push_back(kHex[v >> 4]);
    b.push_back(kHex[v & 0xF]);
  }
  return b;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Writes the whole file with 200, one range with 206 as a bare slice, or several with 206 as a
// multipart body.
void serveContent(http::ResponseWriter& w, const http::Request& r, const dist::File& file) {
  if (checkPreconditions(w, r)) return;

  std::string_view range = header(r, beast_http::field::range);
  // Without validators an If-Range can never match, so the whole file is sent.
  if (!range.empty() && !header(r, beast_http::field::if_range).empty()) range = {};

  auto& h = w.Header();
  std::string ctype;
  if (auto it = h.find(beast_http::field::content_type); it != h.end()) {
    ctype = std::string(it->value());
  } else {
    // The file's recorded type wins, then its extension, and the bytes are inspected only when
    // both are empty. The result stays in ctype because each part of a multipart answer repeats it
    // after the header itself has been replaced.
    ctype = std::string(!file.media_type.empty() ? file.media_type
                                                 : TypeByExtension(baseName(file.path)));
    if (ctype.empty()) ctype = std::string(http::DetectContentType(file.data));
    h.set(beast_http::field::content_type, ctype);
  }

  const auto size = static_cast<std::int64_t>(file.data.size());
  std::vector<ByteRange> ranges;
  switch (parseRange(range, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      if (size == 0) {
        // Clients that put a Range on every request still get an empty file.
        ranges.clear();
        break;
      }
      h.set(beast_http::field::content_range, "bytes */" + std::to_string(size));
      serveError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::kInvalid:
      serveError(w, "invalid range", 416);
      return;
  }
  // Overlapping ranges count each time: "0-99,0-0" of 100 bytes adds up to 101, so the ranges are
  // dropped and the whole file goes out with 200.
  std::int64_t total = 0;
  for (const auto& ra : ranges) total += ra.length;
  // Asking for more than the whole file in pieces is an attack or a confused client.
  if (total > size) ranges.clear();

  unsigned status = 200;
  // `send` is only a view, of the file's data or of `body`, so `body` has to live until the final
  // Write.
  std::string body;
  std::string_view send = file.data;
  if (ranges.size() == 1) {
    status = 206;
    h.set(beast_http::field::content_range, ranges[0].ContentRange(size));
    send = file.data.substr(ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    status = 206;
    const std::string boundary = randomBoundary();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a boundary belongs to the delimiter and not to the part's data, so
      // the first boundary goes without it.
      body += i == 0 ? "--" : "\r\n--";
      body += boundary;
      body += "\r\nContent-Range: " + ranges[i].ContentRange(size) + "\r\nContent-Type: " + ctype +
              "\r\n\r\n";
      body += file.data.substr(ranges[i].start, ranges[i].length);
    }
    body += "\r\n--" + boundary + "--\r\n";
    h.set(beast_http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    send = body;
  }

  h.set(beast_http::field::accept_ranges, "bytes");
  // The count is that of the bytes in `send`, which need not be the length of an encoded body, so
  // it is left out when an encoding is already set.
  if (h.find(beast_http::field::content_encoding) == h.end()) {
    h.set(beast_http::field::content_length, std::to_string(send.size()));
  }
  w.WriteHeader(status);
  // Also for HEAD: the server sends the length of the body it then leaves out.
  w.Write(send);
}

// Go's url.URL{Path: name}.String(): a first element with a colon would read as a scheme.
std::string entryHref(std::string_view name) {
  std::string href = EscapePath(name);
  const auto colon = name.find(':');
  if (colon != std::string_view::npos &&
      name.substr(0, colon).find('/') == std::string_view::npos) {
    // The prefix keeps the link relative: an entry "a:b" becomes "./a:b" instead of a URL with the
    // scheme "a".
    href = "./" + href;
  }
  return href;
}

// Directories are listed with a trailing slash, so their links lead straight to the form serveFile
// answers without a redirect. The name is escaped twice over, as a path in the link and as HTML in
// the text.
void dirList(http::ResponseWriter& w, const std::vector<dist::DirEntry>& entries) {
  std::string page = "<pre>\n";
  for (const auto& e : entries) {
    const std::string name = e.is_dir ? e.name + "/" : e.name;
    page += "<a href=\"" + entryHref(name) + "\">" + components::EscapeHtml(name) + "</a>\n";
  }
  page += "</pre>\n";
  w.Header().set(beast_http::field::content_type, "text/html; charset=utf-8");
  w.Write(page);
}

// Expects `url` to begin with a slash, which FileServer sees to; url.back() depends on it.
void serveFile(http::ResponseWriter& w, const http::Request& r, const dist::FileTree& tree,
               const std::string& url) {
  // An index page has one address, that of its directory: "/docs/index.html" is sent to "./",
  // which a client resolves to "/docs/". This is decided before the tree is looked at.
  if (url.ends_with(kIndexPage)) {
    localRedirect(w, r, "./");
    return;
  }
  const std::string name = CleanPath(url);
  // Tree paths have no leading slash, and the root is ".".
  const std::string tree_path = name == "/" ? "." : name.substr(1);

  const dist::File* file = tree.Find(tree_path);
  const bool is_dir = file == nullptr && tree.IsDir(tree_path);
  if (file == nullptr && !is_dir) {
    serveError(w, "404 page not found", 404);
    return;
  }

  // Without the slash a browser would resolve the relative links of the page or listing against
  // the parent directory.
  if (is_dir && url.back() != '/') {
    localRedirect(w, r, std::string(baseName(url)) + "/");
    return;
  }
  if (!is_dir && url.back() == '/') {
    // Seen from "/a.txt/", the target "../a.txt" resolves to "/a.txt".
    localRedirect(w, r, "../" + std::string(baseName(CleanPath(url))));
    return;
  }

  if (is_dir) {
    const std::string index = (tree_path == "." ? std::string() : tree_path + "/") + "index.html";
    if (const dist::File* page = tree.Find(index)) {
      serveContent(w, r, *page);
      return;
    }
    // The result is dereferenced unchecked, which rests on IsDir having held for the same path
    // above.
    dirList(w, *tree.ReadDir(tree_path));
    return;
  }
  serveContent(w, r, *file);
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Only the part from the last dot counts, so "app.min.JS" is looked up as ".js".
  const std::string ext = AsciiLower(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

http::Handler FileServer(const dist::FileTree& tree) {
  return [&tree](http::ResponseWriter& w, const http::Request& r) {
    std::string url = r.path;
    // An empty path becomes "/", so serveFile gets a rooted, non-empty string.
    if (url.empty() || url.front() != '/') url.insert(url.begin(), '/');
    serveFile(w, r, tree, url);
  };
}

}  // namespace pelorn::router
