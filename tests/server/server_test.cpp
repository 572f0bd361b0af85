#include "server/server.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "server/server_harness.h"
#include "server/session.h"

namespace pelorn::server {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::HeaderOf;
using testing::RawConn;
using testing::RunningServer;
using testing::ServerOptions;
using testing::Shell;
using testing::StatusOf;

// Answers with what the handler was given, one field per line.
void echo(http::ResponseWriter& w, const http::Request& r) {
  w.Header().set("Content-Type", "text/plain");
  // The body comes last because it may contain line ends itself; the four fields before it can be
  // found between newlines. "GET /x?y" gives "GET", "/x", "y" and the client's address with its
  // port, then an empty body.
  w.Write(std::string(r.Method()) + "\n" + r.path + "\n" + r.raw_query + "\n" + r.remote + "\n" +
          r.Body());
}

std::string get(unsigned short port, const std::string& target, const std::string& extra = "") {
  RawConn c(port);
  EXPECT_TRUE(c.ok());
  // "Connection: close" makes the server end the connection, so ReadAll returns at the close and
  // not after its ten seconds. `extra` holds whole header lines, each with its own CRLF.
  c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
  return c.ReadAll(10s);
}

TEST(SplitTarget, DecodesThePathOnlyAndRefusesBrokenEscapes) {
  // The target is cut at the first "?" and only the part before it is decoded: "/a%2fb?x=%2F+y"
  // gives path "/a/b" and query "x=%2F+y". A plus sign stays a plus, and an absolute URL loses its
  // scheme and host. The expected path for "/%00" is built with an explicit length of 2, since a
  // plain literal would end at the NUL.
  const struct {
    std::string_view target;
    std::optional<std::string> path;  // nullopt: refused
    std::string_view query;
  } cases[] = {
      {"/a%2Fb", "/a/b", ""},
      {"/a%2fb?x=%2F+y", "/a/b", "x=%2F+y"},
      {"/%41%62%7e", "/Ab~", ""},
      {"/a+b", "/a+b", ""},
      {"/%00", std::string("/\0", 2), ""},
      {"/a%20", "/a ", ""},
      {"/?", "/", ""},
      {"*", "*", ""},
      {"http://host:1/p%20q?z", "/p q", "z"},
      {"http://host", "/", ""},
      {"/%zz", std::nullopt, ""},
      {"/%a", std::nullopt, ""},
      {"/a%", std::nullopt, ""},
      {"/a%?x", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"a/b", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string path;
    std::string query;
    ASSERT_EQ(splitTarget(c.target, path, query), c.path.has_value());
    // After a refusal the two output strings are not looked at, so their content is left open.
    if (c.path) {
      EXPECT_EQ(path, *c.path);
      EXPECT_EQ(query, c.query);
    }
  }
}

TEST(Server, HandsTheHandlerDecodedPathQueryAndRemote) {
  RunningServer s({.handler = echo});
  ASSERT_NE(s.port(), 0);
  int status = 0;
  const std::string out = Shell(
      "curl -sS --max-time 10 -X POST --data-binary 'the body' "
      "'http://127.0.0.1:" +
          std::to_string(s.port()) + "/a%20b/%C3%A9?x=1%202&y'",
      &status);
  ASSERT_EQ(status, 0) << out;
  // Only the start is compared because the client's port, which follows the last colon, differs
  // from run to run. The two escapes %C3%A9 arrive as the two bytes of one UTF-8 letter, while the
  // query keeps its %20.
  const std::string prefix = "POST\n/a b/\xC3\xA9\nx=1%202&y\n127.0.0.1:";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  EXPECT_TRUE(out.ends_with("\nthe body")) << out;
}

TEST(Server, TargetForms) {
  RunningServer s({.handler = echo});
  // Doubled slashes are kept, and escaped ones are decoded without being merged: "/%2Fenc%2f"
  // becomes "//enc/". For the refused targets just the status is checked.
  const struct {
    std::string target;
    int status;
    std::string path;
  } cases[] = {
      {"/plain", 200, "/plain"},
      {"//double//slash", 200, "//double//slash"},
      {"/%2Fenc%2f?q=%41", 200, "//enc/"},
      {"http://example.com/abs?z", 200, "/abs"},
      {"/bad%zzescape", 400, ""},
      {"/bad%2", 400, ""},
      {"relative", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string resp = get(s.port(), c.target);
    EXPECT_EQ(StatusOf(resp), c.status) << resp;
    if (c.status == 200) {
      const std::string body = BodyOf(resp);
      // The echoed body starts with "GET" and a newline, four characters, so the path starts at
      // offset 4. For "/plain" the next newline is at 10, which gives a length of 6.
      EXPECT_EQ(body.substr(4, body.find('\n', 4) - 4), c.path);
    }
  }
}

TEST(Server, RemoteOfAnIpv6ClientIsBracketed) {
  RunningServer s({.handler = echo, .addr = "[::1]:0"});
  // Port 0 means that listening failed, which on a host without IPv6 says nothing about the
  // server.
  if (s.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  RawConn c(s.port(), "::1");
  ASSERT_TRUE(c.ok());
  c.Send("GET /v6 HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string resp = c.ReadResponse(10s);
  // The address is on a line of its own in the echo, so the newline before the bracket shows that
  // nothing precedes it.
  EXPECT_NE(BodyOf(resp).find("\n[::1]:"), std::string::npos) << resp;
}

TEST(Server, KeepAliveFollowsTheHttpVersion) {
  RunningServer s({.handler = echo});
  const struct {
    std::string name;
    std::string request;
    bool stays_open;
    // HeaderOf gives "" for an absent header, so an empty value here expects the server to send
    // none: it speaks up only where the outcome departs from the version's default, or where a 1.1
    // client asked for the close.
    std::string connection;  // the response's Connection header
  } cases[] = {
      {"1.1 default", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "close"},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", false, ""},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    ASSERT_TRUE(conn.ok());
    // Three rounds on one socket show that the connection is really reused; where a close is
    // expected there can be only one.
    for (int round = 0; round < (c.stays_open ? 3 : 1); ++round) {
      ASSERT_TRUE(conn.Send(c.request));
      const std::string resp = conn.ReadResponse(10s);
      ASSERT_EQ(StatusOf(resp), 200) << resp;
      // The answer carries the version of the request, so a 1.0 client gets a 1.0 status line.
      EXPECT_EQ(resp.substr(0, 8),
                c.request.find("HTTP/1.0") != std::string::npos ? "HTTP/1.0" : "HTTP/1.1");
      EXPECT_EQ(HeaderOf(resp, "Connection"), c.connection);
    }
    if (!c.stays_open) {
      EXPECT_TRUE(conn.WaitClosed(5s));
    }
  }
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer s({.handler = echo});
  RawConn c(s.port());
  // All three requests leave in one write. The body "abc" is followed directly by the next "GET",
  // so only the Content-Length of 3 tells the server where the third request starts.
  ASSERT_TRUE(
      c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nPOST /two HTTP/1.1\r\nHost: x\r\n"
             "Content-Length: 3\r\n\r\nabcGET /three HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* path : {"/one", "/two", "/three"}) {
    // One read may bring in several answers; ReadResponse returns the first and keeps the rest for
    // the next round.
    const std::string resp = c.ReadResponse(10s);
    EXPECT_NE(BodyOf(resp).find(std::string("\n") + path + "\n"), std::string::npos) << resp;
  }
}

TEST(Server, AnswerCarriesSniffedTypeLengthAndDate) {
  // The /html and /teapot branches set no Content-Type, which leaves the type to be worked out
  // from the body. /html also sets no status and so relies on the default of 200.
  RunningServer s({.handler = [](http::ResponseWriter& w, const http::Request& r) {
    if (r.path == "/html") w.Write("<html><body>hi</body></html>");
    if (r.path == "/teapot") {
      w.Header().set("X-Extra", "yes");
      w.WriteHeader(418);
      w.Write("short and stout");
    }
    if (r.path == "/empty") w.WriteHeader(204);
    if (r.path == "/odd") w.WriteHeader(299);
  }});
  std::string resp = get(s.port(), "/html");
  EXPECT_EQ(StatusOf(resp), 200);
  EXPECT_EQ(HeaderOf(resp, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(HeaderOf(resp, "Content-Length"), "28");
  EXPECT_TRUE(HeaderOf(resp, "Date").ends_with(" GMT")) << resp;

  resp = get(s.port(), "/teapot");
  EXPECT_EQ(StatusOf(resp), 418);
  EXPECT_EQ(HeaderOf(resp, "X-Extra"), "yes");
  EXPECT_EQ(HeaderOf(resp, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(BodyOf(resp), "short and stout");

  // 299 has no standard reason phrase, so the server has to make one from the number.
  EXPECT_TRUE(get(s.port(), "/odd").starts_with("HTTP/1.1 299 status code 299\r\n"));

  resp = get(s.port(), "/empty");
  EXPECT_EQ(StatusOf(resp), 204);
  // A 204 answer has no body, and HTTP does not allow it a Content-Length, not even 0.
  EXPECT_EQ(HeaderOf(resp, "Content-Length"), "");
  EXPECT_EQ(BodyOf(resp), "");

  RawConn c(s.port());
  c.Send("HEAD /html HTTP/1.1\r\nHost: x\r\n\r\nGET /teapot HTTP/1.1\r\nHost: x\r\n\r\n");
  // ReadAll is used because ReadResponse would trust the HEAD answer's Content-Length of 28 and
  // take the first 28 bytes of the next answer for its body. The connection stays open, so this
  // call lasts the full 1500 ms.
  const std::string all = c.ReadAll(1500ms);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  EXPECT_EQ(HeaderOf(all, "Content-Length"), "28");
  // No body after the HEAD answer: the next answer follows its header directly.
  EXPECT_TRUE(BodyOf(all).starts_with("HTTP/1.1 418")) << all;
}

TEST(Server, HandlerExceptionGives500AndTheConnectionGoesOn) {
  RunningServer s({.handler = [](http::ResponseWriter& w, const http::Request& r) {
    // Set before the throw, so the 500 answer must drop headers the handler had already prepared.
    w.Header().set("X-Partial", "1");
    if (r.path == "/throw") throw std::runtime_error("boom");
    // An int is not a std::exception, so this one passes only if the server catches every type.
    if (r.path == "/throw-int") throw 42;
    w.Write("fine");
  }});
  RawConn c(s.port());
  // All three requests share one connection; the last shows that two failed handlers did not end
  // it.
  for (const char* path : {"/throw", "/throw-int", "/ok"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string resp = c.ReadResponse(10s);
    if (std::string(path) == "/ok") {
      EXPECT_EQ(StatusOf(resp), 200);
      EXPECT_EQ(BodyOf(resp), "fine");
    } else {
      EXPECT_EQ(StatusOf(resp), 500) << resp;
      EXPECT_EQ(BodyOf(resp), "Internal Server Error\n");
      EXPECT_EQ(HeaderOf(resp, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(HeaderOf(resp, "X-Partial"), "");
    }
  }
}

TEST(Server, BodyOverTheLimitIsRefusedBeforeTheHandler) {
  // Raised by the handler while the test reads it from another thread, hence atomic.
  std::atomic<int> calls{0};
  RunningServer s({.handler =
                       [&](http::ResponseWriter& w, const http::Request& r) {
                         ++calls;
                         w.Write(std::to_string(r.Body().size()));
                       },
                   .body_limit = 1024});
  const std::string body(2000, 'x');
  // The three forms reach the limit differently: a declared length with its body, a declared
  // length alone, which must be refused without waiting for bytes that never come, and a chunk
  // whose size is known only on the way. 7d0 in hex is 2000, the size of `body`.
  const struct {
    std::string name;
    std::string request;
  } refused[] = {
      {"content-length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + body},
      {"length only", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + body +
                      "\r\n0\r\n\r\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    // The result is ignored, because the server may refuse and close while the body is still being
    // sent.
    conn.Send(c.request);
    const std::string resp = conn.ReadResponse(10s);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << resp;
    EXPECT_EQ(BodyOf(resp), "Request body too large\n");
    EXPECT_TRUE(conn.WaitClosed(5s));
  }
  EXPECT_EQ(calls.load(), 0);

  // Exactly 1024 bytes pass, so the limit itself is still allowed.
  RawConn conn(s.port());
  conn.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'y'));
  EXPECT_EQ(BodyOf(conn.ReadResponse(10s)), "1024");
}

// `n` header fields X-Big-0... of 50 KiB each.
std::string bigFields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "X-Big-" + std::to_string(i) + ": " + std::string(50 << 10, 'h') + "\r\n";
  return out;
}

TEST(Server, DefaultLimitsAreGenerous) {
  RunningServer s({.handler = [](http::ResponseWriter& w, const http::Request& r) {
    std::size_t header = 0;
    // Counts the values of all fields, Host and Content-Length included, but not their names.
    for (const auto& f : r.msg) header += f.value().size();
    w.Write(std::to_string(r.Body().size()) + " " + std::to_string(header));
  }});
  // 4 MiB of body and 200 KiB of header pass; 16 MiB + 1 and 2 MiB of header do not.
  RawConn c(s.port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\n" + bigFields(4) +
         "Content-Length: " + std::to_string(4 << 20) + "\r\n\r\n" + std::string(4 << 20, 'b'));
  // The header sum is four values of 51200 bytes, then 1 for the "x" of Host and 7 for the digits
  // of "4194304": 204808.
  EXPECT_EQ(BodyOf(c.ReadResponse(20s)),
            std::to_string(4 << 20) + " " + std::to_string((200 << 10) + 1 + 7));

  // Only the length is sent, one byte over 16 MiB; the refusal must come from the header alone.
  RawConn big(s.port());
  big.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((16 << 20) + 1) +
           "\r\n\r\n");
  EXPECT_EQ(StatusOf(big.ReadResponse(10s)), 413);

  RawConn header(s.port());
  // 41 fields of 51200 bytes make 2099200, just over 2 MiB (2097152).
  header.Send("GET / HTTP/1.1\r\nHost: x\r\n" + bigFields(41) + "\r\n");
  EXPECT_EQ(StatusOf(header.ReadResponse(10s)), 431);
}

TEST(Server, MalformedRequestsGetAnErrorAndAClose) {
  RunningServer s({.handler = echo});
  // After any of these the server cannot tell where a next request would start, so an answer alone
  // is not enough and the close is checked too. That is also why each case gets a fresh
  // connection.
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"NONSENSE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-One: " + std::string(1 << 20, 'v') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      // A body framed by anything but a final chunked, or framed twice.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n"
       "hello",
       400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: identity\r\n\r\n"
       "hello",
       400},
      // Bare LF line ends: refused at once, not after the read time-out.
      {"GET / HTTP/1.1\nHost: x\n\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", 400},
      {"GET / HTTP/1.1\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(s.port());
    conn.Send(c.request);
    EXPECT_EQ(StatusOf(conn.ReadResponse(10s)), c.status);
    EXPECT_TRUE(conn.WaitClosed(5s));
  }
}

// A body that stops short or breaks its framing still reaches the handler, with the reason;
// its answer goes out when the client can still read it, and the connection ends after it.
TEST(Server, BodyThatCannotBeReadReachesTheHandlerWithTheReason) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  RunningServer s({.handler = [&](http::ResponseWriter& w, const http::Request& r) {
    {
      std::lock_guard lock(mu);
      // The reason is recorded under the lock, and the lock is released before the notify so that
      // the woken test can take it at once.
      seen.push_back(r.body_error ? r.body_error->Text() : "read whole");
    }
    cv.notify_all();
    w.WriteHeader(500);
    // The size shows how much of the body was kept before the error. With 50 bytes declared and
    // "{}" sent it is 2; with a chunk of size "a", ten bytes, and only "hello" sent it is 5.
    w.Write("got " + std::to_string(r.Body().size()));
  }});
  enum class clientEnd { kStays, kHalfCloses, kResets };
  const std::string short_body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{}";
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string name;
    std::string request;
    clientEnd end;
    std::string reason;
    std::string answer;  // empty: none can reach the client
  } cases[] = {
      {"chunk longer than its size", chunked + "5\r\nhelloXX\r\n0\r\n\r\n", clientEnd::kStays,
       "bad chunk", "got 5"},
      {"chunk size not hex", chunked + "zz\r\nhello\r\n", clientEnd::kStays, "bad chunk", "got 0"},
      {"half-closed mid-body", short_body, clientEnd::kHalfCloses, "partial message", "got 2"},
      {"half-closed mid-chunk", chunked + "a\r\nhello", clientEnd::kHalfCloses, "partial message",
       "got 5"},
      {"reset mid-body", short_body, clientEnd::kResets, "Connection reset by peer", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the request goes out, so the wait below recognises this case's entry among
    // those of earlier cases.
    const std::size_t before = seen.size();
    auto conn = std::make_unique<RawConn>(s.port());
    ASSERT_TRUE(conn->Send(c.request));
    // Only the sending side is closed: the server sees the end of the input, yet the client can
    // still read the answer.
    if (c.end == clientEnd::kHalfCloses) ::shutdown(conn->fd(), SHUT_WR);
    if (c.end == clientEnd::kResets) {
      // Wait until the server holds the request, then close with RST instead of FIN.
      std::this_thread::sleep_for(200ms);
      // Lingering switched on with a time of zero makes close discard the connection with an RST.
      const linger hard{1, 0};
      ::setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      conn.reset();
    }
    {
      std::unique_lock lock(mu);
      // The handler may have run before this wait starts; the predicate then holds at once, and
      // the notify that has already passed does no harm.
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen.size() > before; }));
      EXPECT_EQ(seen.back(), c.reason);
    }
    // After a reset `conn` is null, so the loop must go on before the reads below.
    if (c.answer.empty()) continue;
    const std::string resp = conn->ReadResponse(10s);
    EXPECT_EQ(StatusOf(resp), 500) << resp;
    EXPECT_EQ(BodyOf(resp), c.answer);
    EXPECT_EQ(HeaderOf(resp, "Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed(5s));
  }
}

// Beast's message holds at most 64 KiB per field; a longer one is kept beside it, so that one
// field may take all of the header's 1 MiB.
TEST(Server, OneFieldMayFillTheWholeHeader) {
  RunningServer s({.handler = [](http::ResponseWriter& w, const http::Request& r) {
    std::string out;
    for (const auto& [name, value] : r.long_fields) {
      // Names are cut to five characters so that a 100 KiB one stays readable: "X-" and 102400
      // letters show as "X-nnn:102402". The "!" marks a value that did not arrive intact.
      out += name.substr(0, 5) + ":" + std::to_string(name.size()) + "=" +
             std::to_string(value.size()) + (value == std::string(value.size(), 'v') ? "" : "!") +
             " ";
    }
    // The fields around it are still in the message.
    w.Write(out + std::string(r.msg["X-Before"]) + std::string(r.msg["X-After"]));
  }});
  const auto request = [](const std::string& field) {
    return "GET / HTTP/1.1\r\nHost: x\r\nX-Before: a\r\n" + field + "\r\nX-After: b\r\n\r\n";
  };
  // Room left in the 1 MiB for everything but the one field.
  const std::size_t most = kHeaderLimit - 100;
  // In these requests everything but the value takes 61 bytes, so the 100 kept free in `most` are
  // enough to stay inside the total. The 70000-byte fields are just long enough to pass the 65536
  // of one field.
  const struct {
    std::string name;
    std::string field;
    int status;
    std::string body;
  } cases[] = {
      {"200 KiB value", "X-Big: " + std::string(200 << 10, 'v'), 200, "X-Big:5=204800 ab"},
      {"value just inside the total", "X-Big: " + std::string(most, 'v'), 200,
       "X-Big:5=" + std::to_string(most) + " ab"},
      {"blanks around the value", "X-Big: \t " + std::string(70000, 'v') + " \t", 200,
       "X-Big:5=70000 ab"},
      {"100 KiB name", "X-" + std::string(100 << 10, 'n') + ": vv", 200, "X-nnn:102402=2 ab"},
      {"value beyond the total", "X-Big: " + std::string(kHeaderLimit, 'v'), 431, ""},
      // What the parser reads itself stays with it, and so does a field it refuses anyway.
      {"framing field", "Transfer-Encoding: " + std::string(70000, 'x'), 431, ""},
      {"control character", "X-Big: " + std::string(70000, 'v') + "\x01", 400, ""},
      {"folded", "X-Big: " + std::string(70000, 'v') + "\r\n more", 431, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send(request(c.field)));
    const std::string resp = conn.ReadResponse(20s);
    // Only the start of a failed answer is printed.
    EXPECT_EQ(StatusOf(resp), c.status) << resp.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(resp), c.body);
    }
  }

  // And from a real client.
  pelorn::testing::TempDir dir;
  // The header goes through a file because Linux limits a single command argument to 128 KiB, and
  // this value alone has 200. The request below sends no X-After, so the answer ends in "a" and
  // not "ab".
  pelorn::testing::WriteFile(dir.File("header"), "X-Big: " + std::string(200 << 10, 'v') + "\n");
  int status = 0;
  const std::string out =
      Shell("curl -sS --max-time 10 -H @" + dir.File("header") +
                " -H 'X-Before: a' http://127.0.0.1:" + std::to_string(s.port()) + "/",
            &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "X-Big:5=204800 a");
}

TEST(Server, ExpectContinueIsAnswered) {
  RunningServer s({.handler = echo});
  RawConn c(s.port());
  // The body is held back, as a client does that waits for permission.
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer has no Content-Length, so ReadResponse takes its header as the whole answer
  // and leaves the final one for the next call.
  EXPECT_EQ(c.ReadResponse(10s), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  EXPECT_TRUE(BodyOf(c.ReadResponse(10s)).ends_with("\nhello"));
}

TEST(Server, RequestsRunConcurrently) {
  // Two requests that each wait for the other can only finish when both run at once.
  std::atomic<int> arrived{0};
  RunningServer s({.handler = [&](http::ResponseWriter& w, const http::Request&) {
    ++arrived;
    // The deadline keeps a server that runs requests one by one from hanging: its first handler
    // gives up after 10 s and says "alone". The clients wait 15 s, longer than that, so the
    // failure shows up as this word and not as an empty answer.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    w.Write(arrived.load() >= 2 ? "together" : "alone");
  }});
  RawConn a(s.port());
  RawConn b(s.port());
  a.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(BodyOf(a.ReadResponse(15s)), "together");
  EXPECT_EQ(BodyOf(b.ReadResponse(15s)), "together");
}

TEST(Server, ChunkedBodyIsRead) {
  RunningServer s({.handler = echo});
  RawConn c(s.port());
  c.Send(
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  const std::string resp = c.ReadResponse(10s);
  EXPECT_EQ(StatusOf(resp), 200);
  // Only the chunk's content may remain: the size line and the final "0" are framing, not body.
  EXPECT_TRUE(BodyOf(resp).ends_with("\nhello"));
}

// Holds every request for /slow, /read and under /tree/ until released; answers the rest at
// once.
struct heldHandler {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // `held` counts requests that reached the wait on /slow, `ran` counts every call of the handler.
  // Neither goes down again.
  std::atomic<int> held{0};
  std::atomic<int> ran{0};

  http::Handler handler() {
    return [this](http::ResponseWriter& w, const http::Request& r) {
      ++ran;
      if (r.path == "/slow" || r.path == "/read" || r.path.starts_with("/tree/")) {
        ++held;
        std::unique_lock lock(mu);
        cv.wait_for(lock, 20s, [&] { return released; });
      }
      w.Write("done " + r.path);
    };
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(Server, HeldSlowRequestsLeaveTheOtherHandlersFree) {
  heldHandler h;
  RunningServer s({.handler = h.handler(),
                   .limits = Limits{.max_handlers = 4,
                                    .max_slow_handlers = 2,
                                    .slow_paths = {"/slow"},
                                    .admission_wait = 500ms}});
  // RawConn can be neither copied nor moved, so the vector holds pointers.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.port()));
    // For the first two, the loop below polls until `held` has reached i + 1, for at most ten
    // seconds. The other two are sent without a wait, as they are not expected to reach the
    // handler.
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // The first two must be the ones holding the slots, whatever order the strands run in.
    for (int t = 0; t < 1000 && i < 2 && h.held.load() <= i; ++t) std::this_thread::sleep_for(10ms);
  }
  // Two slow ones hold their share; the other two find no slot and are told to come back.
  for (int i = 0; i < 2; ++i) {
    const std::string resp = slow[2 + i]->ReadResponse(10s);
    EXPECT_EQ(StatusOf(resp), 503) << resp;
    EXPECT_EQ(HeaderOf(resp, "Retry-After"), "5");
    EXPECT_TRUE(HeaderOf(resp, "Content-Type").starts_with("text/plain"));
  }
  // Still two: the refusals did not come from a slow request ending early.
  EXPECT_EQ(h.held.load(), 2);
  // Two of the four slots stay taken by slow requests, and the fast ones must get by with the
  // rest.
  for (int i = 0; i < 5; ++i) {
    RawConn fast(s.port());
    fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(BodyOf(fast.ReadResponse(10s)), "done /fast");
  }
  h.release();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(BodyOf(slow[i]->ReadResponse(10s)), "done /slow");
  // Two slow requests and five fast ones.
  EXPECT_EQ(h.ran.load(), 7);  // the refused ones never ran
}

// A request to a slow path that the request itself shows cannot wait on a peer takes an intake
// slot: with the slow share full it is still handled, while the next slow one is refused.
TEST(Server, SlowPathRequestJudgedQuickTakesAnIntakeSlot) {
  heldHandler h;
  RunningServer s({.handler = h.handler(),
                   .limits = Limits{.max_handlers = 4,
                                    .max_slow_handlers = 1,
                                    .slow_paths = {"/slow"},
                                    .slow_request =
                                        [](const http::Request& r) {
                                          return r.msg.find("X-Quick") == r.msg.end();
                                        },
                                    .admission_wait = 500ms}});
  RawConn slow(s.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 1000 && h.held.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(h.held.load(), 1);
  RawConn quick(s.port());
  quick.Send("GET /slow HTTP/1.1\r\nHost: x\r\nX-Quick: 1\r\n\r\n");
  for (int i = 0; i < 1000 && h.held.load() == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.held.load(), 2);
  RawConn refused(s.port());
  refused.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(refused.ReadResponse(10s)), 503);
  h.release();
  EXPECT_EQ(BodyOf(slow.ReadResponse(10s)), "done /slow");
  EXPECT_EQ(BodyOf(quick.ReadResponse(10s)), "done /slow");
}

// The reads' share is matched by exact path or subtree and is bounded apart from the slow one:
// with both full, a read is refused while the others, and paths that only look like reads, are
// answered at once.
TEST(Server, HeldReadsLeaveTheIntakeAndTheSlowShareFree) {
  heldHandler h;
  RunningServer s({.handler = h.handler(),
                   .limits = Limits{.max_handlers = 4,
                                    .max_slow_handlers = 1,
                                    .slow_paths = {"/slow"},
                                    .max_read_handlers = 1,
                                    .read_paths = {"/read", "/tree/"},
                                    .admission_wait = 500ms}});
  RawConn read(s.port());
  read.Send("GET /tree/a HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 1000 && h.held.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(h.held.load(), 1);
  // The slow share is the reads' neighbour, not part of it.
  RawConn slow(s.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 1000 && h.held.load() == 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(h.held.load(), 2);
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/read", 503}, {"/tree/b/c", 503}, {"/slow", 503},  {"/fast", 200},
      {"/tree", 200}, {"/read/x", 200},   {"/readx", 200}, {"/fast", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawConn conn(s.port());
    conn.Send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string resp = conn.ReadResponse(10s);
    EXPECT_EQ(StatusOf(resp), c.status) << resp;
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(resp), std::string("done ") + c.path);
    }
  }
  h.release();
  EXPECT_EQ(BodyOf(read.ReadResponse(10s)), "done /tree/a");
  EXPECT_EQ(BodyOf(slow.ReadResponse(10s)), "done /slow");
  // The refused ones never ran.
  EXPECT_EQ(h.ran.load(), 7);
}

// Requests outside the worker prefixes never wait for a slot: with every slot held, a page is
// still answered, and on the connection's own strand.
TEST(Server, PathsOutsideTheWorkerPrefixesNeedNoSlot) {
  heldHandler h;
  RunningServer s(
      {.handler = h.handler(),
       .limits = Limits{.max_handlers = 1, .worker_prefixes = {"/slow"}, .admission_wait = 500ms}});
  RawConn held(s.port());
  held.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait the second request could take the only slot and the first be refused.
  for (int i = 0; i < 1000 && h.held.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(h.held.load(), 1);
  RawConn refused(s.port());
  // "/slow/2" needs a slot because it starts with the prefix, but the handler holds only "/slow"
  // itself. Had it been let in, it would have been answered at once, so the 503 can come only from
  // the lack of a slot.
  refused.Send("GET /slow/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(refused.ReadResponse(10s)), 503);
  RawConn page(s.port());
  page.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(BodyOf(page.ReadResponse(10s)), "done /fast");
  h.release();
  EXPECT_EQ(BodyOf(held.ReadResponse(10s)), "done /slow");
}

TEST(Server, BodiesInFlightAreBoundedTogether) {
  heldHandler h;
  RunningServer s({.handler = h.handler(),
                   .limits = Limits{.max_inflight_body_bytes = 100, .admission_wait = 500ms}});
  RawConn first(s.port());
  // 80 of the 100 bytes are now in use. Another 80 would make 160 and is refused, while 20 more
  // make exactly 100 and pass.
  first.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 80\r\n\r\n" + std::string(80, 'a'));
  // Its body counts only once read: wait until its handler holds it.
  for (int i = 0; i < 1000 && h.held.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(h.held.load(), 1);
  // The second body does not fit beside the first: refused unread, and the connection closed.
  RawConn second(s.port());
  second.Send("POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 80\r\n\r\n" +
              std::string(80, 'b'));
  const std::string resp = second.ReadResponse(10s);
  EXPECT_EQ(StatusOf(resp), 503) << resp;
  EXPECT_EQ(HeaderOf(resp, "Retry-After"), "5");
  // The refused body was not read, so its bytes would be taken for the next request if the
  // connection went on.
  EXPECT_TRUE(second.WaitClosed(5s));
  // A small one still fits, and once the first is done its room is free again.
  RawConn small(s.port());
  small.Send("POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'c'));
  EXPECT_EQ(BodyOf(small.ReadResponse(10s)), "done /fast");
  h.release();
  // Reading this answer first makes sure the held handler has finished before the next large body
  // is sent.
  EXPECT_EQ(BodyOf(first.ReadResponse(10s)), "done /slow");
  RawConn third(s.port());
  third.Send("POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 80\r\n\r\n" + std::string(80, 'd'));
  EXPECT_EQ(BodyOf(third.ReadResponse(10s)), "done /fast");
}

TEST(Server, AtTheConnectionCapTheNextWaitsUntilOneEnds) {
  RunningServer s({.handler = echo, .limits = Limits{.max_connections = 2}});
  // On the heap so that it can be closed in the middle of the test.
  auto a = std::make_unique<RawConn>(s.port());
  RawConn b(s.port());
  // An answer on both connections proves that the server has accepted them; a successful connect
  // alone would not, since the kernel completes it by itself.
  b.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(StatusOf(b.ReadResponse(10s)), 200);
  a->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(StatusOf(a->ReadResponse(10s)), 200);
  // Connected by the kernel, but not taken while two are open.
  RawConn c(s.port());
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  // Empty because the time ran out. The request is not lost: it waits in the kernel's buffer.
  EXPECT_EQ(c.ReadResponse(1s), "");
  a.reset();
  // Answered without being sent again, now that closing the first connection has made room.
  EXPECT_EQ(StatusOf(c.ReadResponse(10s)), 200);
}

TEST(Server, WithoutARouterEverythingIsNotFound) {
  // The default options carry an empty handler, so the server must cope with having nothing to
  // call.
  RunningServer s({});
  const std::string resp = get(s.port(), "/");
  EXPECT_EQ(StatusOf(resp), 404);
  EXPECT_EQ(BodyOf(resp), "404 page not found\n");
}

TEST(Server, StartLogsTheAddress) {
  RunningServer s({.handler = echo});
  const auto lines = s.log().WithMsg("starting server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO"), std::string::npos);
  // The logged address is the configured one, with port 0, not the port the system picked.
  EXPECT_NE(lines[0].find(" port=127.0.0.1:0"), std::string::npos) << lines[0];
}

TEST(Server, ListenFailuresWarnAndLeaveTheServerWaiting) {
  // Keeps its port for the whole test, so the first case below finds it in use.
  RunningServer holder({.handler = echo});
  const std::string taken = "127.0.0.1:" + std::to_string(holder.port());
  const struct {
    std::string addr;
    std::string error;
  } cases[] = {
      {taken, "error=\"listen tcp " + taken + ": bind: address already in use\""},
      {"::1:9443", "error=\"listen tcp: address ::1:9443: too many colons in address\""},
      {"127.0.0.1", "error=\"listen tcp: address 127.0.0.1: missing port in address\""},
      {"127.0.0.1:99999", "error=\"listen tcp: address 127.0.0.1:99999: invalid port\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // The constructor returns even though listening fails; the error shows only in the log and in
    // the zero port.
    RunningServer s({.handler = echo, .addr = c.addr});
    EXPECT_EQ(s.port(), 0);
    const auto warn = s.log().WithMsg("failed to start server");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("level=WARN"), std::string::npos);
    EXPECT_NE(warn[0].find(c.error), std::string::npos) << warn[0];
    // Called by hand so that the counters can be read while `s` still exists. A server that never
    // listened must still stop the scheduler and cancel, once each.
    s.Shutdown();
    EXPECT_EQ(s.cron().shutdowns, 1);
    EXPECT_EQ(s.cancels(), 1);
  }
}

}  // namespace
}  // namespace pelorn::server
