/*
 * Checks the request multiplexer, from its path helpers up to whole exchanges. Table tests call
 * the cleaning and escaping functions directly. The fixture then registers five overlapping
 * patterns and sends requests through ServeHTTP. Each of its handlers writes its own pattern as
 * the body, so a response shows which route was chosen, and Pattern is asked about the same
 * request to hold routing and labelling together.
 */
#include "server/router/mux.h"

#include <string>

#include <gtest/gtest.h>

#include "support/exchange.h"

namespace pelorn::router {
namespace {

using pelorn::testing::Serve;

// The cleaning is purely textual: each ".." removes the element before it. In "abc/def/../../.."
// the first two cancel def and abc, and the third has nothing left to remove, so a relative path
// keeps it as "..", while a rooted one stops at "/". A relative path that cancels out entirely
// becomes ".", never an empty string.
TEST(CleanPath, MatchesGoPathClean) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// Unlike CleanPath, an empty path becomes "/" and a final slash survives, because the slash
// decides between an exact pattern and a subtree. When everything cancels, as in "/a/../", the
// result is a single "/".
TEST(CleanRequestPath, IsRootedAndKeepsTheTrailingSlash) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},       {"/", "/"},       {"a", "/a"},    {"/a/", "/a/"}, {"//a//b//", "/a/b/"},
      {"/a/../", "/"}, {"/a/./", "/a/"}, {"/a/..", "/"}, {"/..", "/"},   {"/a/b/../c/", "/a/c/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanRequestPath(c.in), c.want);
  }
}

// The input is taken as already decoded, so a literal "%" becomes "%25". A bare "?" or "#" would
// start a query or fragment in a Location header. Non-ASCII text is escaped byte by byte.
TEST(EscapePath, KeepsWhatAPathMayHold) {
  EXPECT_EQ(EscapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(EscapePath("/user@example.com;x=1,y+z:$&"), "/user@example.com;x=1,y+z:$&");
  EXPECT_EQ(EscapePath("/\xC3\xA9"), "/%C3%A9");
}

class ServeMuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither "/a" nor "/a/b" is registered, only their slash forms, which is what the redirect
    // cases rely on.
    for (const char* p : {"/", "/a/", "/a/b/", "/exact", "/a/b/c"}) {
      mux_.Handle(p, [p](http::ResponseWriter& w, const http::Request&) { w.Write(p); });
    }
    handler_ = [this](http::ResponseWriter& w, const http::Request& r) { mux_.ServeHTTP(w, r); };
  }
  ServeMux mux_;
  http::Handler handler_;
};

// A pattern without a final slash matches only itself, so "/a/b/c/" falls back to "/a/b/" and
// "/exactly" to "/". Matching is case-sensitive.
TEST_F(ServeMuxTest, LongestPatternWins) {
  const struct {
    const char* target;
    const char* pattern;
  } cases[] = {
      {"/", "/"},           {"/zzz", "/"},         {"/a/", "/a/"},       {"/a/x", "/a/"},
      {"/a/b/", "/a/b/"},   {"/a/b/x/y", "/a/b/"}, {"/a/b/c", "/a/b/c"}, {"/a/b/c/", "/a/b/"},
      {"/exact", "/exact"}, {"/exact/", "/"},      {"/exactly", "/"},    {"/A/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = Serve(handler_, "GET", c.target);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, c.pattern);
    // What the request count labels it by is the pattern that served it.
    EXPECT_EQ(mux_.Pattern(pelorn::testing::MakeRequest("GET", c.target)), c.pattern);
  }
}

// The query is carried over unchanged, and methods other than GET are redirected too.
TEST_F(ServeMuxTest, RedirectsToCleanAndSlashForms) {
  const struct {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/a", "/a/"},
      {"GET", "/a?x=1&y", "/a/?x=1&y"},
      {"POST", "/a/b", "/a/b/"},
      {"GET", "/a/../exact?q", "/exact?q"},
      {"GET", "//a//x", "/a/x"},
      {"GET", "/a/./x/", "/a/x/"},
      {"GET", "/x/../a", "/a/"},           // straight to the subtree's slash form
      {"GET", "/a%20b/../c%3F", "/c%3F"},  // the decoded path is cleaned, then escaped again
      {"DELETE", "/..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto a = Serve(handler_, c.method, c.target);
    EXPECT_EQ(a.status, 301u);
    EXPECT_EQ(a.Get("Location"), c.location);
    EXPECT_EQ(mux_.Pattern(pelorn::testing::MakeRequest(c.method, c.target)), "")
        << "the mux answers a redirect itself";
  }
}

TEST_F(ServeMuxTest, AsteriskTargetIsABadRequest) {
  http::Request r = pelorn::testing::MakeRequest("OPTIONS", "*");
  auto a = Serve(handler_, r);
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.Get("Connection"), "close");
  EXPECT_EQ(mux_.Pattern(r), "");
}

TEST(MuxRedirect, BodyOnlyForGet) {
  const struct {
    const char* method;
    const char* type;
    const char* body;
  } cases[] = {
      {"GET", "text/html; charset=utf-8", "<a href=\"/x/?a=1&amp;b\">Moved Permanently</a>.\n\n"},
      {"HEAD", "text/html; charset=utf-8", ""},
      {"POST", "<none>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    http::Handler h = [](http::ResponseWriter& w, const http::Request& r) {
      Redirect(w, r, "/x/./?a=1&b", 301);
    };
    auto a = Serve(h, c.method, "/");
    EXPECT_EQ(a.status, 301u);
    EXPECT_EQ(a.Get("Location"), "/x/?a=1&b");
    EXPECT_EQ(a.Get("Content-Type"), c.type);
    EXPECT_EQ(a.body, c.body);
  }
}

// With no "/" pattern registered, an unmatched path has nothing to fall back on.
TEST(ServeMux, NotFoundWithoutCatchAll) {
  ServeMux mux;
  mux.Handle("/only", [](http::ResponseWriter& w, const http::Request&) { w.Write("x"); });
  auto a = Serve([&](http::ResponseWriter& w, const http::Request& r) { mux.ServeHTTP(w, r); },
                 "GET", "/other");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace pelorn::router
