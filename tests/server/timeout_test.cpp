// The 15-second read and write time-outs, and many idle connections. Each case is its own test
// so that ctest runs the slow ones side by side.
#include "server/server.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "server/server_harness.h"

namespace pelorn::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::BodyOf;
using testing::RawConn;
using testing::RunningServer;
using testing::Shell;
using testing::StatusOf;

// The read time-out can only end a connection late, never early; the upper bound is loose.
constexpr auto kNotBefore = 14500ms;
constexpr auto kNotAfter = 30s;

void ok(http::ResponseWriter& w, const http::Request&) { w.Write("ok"); }

// True when the peer has closed (or reset) the connection, waiting at most `wait`.
bool closedWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[4096];
  return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

TEST(Timeout, HeadersSentOneByteASecondAreCut) {
  RunningServer s({.handler = ok});
  RawConn c(s.port());
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
  const auto t0 = Clock::now();
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && Clock::now() - t0 < kNotAfter; ++i) {
    if (!c.Send(request.substr(i, 1)) || closedWithin(c.fd(), 1000ms)) {
      closed = true;
      break;
    }
  }
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(closed);
  EXPECT_GE(took, kNotBefore);
  EXPECT_LT(took, kNotAfter);
}

TEST(Timeout, KeptAliveConnectionIsCutWhenNoRequestFollows) {
  RunningServer s({.handler = ok});
  RawConn c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(BodyOf(c.ReadResponse(10s)), "ok");
  const auto t0 = Clock::now();
  ASSERT_TRUE(c.WaitClosed(kNotAfter));
  EXPECT_GE(Clock::now() - t0, kNotBefore);
}

TEST(Timeout, TlsHandshakeThatNeverCompletesIsCut) {
  RunningServer s({.tls = true, .handler = ok});
  ASSERT_NE(s.port(), 0);
  RawConn c(s.port());
  // A record header announcing a ClientHello that never comes.
  c.Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
  const auto t0 = Clock::now();
  ASSERT_TRUE(c.WaitClosed(kNotAfter));
  EXPECT_GE(Clock::now() - t0, kNotBefore);
}

TEST(Timeout, AnswerLaterThanTheWriteTimeoutIsNotSent) {
  RunningServer s({.handler = [](http::ResponseWriter& w, const http::Request&) {
    std::this_thread::sleep_for(16s);
    w.Write("too late");
  }});
  RawConn c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.ReadAll(40s, &closed), "");
  EXPECT_TRUE(closed);
}

TEST(Timeout, AnswerThatTheClientDoesNotReadIsCut) {
  constexpr std::size_t kBig = 64u << 20;
  RunningServer s({.handler = [](http::ResponseWriter& w, const http::Request&) {
    w.Write(std::string(kBig, 'z'));
  }});
  RawConn c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(17s);
  bool closed = false;
  const std::string got = c.ReadAll(20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(StatusOf(got), 200);
  EXPECT_LT(got.size(), kBig);
}

TEST(Load, ManyIdleConnectionsDoNotStopOthers) {
  RunningServer plain({.handler = ok});
  RunningServer tls({.tls = true, .handler = ok});
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConn>(plain.port()));
    idle.push_back(std::make_unique<RawConn>(tls.port()));
    ASSERT_TRUE(idle[idle.size() - 1]->ok() && idle[idle.size() - 2]->ok());
  }
  // Half of the plain ones have started a request and stopped in the middle of its headers.
  for (std::size_t i = 0; i < idle.size(); i += 4) idle[i]->Send("GET / HTTP/1.1\r\nHo");
  int status = 0;
  EXPECT_EQ(Shell("curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(plain.port()) + "/",
                  &status),
            "ok");
  EXPECT_EQ(Shell("curl -sS -k --max-time 10 https://127.0.0.1:" + std::to_string(tls.port()) + "/",
                  &status),
            "ok");
}

}  // namespace
}  // namespace pelorn::server
