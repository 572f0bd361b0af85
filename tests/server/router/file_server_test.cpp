/*
 * Drives the handler built by FileServer over a small in-memory tree and checks content types,
 * byte ranges, conditional headers, directory pages, slash redirects and the 404 answer. The
 * fixture builds the file array, a tree from it and a handler from the tree; its helper sends one
 * request through that handler and returns the finished answer. Most tests are tables of request
 * and expected answer, traced by target, method or range so that a failure names its row. The 404
 * test drives a response writer directly, because it needs headers in place before the handler
 * runs.
 */
#include "server/router/file_server.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "support/exchange.h"

namespace pelorn::router {
namespace {

using pelorn::testing::Answer;
using pelorn::testing::Serve;

class FileServerTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so the array must stay above tree_, and tree_ above
  // serve_. The paths are deliberately usable as an ordering check: they are not sorted here, yet
  // the listing test expects sorted names. The last entry carries its own content type, which its
  // extension would not give.
  const std::array<dist::File, 6> files_ = {{
      {"files/digits.txt", "0123456789", ""},
      {"files/empty.txt", "", ""},
      {"files/noext", "plain words", ""},
      {"files/x<&>\"'.css", "b{}", ""},
      {"files/sub/index.html", "<p>index</p>", ""},
      {"files/script@host.name", "void 0;", "text/javascript; charset=utf-8"},
  }};
  const dist::FileTree tree_{files_};
  const http::Handler serve_ = FileServer(tree_);

  Answer get(std::string_view target, pelorn::testing::HeaderList headers = {},
             std::string_view method = "GET") {
    return Serve(serve_, method, target, headers);
  }
};

TEST_F(FileServerTest, ServesFilesWithTheirTypes) {
  // The type can come from three places: the extension, the bytes of a file without one, or the
  // type stored with the entry. The row with %3C and %22 also shows that the target is decoded
  // before the lookup.
  const struct {
    const char* target;
    const char* type;
    const char* body;
  } cases[] = {
      {"/files/digits.txt", "text/plain; charset=utf-8", "0123456789"},
      {"/files/noext", "text/plain; charset=utf-8", "plain words"},  // sniffed
      {"/files/x%3C&%3E%22'.css", "text/css; charset=utf-8", "b{}"},
      {"/files/script@host.name", "text/javascript; charset=utf-8", "void 0;"},
      {"/files/empty.txt", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = get(c.target);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.Get("Content-Type"), c.type);
    EXPECT_EQ(a.Get("Accept-Ranges"), "bytes");
    // The length is derived from the expected body, so the empty file must still send the header,
    // with "0".
    EXPECT_EQ(a.Get("Content-Length"), std::to_string(std::string_view(c.body).size()));
    EXPECT_FALSE(a.Has("Last-Modified"));
    EXPECT_EQ(a.body, c.body);
  }
}

// The handler does not look at the method when it picks a file. The body is expected for HEAD too,
// so dropping it is not this handler's job.
TEST_F(FileServerTest, AnyMethodIsServed) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
    SCOPED_TRACE(method);
    auto a = get("/files/digits.txt", {}, method);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.Get("Content-Length"), "10");
    EXPECT_EQ(a.body, "0123456789");
  }
}

TEST_F(FileServerTest, ByteRanges) {
  const struct {
    const char* range;
    unsigned status;
    const char* content_range;
    const char* body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=-100", 206, "bytes 0-9/10", "0123456789"},
      {"bytes= 2-2 ", 206, "bytes 2-2/10", "2"},
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=3-1", 416, "<none>", "invalid range\n"},
      {"bytes=x-1", 416, "<none>", "invalid range\n"},
      {"bytes=1", 416, "<none>", "invalid range\n"},
      {"items=0-1", 416, "<none>", "invalid range\n"},
      {"bytes=0-9,0-9", 200, "<none>", "0123456789"},  // more than the file: ignored
      {"bytes=10-,2-3", 206, "bytes 2-3/10", "23"},    // the unsatisfiable part is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto a = get("/files/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Get("Content-Range"), c.content_range);
    EXPECT_EQ(a.body, c.body);
    if (c.status == 416) {
      EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(FileServerTest, SeveralRangesAreAnsweredAsMultipart) {
  auto a = get("/files/digits.txt", {{"Range", "bytes=0-1,-2"}});
  ASSERT_EQ(a.status, 206u);
  const std::string type = a.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // This has to be fatal: the substr below throws if the header is shorter than the prefix.
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is taken from the header and then used to build the expected body, so the test
  // relies on its length but not on its characters.
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // The suffix "-2" becomes 8-9. Each part has its own range and type headers, a blank line and
  // its bytes; the closing delimiter has two extra dashes.
  EXPECT_EQ(a.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; " +
                        "charset=utf-8\r\n\r\n01\r\n--" + b +
                        "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; " +
                        "charset=utf-8\r\n\r\n89\r\n--" + b + "--\r\n");
  // The length counts the delimiters and part headers as well, not just the four bytes of file
  // data.
  EXPECT_EQ(a.Get("Content-Length"), std::to_string(a.body.size()));
}

TEST_F(FileServerTest, ConditionalRequestsWithoutValidators) {
  // An empty file ignores a range it cannot meet.
  EXPECT_EQ(get("/files/empty.txt", {{"Range", "bytes=5-"}}).status, 200u);
  // An If-Range can never match a file without an entity tag or time: the whole file is sent.
  auto a = get("/files/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "0123456789");
  // A named tag cannot match a file that has none, so If-Match fails, while "*" asks only that the
  // file exists.
  EXPECT_EQ(get("/files/digits.txt", {{"If-Match", "\"x\""}}).status, 412u);
  EXPECT_EQ(get("/files/digits.txt", {{"If-Match", "*"}}).status, 200u);
  // "*" matches any existing file, so If-None-Match fails here: GET is told 304, other methods
  // such as POST get 412.
  EXPECT_EQ(get("/files/digits.txt", {{"If-None-Match", "*"}}).status, 304u);
  EXPECT_EQ(get("/files/digits.txt", {{"If-None-Match", "*"}}, "POST").status, 412u);
  EXPECT_EQ(get("/files/digits.txt", {{"If-None-Match", "\"x\""}}).status, 200u);
  // Without a modification time there is nothing to compare, so the date is ignored and the file
  // is sent.
  EXPECT_EQ(
      get("/files/digits.txt", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}).status,
      200u);
}

TEST_F(FileServerTest, DirectoriesAreListedOrServeTheirIndex) {
  auto list = get("/files/");
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(list.Get("Content-Type"), "text/html; charset=utf-8");
  // Files and directories are sorted together by name, and directories end in a slash. The last
  // name is escaped twice over in different ways: percent-encoded in the href, where "&" stays as
  // it is, and HTML-escaped in the visible text.
  EXPECT_EQ(list.body,
            "<pre>\n"
            "<a href=\"digits.txt\">digits.txt</a>\n"
            "<a href=\"empty.txt\">empty.txt</a>\n"
            "<a href=\"noext\">noext</a>\n"
            "<a href=\"script@host.name\">script@host.name</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x%3C&%3E%22%27.css\">x&lt;&amp;&gt;&#34;&#39;.css</a>\n"
            "</pre>\n");
  // No entry stands for a directory; "files/" exists only as the leading part of the file paths.
  EXPECT_EQ(get("/").body, "<pre>\n<a href=\"files/\">files/</a>\n</pre>\n");

  auto index = get("/files/sub/");
  EXPECT_EQ(index.status, 200u);
  EXPECT_EQ(index.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<p>index</p>");
}

// Locations are relative, so they resolve against the requested URL: "../digits.txt" from
// /files/digits.txt/ leads to /files/digits.txt, and "./" from the index file leads to
// /files/sub/. The query survives the redirect.
TEST_F(FileServerTest, CanonicalSlashesByRelativeRedirect) {
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/files", "files/"},
      {"/files/sub?x=1", "sub/?x=1"},
      {"/files/digits.txt/", "../digits.txt"},
      {"/files/sub/index.html", "./"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = get(c.target);
    EXPECT_EQ(a.status, 301u);
    EXPECT_EQ(a.Get("Location"), c.location);
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(FileServerTest, NotFoundDropsCachingAndEncodingHeaders) {
  for (const char* target : {"/files/missing.js", "/files/digits.txt/more", "/nope/"}) {
    SCOPED_TRACE(target);
    http::ResponseWriter w;
    for (const char* h : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
      // These stand for headers that an outer handler set for a successful answer. They would
      // describe the wrong content on an error, so the 404 path must remove them and leave X-Kept
      // alone.
      w.Header().set(h, "x");
    }
    w.Header().set("X-Kept", "y");
    serve_(w, pelorn::testing::MakeRequest("GET", target));
    w.Finish();
    EXPECT_EQ(w.Status(), 404u);
    EXPECT_EQ(w.Body(), "404 page not found\n");
    for (const char* h : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
      EXPECT_EQ(w.Header().find(h), w.Header().end()) << h;
    }
    EXPECT_EQ(w.Header()["X-Kept"], "y");
    EXPECT_EQ(w.Header()["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(w.Header()["X-Content-Type-Options"], "nosniff");
  }
}

// The last extension decides, without regard to case. An unknown extension, or none, gives an
// empty result.
TEST(TypeByExtension, WebTypes) {
  EXPECT_EQ(TypeByExtension("a.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension("a.min.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension("user@example.com"), "");
  EXPECT_EQ(TypeByExtension("README"), "");
}

}  // namespace
}  // namespace pelorn::router
