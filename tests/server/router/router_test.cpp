/*
 * Sends requests through the fully assembled handler, backed by a migrated database in a temporary
 * directory, and checks what a client would see as well as what is logged and counted. The fixture
 * opens the database first, and serve builds the handler on first use; tests that need a token or
 * a monitor assign handler_ themselves beforehand. Requests go through the same path in each case,
 * so routing, authorization, logging and metrics are exercised together rather than in isolation.
 */
#include "server/router/router.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/local.h"
#include "dist/dist.h"
#include "support/exchange.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace pelorn::router {
namespace {

using pelorn::testing::Answer;
using pelorn::testing::HeaderList;
using pelorn::testing::LogCapture;

// The whole route table over a real database file, as the service builds it.
class RouterTest : public ::testing::Test {
 protected:
  // The schema must be in place before any handler is built on the database. A failed ASSERT_OK
  // leaves SetUp early and skips the test body, but TearDown still runs.
  void SetUp() override {
    auto db = db::New(db_log_.Logger(), dir_.File("db.sqlite3"));
    ASSERT_OK(db);
    db_ = std::move(*db);
    ASSERT_OK(db_->Migrate());
  }
  // db_ is null here if opening failed in SetUp or if a test has already released it.
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  // Dereferences db_, so it can only be called once SetUp has succeeded. The build time, version
  // and runtime strings are fixed so that the status page can be compared against them.
  http::Handler build(Options options = {}) {
    return New(log_.Logger(), *db_, "2024-09-16T14:52:59Z", "0123abcd", "g++ test", options);
  }
  // Builds a default handler only when none has been assigned. A test that wants other options
  // must therefore set handler_ before its first call, or replace it afterwards; otherwise the
  // default one stays in use for the whole test.
  Answer serve(std::string_view method, std::string_view target, HeaderList headers = {}) {
    if (!handler_) handler_ = build();
    return pelorn::testing::Serve(handler_, method, target, headers);
  }
  // The lookup result is used without a check, so path must name an existing asset. It is written
  // without the leading slash that request targets have.
  static std::string asset(std::string_view path) {
    return std::string(dist::AssetsDir().Find(path)->data);
  }

  // Members are destroyed in reverse order: the handler goes before the database it was built on,
  // and the database before the directory holding its file. Keep this order when adding fields.
  pelorn::testing::TempDir dir_;
  // Debug level is needed because the per-request entry is logged at debug and would be dropped at
  // info.
  LogCapture log_{log::Logger::Format::kJson, log::Level::kDebug};
  // The database's own entries are not the router's.
  LogCapture db_log_{log::Logger::Format::kJson, log::Level::kInfo};
  std::unique_ptr<db::Database> db_;
  http::Handler handler_;
};

TEST_F(RouterTest, StatusPageOnRootAndUnknownPaths) {
  const auto page = serve("GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(page.Has("Cache-Control"));
  EXPECT_TRUE(page.body.starts_with("<!doctype html><html lang=\"en\"><head>"));
  EXPECT_NE(page.body.find("<link href=\"/assets/css/output@dev.css\" rel=\"stylesheet\">"),
            std::string::npos);
  // The positions are asserted to exist before they are compared: npos is the largest value, so a
  // missing last item would otherwise pass the "less than" checks.
  const auto t = page.body.find("<strong>Build Time:</strong> 2024-09-16T14:52:59Z</p>");
  const auto s = page.body.find("<strong>SHA1 Version:</strong> 0123abcd</p>");
  const auto v = page.body.find("<strong>Runtime Version:</strong> g++ test</p>");
  ASSERT_NE(t, std::string::npos);
  ASSERT_NE(s, std::string::npos);
  ASSERT_NE(v, std::string::npos);
  EXPECT_LT(t, s);
  EXPECT_LT(s, v);
  const auto main_end = page.body.find("</main>");
  const auto footer = page.body.find("<footer");
  EXPECT_LT(main_end, footer);
  EXPECT_LT(footer, page.body.find("</body>"));

  // All of these fall through to the catch-all and must give exactly the same page as "/". The
  // final slash on "/api/event/vm/create/" makes it a different path from the exact route, "/api"
  // has no slash form to redirect to, and "/assets-old/x" shows that the asset subtree begins at a
  // slash and not at a mere shared prefix.
  for (const auto& [method, target] : {std::pair{"POST", "/"},
                                       {"GET", "/no/such/page"},
                                       {"DELETE", "/api/event/vm/create/"},
                                       {"GET", "/api"},
                                       {"GET", "/api/"},
                                       {"GET", "/?x=1"},
                                       {"GET", "/assets-old/x"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    const auto a = serve(method, target);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, page.body);
  }
}

// Bodies are compared with the embedded assets themselves, so editing an asset does not break the
// test. The method is not checked on this route: POST gets the same file as GET. "%40" is decoded
// to "@" before the lookup and the query is ignored, so both spellings reach one asset. A
// directory answers with a listing whose subdirectories end in a slash.
TEST_F(RouterTest, StaticFiles) {
  const struct {
    const char* method;
    const char* target;
    const char* type;
    std::string body;
  } cases[] = {
      {"GET", "/assets/css/mvp.css", "text/css; charset=utf-8", asset("assets/css/mvp.css")},
      {"POST", "/assets/css/mvp.css", "text/css; charset=utf-8", asset("assets/css/mvp.css")},
      {"GET", "/assets/css/output@dev.css", "text/css; charset=utf-8",
       asset("assets/css/output@dev.css")},
      {"GET", "/assets/css/output@0.0.1.css", "text/css; charset=utf-8",
       asset("assets/css/output@0.0.1.css")},
      {"GET", "/assets/js/user@example.com", "text/javascript; charset=utf-8",
       asset("assets/js/user@example.com")},
      {"GET", "/assets/js/user%40example.com?v=1", "text/javascript; charset=utf-8",
       asset("assets/js/user@example.com")},
      {"GET", "/assets/", "text/html; charset=utf-8",
       "<pre>\n<a href=\"css/\">css/</a>\n<a href=\"js/\">js/</a>\n</pre>\n"},
      {"GET", "/assets/js/", "text/html; charset=utf-8",
       "<pre>\n<a href=\"chart.umd.min.js\">chart.umd.min.js</a>\n"
       "<a href=\"pages.js\">pages.js</a>\n"
       "<a href=\"user@example.com\">user@example.com</a>\n</pre>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto a = serve(c.method, c.target);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.Get("Content-Type"), c.type);
    // With no-cache a client may store the file but must revalidate it before reuse.
    EXPECT_EQ(a.Get("Cache-Control"), "no-cache");
    EXPECT_FALSE(a.Has("Last-Modified"));
    EXPECT_EQ(a.body, c.body);
  }
  const auto mvp = serve("GET", "/assets/css/mvp.css");
  EXPECT_EQ(mvp.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(mvp.Get("Content-Length"), std::to_string(mvp.body.size()));
}

// The caching header belongs to successful answers, so a missing file must not carry it. The cases
// include a path below a regular file, an unknown directory and a directory in the wrong letter
// case.
TEST_F(RouterTest, StaticNotFoundHasNoCacheHeader) {
  for (const char* target :
       {"/assets/js/missing.js", "/assets/css/mvp.css/x", "/assets/img/", "/assets/CSS/mvp.css"}) {
    SCOPED_TRACE(target);
    const auto a = serve("GET", target);
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(a.Has("Cache-Control"));
  }
}

// Two layers redirect here. The multiplexer answers with a rooted Location and no caching header,
// while the asset route answers with a relative one and its own header. Resolved against
// "/assets/css", "css/" gives "/assets/css/"; against "/assets/css/mvp.css/", "../mvp.css" gives
// "/assets/css/mvp.css".
TEST_F(RouterTest, Redirects) {
  const struct {
    const char* target;
    const char* location;
    const char* cache;  // redirects of the asset route carry its cache header
  } cases[] = {
      {"/assets", "/assets/", "<none>"},
      {"/assets?a=1", "/assets/?a=1", "<none>"},
      {"/assets/../api/import/vm", "/api/import/vm", "<none>"},
      {"/assets/../api/import/vm?x=1&y=2", "/api/import/vm?x=1&y=2", "<none>"},
      {"/a/b/../../", "/", "<none>"},
      {"//assets//css/mvp.css", "/assets/css/mvp.css", "<none>"},
      {"/assets/./js/", "/assets/js/", "<none>"},
      {"/assets/css", "css/", "no-cache"},
      {"/assets/css/mvp.css/", "../mvp.css", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto a = serve("GET", c.target);
    EXPECT_EQ(a.status, 301u);
    EXPECT_EQ(a.Get("Location"), c.location);
    EXPECT_EQ(a.Get("Cache-Control"), c.cache);
  }
}

// Range ends are inclusive, so "bytes=0-9" is ten bytes.
TEST_F(RouterTest, ByteRangesOfAnAsset) {
  const std::string css = asset("assets/css/mvp.css");
  const std::string size = std::to_string(css.size());
  auto a = serve("GET", "/assets/css/mvp.css", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(a.status, 206u);
  EXPECT_EQ(a.Get("Content-Range"), "bytes 0-9/" + size);
  EXPECT_EQ(a.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(a.body, css.substr(0, 10));

  // A range without a start counts from the end: the last five bytes.
  a = serve("GET", "/assets/css/mvp.css", {{"Range", "bytes=-5"}});
  EXPECT_EQ(a.status, 206u);
  EXPECT_EQ(a.body, css.substr(css.size() - 5));

  // The first valid offset is 0 and the last is size - 1, so a range starting at size cannot be
  // satisfied. The reply states the full size, and like the 404 it drops the caching header.
  a = serve("GET", "/assets/css/mvp.css", {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(a.status, 416u);
  EXPECT_EQ(a.Get("Content-Range"), "bytes */" + size);
  EXPECT_FALSE(a.Has("Cache-Control"));
}

// No token is configured and the requests have no body, so the exact status is left open; only a
// refusal for authorization and a missing route are ruled out.
TEST_F(RouterTest, ApiRoutesOpenWithoutToken) {
  for (const char* target :
       {"/api/event/vm/create", "/api/event/vm/modify", "/api/event/vm/delete", "/api/import/vm"}) {
    SCOPED_TRACE(target);
    const auto a = serve("POST", target);
    EXPECT_NE(a.status, 401u);
    EXPECT_NE(a.status, 404u);
  }
}

// The paths handed to the server's read share are the routes and pages that change nothing, as
// the service matches them (a trailing '/' being the subtree); the intake routes are not among
// them.
TEST_F(RouterTest, ReadPathsAreTheReadRoutes) {
  // Compared as an ordered list, so adding or moving a path in ReadPaths needs the same change
  // here. "/inventory" and "/inventory/" are separate entries because the first matches only
  // itself.
  const std::vector<std::string> want = {
      "/api/inventory", "/api/summary", "/api/events", "/api/inventory/", "/api/usage",
      "/events",        "/summary",     "/inventory",  "/inventory/",     "/usage"};
  EXPECT_EQ(ReadPaths(), want);
  // A read that ran on the connection's strand would hold an I/O thread and no read slot.
  const std::vector<std::string> workers = WorkerPrefixes();
  for (const auto& path : ReadPaths()) {
    EXPECT_TRUE(std::any_of(workers.begin(), workers.end(), [&](const std::string& p) {
      return path.starts_with(p);
    })) << path;
  }
  // The scrape and the readiness check wait on the database like the API.
  for (const std::string path : {"/metrics", "/readyz"}) {
    EXPECT_TRUE(std::any_of(workers.begin(), workers.end(), [&](const std::string& p) {
      return path.starts_with(p);
    })) << path;
  }
  // The status page (whose one read gives up quickly), the liveness answer and the assets are
  // spared the hand-over.
  for (const std::string path : {"/", "/assets/css/mvp.css", "/healthz"}) {
    // Prefixes are plain string prefixes, so a "/" among the worker prefixes would take in every
    // path and fail here.
    EXPECT_FALSE(std::any_of(workers.begin(), workers.end(), [&](const std::string& p) {
      return path.starts_with(p);
    })) << path;
  }
  for (const auto& path : ReadPaths()) {
    SCOPED_TRACE(path);
    // A subtree path gets "1" appended so that the request lands inside it: "/api/inventory/"
    // becomes "/api/inventory/1". The refusal of POST confirms that each listed path really is a
    // read-only route and not the catch-all, which would answer 200.
    const auto a = serve("POST", path.ends_with('/') ? path + "1" : path);
    EXPECT_EQ(a.status, 405u);
    EXPECT_EQ(a.Get("Allow"), "GET, HEAD");
  }
}

// Every request is counted once, under the pattern that served it: a subtree's pattern for what
// lies under it, "other" for the multiplexer's own answers and for paths only the status page's
// catch-all took. Refused requests count under their route too.
TEST_F(RouterTest, RequestsCountedByTheirPattern) {
  auto monitor = monitor::Monitor::New();
  Options options;
  options.api_token = "letmein";
  // Options holds a bare pointer; the test keeps ownership, so the monitor has to outlive every
  // request served.
  options.monitor = monitor.get();
  handler_ = build(options);
  const struct {
    const char* method;
    const char* target;
  } requests[] = {
      {"GET", "/"},
      {"GET", "/no/such/page"},
      {"GET", "/assets"},
      {"GET", "/healthz"},
      {"GET", "/healthz"},
      {"POST", "/healthz"},
      {"GET", "/metrics"},
      {"GET", "/api/inventory/12"},
      {"GET", "/api/inventory/x/y"},
      {"GET", "/assets/css/mvp.css"},
      {"POST", "/api/event/vm/create"},
  };
  // The answers are discarded because only the counters matter. The two GETs and one POST on
  // "/healthz" give 2 under code 200 and 1 under 405, but 3 in the duration count, which is not
  // split by code. "/api/inventory/12" and "/api/inventory/x/y" share one subtree pattern and so
  // add up to 2.
  for (const auto& r : requests) (void)serve(r.method, r.target);
  const std::string text = monitor->Scrape({});
  for (const char* line : {
           R"(pelorn_http_requests_total{code="200",route="/"} 1)",
           R"(pelorn_http_requests_total{code="200",route="other"} 1)",
           R"(pelorn_http_requests_total{code="301",route="other"} 1)",
           R"(pelorn_http_requests_total{code="200",route="/healthz"} 2)",
           R"(pelorn_http_requests_total{code="405",route="/healthz"} 1)",
           R"(pelorn_http_requests_total{code="401",route="/metrics"} 1)",
           R"(pelorn_http_requests_total{code="401",route="/api/inventory/"} 2)",
           R"(pelorn_http_requests_total{code="200",route="/assets/"} 1)",
           R"(pelorn_http_requests_total{code="401",route="/api/event/vm/create"} 1)",
           R"(pelorn_http_request_duration_seconds_count{route="/healthz"} 3)",
       }) {
    // The newlines on both sides force a whole-line match; without the last one, a count of 1
    // would also match 12. The one put before the text lets its first line match too.
    EXPECT_NE(("\n" + text).find("\n" + std::string(line) + "\n"), std::string::npos)
        << line << "\n"
        << text;
  }
  // A raw path used as a label would create a new series for every unknown address requested.
  EXPECT_EQ(text.find("no/such"), std::string::npos);
}

// Ready takes both: a listener that accepts (as the server tells the monitor) and a database that
// can be written; the process is alive either way.
TEST_F(RouterTest, ReadinessNeedsTheListenerAndTheDatabase) {
  auto monitor = monitor::Monitor::New();
  Options options;
  options.monitor = monitor.get();
  options.database_path = dir_.File("db.sqlite3");
  handler_ = build(options);
  // Nothing has called SetListening yet, so the listener is the reported cause even though the
  // database is usable.
  auto ready = serve("GET", "/readyz");
  EXPECT_EQ(ready.status, 503u);
  EXPECT_EQ(ready.body, "not ready: the listener is not accepting connections\n");
  EXPECT_EQ(ready.Get("Cache-Control"), "no-store");
  monitor->SetListening(true);
  ready = serve("GET", "/readyz");
  EXPECT_EQ(ready.status, 200u);
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_EQ(ready.Get("Content-Type"), "text/plain; charset=utf-8");
  // Closing the database while the listener is still marked as up isolates the second cause. The
  // liveness route must not depend on either.
  ASSERT_OK(db_->Close());
  ready = serve("GET", "/readyz");
  EXPECT_EQ(ready.status, 503u);
  EXPECT_TRUE(ready.body.starts_with("not ready: cannot write the database: ")) << ready.body;
  EXPECT_EQ(serve("GET", "/healthz").body, "ok\n");
  // Already closed above, so it is released here to keep TearDown from closing it again.
  db_.reset();
}

TEST_F(RouterTest, ApiTokenGuardsOnlyTheApi) {
  handler_ = build(Options{"letmein"});
  for (const char* target :
       {"/api/event/vm/create", "/api/event/vm/modify", "/api/event/vm/delete", "/api/import/vm"}) {
    // GET is tried as well to show that the token is checked first: without it, a GET gets 401
    // like a POST does.
    for (const char* method : {"POST", "GET"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      auto a = serve(method, target);
      EXPECT_EQ(a.status, 401u);
      EXPECT_EQ(a.body, "Unauthorized\n");
      a = serve(method, target, {{"Authorization", "Bearer letmeout"}});
      EXPECT_EQ(a.status, 401u);
      a = serve(method, target, {{"Authorization", "Bearer letmein"}});
      EXPECT_NE(a.status, 401u);
      EXPECT_NE(a.body, "Unauthorized\n");
    }
  }
  EXPECT_EQ(serve("GET", "/").status, 200u);
  EXPECT_EQ(serve("GET", "/api/import/vm/").status, 200u);  // the status page
  EXPECT_EQ(serve("GET", "/assets/css/mvp.css").status, 200u);
  // "letme" is the common start of the right and the wrong token, so one search shows that neither
  // reaches the log.
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find("letme"), std::string::npos) << line;
  }
}

// The status page stays open with a token set, but the vCenters' names and login errors, which
// describe the estate, are shown only with the pages' credentials.
TEST_F(RouterTest, StatusPageShowsTheVcentersOnlyToSignedInReaders) {
  auto monitor = monitor::Monitor::New();
  // Records a failed login so that the page has both a name and an error to show or hide.
  monitor->VcenterLogin("vc-internal.example:8443", "login refused", monitor::Clock::now());
  Options options{"letmein"};
  options.monitor = monitor.get();
  handler_ = build(options);
  const struct {
    const char* name;
    HeaderList headers;
    bool shown;
  } cases[] = {
      {"no credentials", {}, false},
      {"wrong token", {{"Authorization", "Bearer letmeout"}}, false},
      {"bearer", {{"Authorization", "Bearer letmein"}}, true},
      {"basic", {{"Authorization", "Basic dXNlcjpsZXRtZWlu"}}, true},  // user:letmein
  };
  for (const auto& c : cases) {
    // The page itself answers 200 in every case, even with a wrong token; only the vCenter details
    // vary. The sign-in link is the exact opposite of them, hence the negated flag. In the basic
    // case the token is the password.
    SCOPED_TRACE(c.name);
    const auto a = serve("GET", "/", c.headers);
    EXPECT_EQ(a.status, 200u);
    EXPECT_NE(a.body.find("Last job run:"), std::string::npos);
    EXPECT_EQ(a.body.find("vc-internal.example") != std::string::npos, c.shown);
    EXPECT_EQ(a.body.find("login refused") != std::string::npos, c.shown);
    EXPECT_EQ(a.body.find("href=\"/inventory\">sign in</a>") != std::string::npos, !c.shown);
  }
  // Without a token there is nothing to sign in with, so the details are shown to everyone.
  handler_ = build(Options{.monitor = monitor.get()});
  EXPECT_NE(serve("GET", "/").body.find("vc-internal.example"), std::string::npos);
}

TEST_F(RouterTest, HomeAnswers500WhenTheClientIsGone) {
  auto req = pelorn::testing::MakeRequest("GET", "/");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the request is served, so the page's rendering meets a context that is
  // already done. A clean 500 with a plain text body also shows that none of the page had been
  // sent by then.
  cancel();
  req.ctx = ctx;
  const auto a = pelorn::testing::Serve(build(), req);
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "Failed to render template\n");
  EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Get("X-Content-Type-Options"), "nosniff");
  for (const auto& e : log_.Entries()) {
    EXPECT_EQ(e.at("msg"), "Request recieved");  // Home itself logs nothing
  }
}

TEST_F(RouterTest, EveryRequestIsLoggedOnceAtDebug) {
  serve("GET", "/");
  serve("GET", "/assets/css/mvp.css?x=1");
  auto entries = log_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("msg"), "Request recieved");
  EXPECT_EQ(entries[0].at("method"), "GET");
  EXPECT_EQ(entries[0].at("path"), "/");
  // The query is left out of the logged path, so values passed in it do not end up in the log.
  EXPECT_EQ(entries[1].at("path"), "/assets/css/mvp.css");

  // A second handler over the same database, differing in its log level: at info the request entry
  // is suppressed and a successful request leaves no line at all.
  LogCapture quiet(log::Logger::Format::kJson, log::Level::kInfo);
  auto handler = New(quiet.Logger(), *db_, "", "", "", {});
  EXPECT_EQ(pelorn::testing::Serve(handler, "GET", "/").status, 200u);
  EXPECT_TRUE(quiet.Lines().empty());
}

}  // namespace
}  // namespace pelorn::router
