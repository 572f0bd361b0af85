#include "server/middleware/logging.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/middleware/auth.h"
#include "server/middleware/cache.h"
#include "support/exchange.h"
#include "support/log_capture.h"

namespace pelorn::middleware {
namespace {

using pelorn::testing::LogCapture;
using pelorn::testing::Serve;

TEST(CacheMiddleware, HeaderByVersion) {
  EXPECT_EQ(CacheControlFor("dev"), "no-cache");
  EXPECT_EQ(CacheControlFor("0.0.1"), "public, max-age=31536000");
  EXPECT_EQ(CacheControlFor("Dev"), "public, max-age=31536000");
  EXPECT_EQ(CacheControlFor(""), "public, max-age=31536000");
}

TEST(CacheMiddleware, SetBeforeTheNextHandlerRuns) {
  std::string seen;
  auto h = CacheMiddleware([&](http::ResponseWriter& w, const http::Request&) {
    seen = std::string(w.Header()["Cache-Control"]);
    w.WriteHeader(301);
  });
  auto a = Serve(h, "POST", "/x");
  EXPECT_EQ(seen, "no-cache");  // this build's version text is "dev"
  EXPECT_EQ(a.status, 301u);
  EXPECT_EQ(a.Get("Cache-Control"), "no-cache");
}

TEST(LoggingMiddleware, OneDebugEntryAfterTheHandlersOwn) {
  LogCapture log(log::Logger::Format::kJson, log::Level::kDebug);
  const LoggingMiddleware mw(log.Logger(), [&](http::ResponseWriter& w, const http::Request&) {
    log.Logger().Info("inside");
    w.WriteHeader(418);
  });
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
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("S3CR3T"), std::string::npos) << line;
    EXPECT_EQ(line.find("Bearer "), std::string::npos) << line;
    EXPECT_EQ(line.find("Basic "), std::string::npos) << line;
    EXPECT_EQ(line.find("uthorization"), std::string::npos) << line;
  }
}

TEST(RequirePageToken, BasicWithAnyUserOrBearer) {
  const std::string token = "s3cr3t-T0ken";
  const struct {
    const char* authorization;
    bool pass;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"Basic YW55b25lOnMzY3IzdC1UMGtlbg==", true},  // anyone:s3cr3t-T0ken
      {"basic YW55b25lOnMzY3IzdC1UMGtlbg==", true},
      {"Basic OnMzY3IzdC1UMGtlbg==", true},           // an empty user
      {"Basic YW55b25lOndyb25n", false},              // anyone:wrong
      {"Basic czNjcjN0LVQwa2Vu", false},              // the token without a user and colon
      {"Basic YTpiOnMzY3IzdC1UMGtlbg==", false},      // a:b:s3cr3t-T0ken
      {"Basic YW55b25lOnMzY3IzdC1UMGtlbiA=", false},  // a blank after the token
      {"Basic YW55b25lOnMzY3IzdC1UMGtlbg", false},    // the padding left out
      {"Basic YW55b25lOnMzY3IzdC1UMGtlbh==", false},  // stray bits before the padding
      {"Basic YW55b25l*nMzY3IzdC1UMGtlbg==", false},
      {"Basic ", false},
      {"Basic s3cr3t-T0ken", false},
      {"Bearer s3cr3t-T0ken", true},
      {"Bearer wrong", false},
      {"s3cr3t-T0ken", false},
  };
  for (const auto& c : cases) {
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
    EXPECT_EQ(line.find("YW55"), std::string::npos) << line;
    EXPECT_EQ(line.find("uthorization"), std::string::npos) << line;
  }
}

// The read routes take the API's Bearer token and a signed-in browser's Basic credentials; a
// refusal is the API's, without the pages' Basic prompt.
TEST(RequireReadToken, TheBearerTokenOrThePagesBasicCredentialsPass) {
  const std::string token = "s3cr3t-T0ken";
  const struct {
    const char* authorization;
    bool pass;
  } cases[] = {
      {nullptr, false},
      {"Bearer s3cr3t-T0ke", false},
      {"Basic czNjcjN0LVQwa2Vu", false},          // the token without "user:"
      {"Basic dXNlcjpzM2NyM3QtVDBrZQ==", false},  // user:s3cr3t-T0ke
      {"Bearer s3cr3t-T0ken", true},
      {"Basic dXNlcjpzM2NyM3QtVDBrZW4=", true},  // user:s3cr3t-T0ken
  };
  for (const auto& c : cases) {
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
      EXPECT_EQ(a.Get("WWW-Authenticate"), "Bearer");
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_EQ(log.Lines()[0].find("s3cr3t"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pelorn::middleware
