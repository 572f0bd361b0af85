#include "server/middleware/gzip.h"

#include <charconv>
#include <limits>
#include <utility>

#include <zlib.h>

#include "base/ascii.h"
#include "server/middleware/cache.h"

namespace pelorn::middleware {

namespace beast_http = boost::beast::http;

namespace {

// The weight of one coding, from "name;q=0.5" parameters: 1 without a q, -1 when malformed.
double weight(std::string_view params) {
  double q = 1;
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view param = TrimAsciiSpace(params.substr(0, semi));
    if (param.size() >= 2 && AsciiLower(param[0]) == 'q' && param[1] == '=') {
      const std::string_view value = TrimAsciiSpace(param.substr(2));
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || q < 0 ||
          q > 1) {
        return -1;
      }
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return q;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  // A coding named outright wins over "*", whatever their order.
  double named = -1, any = -1;
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto semi = item.find(';');
    const std::string name = AsciiLower(TrimAsciiSpace(item.substr(0, semi)));
    const double q = semi == std::string_view::npos ? 1 : weight(item.substr(semi + 1));
    if (name == "gzip" || name == "x-gzip") {
      named = q;
    } else if (name == "*") {
      any = q;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (named >= 0) return named > 0;
  return any > 0;
}

bool Compressible(unsigned status, std::string_view content_type, std::size_t size) {
  if (status != 200 || size <= kGzipMinBytes) return false;
  const std::string type =
      AsciiLower(TrimAsciiSpace(content_type.substr(0, content_type.find(';'))));
  static constexpr std::string_view kTypes[] = {
      "text/html",       "text/css",         "application/javascript",
      "text/javascript", "application/json", "image/svg+xml"};
  for (std::string_view t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

Result<std::string> Gzip(std::string_view data) {
  if (data.size() > std::numeric_limits<uInt>::max()) return Error("gzip: body too large");
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return Error(std::string("gzip: ") + zError(rc));
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole stream, so one call finishes it.
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error(std::string("gzip: ") + (z.msg ? z.msg : zError(rc)));
  return out;
}

http::Handler GzipMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    next(w, r);
    if (w.Streaming()) return;
    auto& h = w.Header();
    if (h.find(beast_http::field::content_encoding) != h.end()) return;
    h.set(beast_http::field::vary, "Accept-Encoding");
    const auto accept = r.msg.find(beast_http::field::accept_encoding);
    if (accept == r.msg.end() || !AcceptsGzip(accept->value())) return;
    // The type a sniffed answer would get, as the server decides it just before sending.
    w.Finish();
    const auto type = h.find(beast_http::field::content_type);
    if (type == h.end() || !Compressible(w.Status(), type->value(), w.Body().size())) return;
    // The compressed variant is a representation of its own, with a tag of its own; a client
    // that holds it is told so before anything is compressed.
    std::string tag;
    if (const auto etag = h.find(beast_http::field::etag); etag != h.end()) {
      tag = std::string(etag->value());
      if (tag.size() >= 2 && tag.back() == '"') tag.insert(tag.size() - 1, "-gzip");
      const auto inm = r.msg.find(beast_http::field::if_none_match);
      if (inm != r.msg.end() && NoneMatchNames(inm->value(), tag) &&
          (r.Method() == "GET" || r.Method() == "HEAD")) {
        h.set(beast_http::field::etag, tag);
        return AnswerNotModified(w);
      }
    }
    auto packed = Gzip(w.Body());
    if (!packed) return;  // the identity is a correct answer too
    w.MutableBody() = std::move(*packed);
    h.set(beast_http::field::content_encoding, "gzip");
    h.erase(beast_http::field::content_length);
    h.erase(beast_http::field::accept_ranges);
    if (!tag.empty()) h.set(beast_http::field::etag, tag);
  };
}

}  // namespace pelorn::middleware
