/*
 * Tests the wrappers around the HTTP handlers: caching, compression, logging and three token
 * checks. Each wrapper takes the next handler and is itself called like one, so a test wraps a
 * small lambda, passes a request through Serve and inspects the answer. What a wrapper does before
 * the next handler is seen inside the lambda; what it does afterwards is seen in the answer or the
 * captured log. Order matters where two are stacked: compression goes outside caching, because it
 * rewrites the tag that caching computed.
 */
#include "server/middleware/logging.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "server/middleware/auth.h"
#include "server/middleware/cache.h"
#include "server/middleware/gzip.h"
#include "support/exchange.h"
#include "support/log_capture.h"

namespace pelorn::middleware {
namespace {

using pelorn::testing::LogCapture;
using pelorn::testing::Serve;

// Only the exact text dev turns long caching off; the other versions tried here, Dev and the empty
// one included, get one year: 365 * 86400 = 31536000 seconds.
TEST(CacheMiddleware, HeaderByVersion) {
  EXPECT_EQ(CacheControlFor("dev"), "no-cache");
  EXPECT_EQ(CacheControlFor("0.0.1"), "public, max-age=31536000");
  EXPECT_EQ(CacheControlFor("Dev"), "public, max-age=31536000");
  EXPECT_EQ(CacheControlFor(""), "public, max-age=31536000");
}

TEST(CacheMiddleware, SetBeforeTheNextHandlerRuns) {
  std::string seen;
  auto h = CacheMiddleware([&](http::ResponseWriter& w, const http::Request&) {
    // Read inside the next handler, so the test fails if the header is added only after it
    // returns.
    seen = std::string(w.Header()["Cache-Control"]);
    w.WriteHeader(301);
  });
  auto a = Serve(h, "POST", "/x");
  EXPECT_EQ(seen, "no-cache");  // this build's version text is "dev"
  EXPECT_EQ(a.status, 301u);
  EXPECT_EQ(a.Get("Cache-Control"), "no-cache");
}

// The gzip stream's content, or "<bad gzip>".
std::string gunzip(const std::string& data) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it accept the gzip format only, so a raw or
  // zlib-wrapped body comes out as bad.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<bad gzip>";
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // The buffer is used again in each pass, and only the part that inflate filled is appended. A
  // cut-off stream ends the loop too: with no input left to work on, inflate returns Z_BUF_ERROR
  // and not Z_STREAM_END.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // Input left over after the stream's end counts as bad too, so bytes appended to a compressed
  // body are noticed.
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<bad gzip>";
}

TEST(CacheMiddleware, ContentTagAndNotModified) {
  const std::string css(3000, 'a');
  auto h = CacheMiddleware([&](http::ResponseWriter& w, const http::Request&) {
    w.Header().set("Content-Type", "text/css");
    w.Write(css);
  });
  const std::string tag = ContentTag(css);
  ASSERT_EQ(tag.size(), 18u);
  EXPECT_NE(tag, ContentTag(css + "b"));
  auto a = Serve(h, "GET", "/a.css");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.Get("ETag"), tag);
  // Besides the plain tag, a weak one, a list that holds the tag and * must match, since
  // If-None-Match uses weak comparison.
  for (const std::string& inm : {tag, "W/" + tag, "\"x\", " + tag, std::string("*")}) {
    SCOPED_TRACE(inm);
    for (const char* method : {"GET", "HEAD"}) {
      a = Serve(h, method, "/a.css", {{"If-None-Match", inm}});
      EXPECT_EQ(a.status, 304u);
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.Get("ETag"), tag);
      EXPECT_EQ(a.Get("Cache-Control"), "no-cache");
      EXPECT_FALSE(a.Has("Content-Type"));
    }
  }
  // substr(0, 17) keeps the opening quote and all 16 characters, so the second value is the real
  // tag with one more 0 before the closing quote: a longer tag with the right beginning must not
  // match.
  for (const std::string& inm : {std::string("\"x\""), tag.substr(0, 17) + "0\"", std::string()}) {
    EXPECT_EQ(Serve(h, "GET", "/a.css", {{"If-None-Match", inm}}).status, 200u) << inm;
  }
}

TEST(GzipMiddleware, AcceptEncodingValues) {
  // The weight decides, not the mere mention: q=0.001 still allows gzip and q=0.000 forbids it. An
  // entry for gzip goes before *, in either order of the two. A weight that is empty, above 1 or
  // not a number makes the entry useless, while an unknown parameter such as level=1 is ignored.
  // gzipx shows that the name is compared whole.
  const struct {
    const char* value;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"gzip;q=0.001", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip ; q=0 , *", false},  // named outright: the "*" does not bring it back
      {"*", true},
      {"*;q=0", false},
      {"*;q=0, gzip", true},
      {"deflate, br", false},
      {"identity", false},
      {"gzipx", false},
      {"gzip;q=", false},
      {"gzip;q=2", false},
      {"gzip;q=abc", false},
      {"gzip;level=1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.gzip) << c.value;
}

TEST(GzipMiddleware, WhichAnswersAreCompressed) {
  // The opening lets the writer recognise HTML in the case that sets no type. The text has 18 +
  // 4000 characters, so substr can give the cases of 4000 their full size.
  const std::string big = "<!DOCTYPE html><p>" + std::string(4000, 'x');
  // Compression needs several things at once: status 200, a type that is worth it, more than
  // kGzipMinBytes bytes, a body that is not streamed and no encoding set by the handler. A body of
  // exactly the floor stays as it is; one byte more is compressed. text/plain is not among the
  // types, and IMAGE/SVG+XML shows that case does not matter.
  const struct {
    const char* what;
    unsigned status;
    const char* type;  // nullptr: sniffed by the writer
    std::size_t size;
    bool streamed;
    const char* encoding;  // a Content-Encoding the handler set
    bool compressed;
  } cases[] = {
      {"html", 200, "text/html; charset=utf-8", 4000, false, nullptr, true},
      {"sniffed html", 200, nullptr, 4000, false, nullptr, true},
      {"css", 200, "text/css; charset=utf-8", 4000, false, nullptr, true},
      {"js", 200, "text/javascript; charset=utf-8", 4000, false, nullptr, true},
      {"application js", 200, "application/javascript", 4000, false, nullptr, true},
      {"json", 200, "application/json", 4000, false, nullptr, true},
      {"svg", 200, "IMAGE/SVG+XML", 4000, false, nullptr, true},
      {"just above the floor", 200, "text/css", kGzipMinBytes + 1, false, nullptr, true},
      {"at the floor", 200, "text/css", kGzipMinBytes, false, nullptr, false},
      {"png", 200, "image/png", 4000, false, nullptr, false},
      {"plain text", 200, "text/plain; charset=utf-8", 4000, false, nullptr, false},
      {"woff2", 200, "font/woff2", 4000, false, nullptr, false},
      {"byte range", 206, "text/css", 4000, false, nullptr, false},
      {"not found", 404, "text/html", 4000, false, nullptr, false},
      {"streamed", 200, "text/html", 4000, true, nullptr, false},
      {"encoded already", 200, "text/css", 4000, false, "br", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = big.substr(0, c.size);
    auto h = GzipMiddleware([&](http::ResponseWriter& w, const http::Request&) {
      if (c.type) w.Header().set("Content-Type", c.type);
      if (c.encoding) w.Header().set("Content-Encoding", c.encoding);
      w.WriteHeader(c.status);
      if (c.streamed) {
        w.Stream([&](const http::ChunkWriter& out) { out(body); });
      } else {
        w.Write(body);
      }
    });
    // The second client does not take gzip, so each case also shows its body coming through
    // unchanged.
    for (const char* accept : {"gzip, br", "br"}) {
      SCOPED_TRACE(accept);
      auto a = Serve(h, "GET", "/p", {{"Accept-Encoding", accept}});
      const bool compressed = c.compressed && std::string_view(accept) == "gzip, br";
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.Get("Content-Encoding"), compressed   ? "gzip"
                                           : c.encoding ? c.encoding
                                                        : "<none>");
      EXPECT_EQ(compressed ? gunzip(a.body) : a.body, body);
      if (compressed) {
        EXPECT_LT(a.body.size(), body.size());
      }
      // Every answer that a cache could keep says that it varies, compressed or not.
      EXPECT_EQ(a.Get("Vary"), c.streamed || c.encoding ? "<none>" : "Accept-Encoding");
    }
  }
}

TEST(GzipMiddleware, CompressedVariantHasItsOwnTag) {
  const std::string css = "body{color:red}\n" + std::string(3000, ' ');
  // Caching runs inside and computes the tag over the plain text; compression then turns it into
  // the variant's own tag. The two bodies differ byte for byte, so they must not share a strong
  // tag.
  auto h = GzipMiddleware(CacheMiddleware([&](http::ResponseWriter& w, const http::Request&) {
    w.Header().set("Content-Type", "text/css; charset=utf-8");
    // Length and byte ranges describe the plain body, so both headers must be gone once it is
    // compressed.
    w.Header().set("Content-Length", std::to_string(css.size()));
    w.Header().set("Accept-Ranges", "bytes");
    w.Write(css);
  }));
  const std::string tag = ContentTag(css);
  // The suffix belongs inside the quotes: the closing quote is cut off and added again after
  // -gzip, so "abc" becomes "abc-gzip".
  const std::string gz_tag = tag.substr(0, tag.size() - 1) + "-gzip\"";
  const std::string gzip = "gzip";

  auto get = Serve(h, "GET", "/a.css", {{"Accept-Encoding", gzip}});
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.Get("ETag"), gz_tag);
  EXPECT_FALSE(get.Has("Content-Length"));  // the server counts the compressed body
  EXPECT_FALSE(get.Has("Accept-Ranges"));
  EXPECT_EQ(gunzip(get.body), css);
  // HEAD is handled as GET; the server then leaves the body out.
  auto head = Serve(h, "HEAD", "/a.css", {{"Accept-Encoding", gzip}});
  EXPECT_EQ(head.status, 200u);
  for (const char* f : {"ETag", "Content-Encoding", "Vary", "Content-Type", "Cache-Control"}) {
    EXPECT_EQ(head.Get(f), get.Get(f)) << f;
  }
  EXPECT_EQ(head.body.size(), get.body.size());

  // A client that takes gzip gets a 304 for either tag, as both stand for the same content, and
  // the 304 carries the tag that the client holds. Without gzip only the plain tag matches: a
  // client holding the compressed variant gets a full 200 with the plain tag, since it no longer
  // asks for the form it holds.
  const struct {
    const char* what;
    std::string accept, inm;
    unsigned status;
    std::string etag;
  } cases[] = {
      {"holds the variant", gzip, gz_tag, 304, gz_tag},
      {"holds the variant, weak", gzip, "W/" + gz_tag, 304, gz_tag},
      {"holds the identity, takes gzip", gzip, tag, 304, tag},
      {"holds the identity", "", tag, 304, tag},
      {"holds the variant, no gzip now", "", gz_tag, 200, tag},
      {"holds something else", gzip, "\"0\"", 200, gz_tag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Serve(h, "GET", "/a.css", {{"Accept-Encoding", c.accept}, {"If-None-Match", c.inm}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Get("ETag"), c.etag);
    EXPECT_EQ(a.Get("Vary"), "Accept-Encoding");
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_FALSE(a.Has("Content-Encoding"));
    }
  }
}

TEST(LoggingMiddleware, OneDebugEntryAfterTheHandlersOwn) {
  LogCapture log(log::Logger::Format::kJson, log::Level::kDebug);
  // The handler's entry comes first because the middleware logs after the handler returns, when
  // the duration is known.
  const LoggingMiddleware mw(log.Logger(), [&](http::ResponseWriter& w, const http::Request&) {
    log.Logger().Info("inside");
    w.WriteHeader(418);
  });
  // The logged path is decoded and has no query: /some%20where/?q=1 becomes /some where/.
  auto a = Serve(mw, "PUT", "/some%20where/?q=1");
  EXPECT_EQ(a.status, 418u);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["msg"], "inside");
  const auto& e = entries[1];
  EXPECT_EQ(e.at("level"), "DEBUG");
  EXPECT_EQ(e.at("msg"), "Request recieved");
  EXPECT_EQ(e.at("method"), "PUT");
  EXPECT_EQ(e.at("path"), "/some where/");
  EXPECT_EQ(e.at("remote"), "127.0.0.1:40000");
  ASSERT_TRUE(e.at("duration").is_int64()) << boost::json::serialize(e);
  EXPECT_GE(e.at("duration").as_int64(), 0);
  // The attributes come in this order.
  std::vector<std::string> keys;
  for (const auto& kv : e) keys.emplace_back(kv.key());
  const auto at = [&](const char* k) {
    return std::find(keys.begin(), keys.end(), k) - keys.begin();
  };
  EXPECT_LT(at("msg"), at("method"));
  EXPECT_LT(at("method"), at("path"));
  EXPECT_LT(at("path"), at("remote"));
  EXPECT_LT(at("remote"), at("duration"));
}

TEST(LoggingMiddleware, NothingAtInfo) {
  LogCapture log(log::Logger::Format::kJson, log::Level::kInfo);
  const LoggingMiddleware mw(log.Logger(),
                             [](http::ResponseWriter& w, const http::Request&) { w.Write("x"); });
  EXPECT_EQ(Serve(mw, "GET", "/").body, "x");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RequireBearerToken, OnlyTheExactTokenPasses) {
  const std::string token = "s3cr3t-T0ken";
  // The scheme's case does not matter and extra blanks around the token are ignored, but the token
  // itself must match exactly: one character less, one more or capitals are refused. A null
  // pointer stands for a request without the header, which differs from an empty value.
  const struct {
    const char* authorization;
    bool pass;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer s3cr3t-T0ke", false},
      {"Bearer s3cr3t-T0ken2", false},
      {"Bearer S3CR3T-T0KEN", false},
      {"Basic s3cr3t-T0ken", false},
      {"s3cr3t-T0ken", false},
      {"Bearer s3cr3t-T0ken", true},
      {"bearer s3cr3t-T0ken", true},
      {"Bearer  s3cr3t-T0ken ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "(no header)");
    LogCapture log(log::Logger::Format::kJson, log::Level::kDebug);
    bool called = false;
    auto h =
        RequireBearerToken(log.Logger(), token, [&](http::ResponseWriter& w, const http::Request&) {
          called = true;
          w.Write("passed");
        });
    auto req = c.authorization ? pelorn::testing::MakeRequest("POST", "/api/import/vm",
                                                              {{"Authorization", c.authorization}})
                               : pelorn::testing::MakeRequest("POST", "/api/import/vm");
    auto a = Serve(h, req);
    EXPECT_EQ(called, c.pass);
    if (c.pass) {
      EXPECT_EQ(a.status, 200u);
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.body, "Unauthorized\n");
    EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.Get("WWW-Authenticate"), "Bearer");
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["level"], "WARN");
    EXPECT_EQ(entries[0]["msg"], "rejected API request without valid token");
    EXPECT_EQ(entries[0]["method"], "POST");
    EXPECT_EQ(entries[0]["path"], "/api/import/vm");
    EXPECT_EQ(entries[0]["remote"], "127.0.0.1:40000");
    // Neither the configured token nor what the client sent; the entry's source position may
    // name this middleware, so only a scheme followed by a blank counts.
    const std::string line = log.Lines()[0];
    // A refused token may be a near copy of the real one, so not even its beginning may reach the
    // log; the capital form covers the case sent in capitals.
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("S3CR3T"), std::string::npos) << line;
    EXPECT_EQ(line.find("Bearer "), std::string::npos) << line;
    EXPECT_EQ(line.find("Basic "), std::string::npos) << line;
    EXPECT_EQ(line.find("uthorization"), std::string::npos) << line;
  }
}

// Authorization headers as a browser signed in to the pages or a script may send them, and
// whether they carry the token "s3cr3t-T0ken".
constexpr char kPageToken[] = "s3cr3t-T0ken";
// Used by both tests below, so pages and read routes must agree on what passes. In Basic
// credentials the first colon ends the user name: a:b: before the token makes b: part of the
// password, which is refused. The Base64 must be strict: missing padding, stray bits or a
// character outside the alphabet refuse it, even where a lenient decoder would still find the
// token.
const struct {
  const char* authorization;
  bool pass;
} kPageCredentialCases[] = {
    {nullptr, false},
    {"", false},
    {"Basic YW55b25lOnMzY3IzdC1UMGtlbg==", true},  // anyone:s3cr3t-T0ken
    {"basic YW55b25lOnMzY3IzdC1UMGtlbg==", true},
    {"Basic OnMzY3IzdC1UMGtlbg==", true},           // an empty user
    {"Basic dXNlcjpzM2NyM3QtVDBrZW4=", true},       // user:s3cr3t-T0ken
    {"Basic YW55b25lOndyb25n", false},              // anyone:wrong
    {"Basic dXNlcjpzM2NyM3QtVDBrZQ==", false},      // user:s3cr3t-T0ke
    {"Basic czNjcjN0LVQwa2Vu", false},              // the token without a user and colon
    {"Basic YTpiOnMzY3IzdC1UMGtlbg==", false},      // a:b:s3cr3t-T0ken
    {"Basic YW55b25lOnMzY3IzdC1UMGtlbiA=", false},  // a blank after the token
    {"Basic YW55b25lOnMzY3IzdC1UMGtlbg", false},    // the padding left out
    {"Basic YW55b25lOnMzY3IzdC1UMGtlbh==", false},  // stray bits before the padding
    {"Basic YW55b25l*nMzY3IzdC1UMGtlbg==", false},
    {"Basic ", false},
    {"Basic s3cr3t-T0ken", false},
    {"Bearer s3cr3t-T0ken", true},
    {"Bearer s3cr3t-T0ke", false},
    {"Bearer wrong", false},
    {"s3cr3t-T0ken", false},
};

TEST(RequirePageToken, BasicWithAnyUserOrBearer) {
  const std::string token = kPageToken;
  for (const auto& c : kPageCredentialCases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "(no header)");
    LogCapture log(log::Logger::Format::kJson, log::Level::kDebug);
    bool called = false;
    auto h =
        RequirePageToken(log.Logger(), token, [&](http::ResponseWriter& w, const http::Request&) {
          called = true;
          w.Write("passed");
        });
    auto req = c.authorization ? pelorn::testing::MakeRequest("GET", "/summary",
                                                              {{"Authorization", c.authorization}})
                               : pelorn::testing::MakeRequest("GET", "/summary");
    auto a = Serve(h, req);
    EXPECT_EQ(called, c.pass);
    if (c.pass) {
      EXPECT_EQ(a.status, 200u);
      EXPECT_EQ(a.body, "passed");
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    EXPECT_EQ(a.status, 401u);
    // This challenge makes a browser ask for a user name and password, so the refusal is a page
    // for people and not the API's plain text.
    EXPECT_EQ(a.Get("WWW-Authenticate"), "Basic realm=\"Pelorn\", charset=\"UTF-8\"");
    EXPECT_EQ(a.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(a.body.find("<h1>Sign-in needed</h1>"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("s3cr3t"), std::string::npos) << a.body;
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["msg"], "rejected page request without valid token");
    EXPECT_EQ(entries[0]["path"], "/summary");
    const std::string line = log.Lines()[0];
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    // YW55 is how many of the encoded credentials in the table begin, so finding it would mean
    // that the header's value reached the log.
    EXPECT_EQ(line.find("YW55"), std::string::npos) << line;
    EXPECT_EQ(line.find("uthorization"), std::string::npos) << line;
  }
}

// The read routes take the API's Bearer token and a signed-in browser's Basic credentials; a
// refusal is the API's, without the pages' Basic prompt.
TEST(RequireReadToken, TheBearerTokenOrThePagesBasicCredentialsPass) {
  const std::string token = kPageToken;
  for (const auto& c : kPageCredentialCases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "(no header)");
    LogCapture log(log::Logger::Format::kJson, log::Level::kDebug);
    bool called = false;
    auto h =
        RequireReadToken(log.Logger(), token, [&](http::ResponseWriter& w, const http::Request&) {
          called = true;
          w.Write("passed");
        });
    auto req = c.authorization ? pelorn::testing::MakeRequest("GET", "/api/inventory",
                                                              {{"Authorization", c.authorization}})
                               : pelorn::testing::MakeRequest("GET", "/api/inventory");
    auto a = Serve(h, req);
    EXPECT_EQ(called, c.pass);
    EXPECT_EQ(a.status, c.pass ? 200u : 401u);
    if (!c.pass) {
      // Basic credentials are accepted here without being asked for: only Bearer is named in the
      // challenge, even when the refused header was a Basic one.
      EXPECT_EQ(a.Get("WWW-Authenticate"), "Bearer");
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_EQ(log.Lines()[0].find("s3cr3t"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pelorn::middleware
