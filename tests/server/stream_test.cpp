// Streamed answers over real connections: curl and raw sockets on loopback, plain and TLS.
#include "server/server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/server_harness.h"

namespace pelorn::server {
namespace {

using namespace std::chrono_literals;
using testing::HeaderOf;
using testing::RawConn;
using testing::RunningServer;
using testing::Shell;
using testing::StatusOf;

constexpr std::size_t kPiece = 64 * 1024;
// Written before the stream starts; its length puts every later piece across a chunk's border.
constexpr std::string_view kPrefix = "name,uuid\n";

// Piece `i` of a streamed body: its number first, so that a piece lost, doubled or moved shows.
std::string piece(std::size_t i) {
  std::string p(kPiece, '\0');
  for (std::size_t j = 0; j < kPiece; ++j) p[j] = static_cast<char>('a' + (i * 7 + j) % 26);
  const std::string n = std::to_string(i) + "\n";
  p.replace(0, n.size(), n);
  return p;
}

std::string wholeBody(std::size_t pieces) {
  std::string out(kPrefix);
  for (std::size_t i = 0; i < pieces; ++i) out += piece(i);
  return out;
}

// The sanitizers' allocators and shadow memory grow with every page first touched and keep what
// is freed aside: resident memory there says nothing about the code's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif
#else
constexpr bool kMemoryTells = true;
#endif

// This process's resident memory, in KiB; 0 when unreadable.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Streams kPrefix then `pieces` pieces, counting its runs and, when `peak` is given, keeping the
// highest resident memory seen while it writes.
struct streamer {
  std::size_t pieces;
  std::atomic<int>* runs = nullptr;
  std::atomic<long>* peak = nullptr;

  void operator()(http::ResponseWriter& w, const http::Request&) const {
    w.Header().set("Content-Type", "text/csv");
    w.Write(kPrefix);
    w.Stream([*this](const http::ChunkWriter& out) {
      if (runs) ++*runs;
      for (std::size_t i = 0; i < pieces; ++i) {
        if (!out(piece(i))) return;
        if (peak && i % 16 == 0) {
          const long now = rssKiB();
          for (long was = peak->load(); now > was && !peak->compare_exchange_weak(was, now);) {
          }
        }
      }
    });
  }
};

// The answers of a raw transcript in order, each chunked body decoded; `has_body` false for an
// answer that ends with its header (HEAD). Stops at the first answer it cannot read whole;
// `used` gets the bytes the answers it gives took.
struct answer {
  std::string head;
  std::string body;
};
std::vector<answer> readAnswers(const std::string& all, const std::vector<bool>& has_body,
                                std::size_t& used) {
  std::vector<answer> out;
  std::size_t at = 0;
  used = 0;
  for (bool body : has_body) {
    const auto end = all.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    answer a{all.substr(at, end + 4 - at), ""};
    at = end + 4;
    if (body) {
      if (HeaderOf(a.head, "Transfer-Encoding") != "chunked") break;
      for (;;) {
        const auto line_end = all.find("\r\n", at);
        if (line_end == std::string::npos) return out;
        const std::size_t size = std::stoul(all.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) break;
        if (all.size() < at + size + 2 || all.compare(at + size, 2, "\r\n") != 0) return out;
        a.body.append(all, at, size);
        at += size + 2;
      }
      if (all.compare(at, 2, "\r\n") != 0) return out;
      at += 2;
    }
    out.push_back(std::move(a));
    used = at;
  }
  return out;
}

TEST(Stream, LargeAnswerArrivesWholeWhileMemoryStaysFlat) {
  constexpr std::size_t kPieces = 800;  // 50 MiB
  std::atomic<long> peak{0};
  const http::Handler h = [&](http::ResponseWriter& w, const http::Request& r) {
    streamer{r.path == "/warm" ? 1 : kPieces, nullptr, &peak}(w, r);
  };
  RunningServer plain({.handler = h});
  RunningServer tls({.tls = true, .handler = h});
  ASSERT_NE(plain.port(), 0);
  ASSERT_NE(tls.port(), 0);
  // The first request starts the handler threads: their memory is not the stream's.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(plain.port()) + "/warm",
                                 "https://127.0.0.1:" + std::to_string(tls.port()) + "/warm"}) {
    int status = 0;
    const std::string out = Shell("curl -sS -k --max-time 30 -o /dev/null '" + url + "'", &status);
    ASSERT_EQ(status, 0) << out;
  }
  pelorn::testing::TempDir dir;
  const struct {
    bool tls;
    bool http10;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "tls" : "plain") + (c.http10 ? " 1.0" : " 1.1"));
    const long before = rssKiB();
    ASSERT_GT(before, 0);
    peak = before;
    const std::string url = std::string(c.tls ? "https" : "http") +
                            "://127.0.0.1:" + std::to_string(c.tls ? tls.port() : plain.port()) +
                            "/export";
    int status = 0;
    const std::string out =
        Shell("curl -sS --max-time 120 -k " + std::string(c.http10 ? "--http1.0 " : "") + "-D " +
                  dir.File("head") + " -o " + dir.File("body") + " '" + url + "'",
              &status);
    ASSERT_EQ(status, 0) << out;

    std::ifstream head_file(dir.File("head"), std::ios::binary);
    const std::string head((std::istreambuf_iterator<char>(head_file)), {});
    EXPECT_EQ(StatusOf(head), 200) << head;
    EXPECT_EQ(HeaderOf(head, "Content-Type"), "text/csv");
    EXPECT_EQ(HeaderOf(head, "Content-Length"), "") << head;
    EXPECT_EQ(HeaderOf(head, "Transfer-Encoding"), c.http10 ? "" : "chunked") << head;

    // Compared a piece at a time: the test holds no more of the body than the server may.
    std::ifstream body(dir.File("body"), std::ios::binary);
    std::string got(kPrefix.size(), '\0');
    body.read(got.data(), static_cast<std::streamsize>(got.size()));
    ASSERT_EQ(got, kPrefix);
    for (std::size_t i = 0; i < kPieces; ++i) {
      got.resize(kPiece);
      body.read(got.data(), kPiece);
      ASSERT_EQ(body.gcount(), static_cast<std::streamsize>(kPiece)) << "piece " << i;
      ASSERT_TRUE(got == piece(i)) << "piece " << i;
    }
    EXPECT_EQ(body.get(), std::char_traits<char>::eof());

    if (kMemoryTells) {
      EXPECT_LT(peak.load() - before, 16 * 1024) << "KiB grown while streaming 50 MiB";
    }
  }
}

TEST(Stream, ConnectionGoesOnAfterAStreamedAnswerAndHeadGetsNone) {
  constexpr std::size_t kPieces = 3;
  std::atomic<int> runs{0};
  const http::Handler h = streamer{kPieces, &runs};
  RunningServer plain({.handler = h});
  RunningServer tls({.tls = true, .handler = h});
  const std::string whole = wholeBody(kPieces);

  // Pipelined: any byte after the HEAD answer's header would shift the answers behind it.
  RawConn c(plain.port());
  ASSERT_TRUE(
      c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  const std::string all = c.ReadAll(30s, &closed);
  EXPECT_TRUE(closed);
  std::size_t used = 0;
  const auto answers = readAnswers(all, {true, false, true}, used);
  ASSERT_EQ(answers.size(), 3u) << all.substr(0, 2000);
  EXPECT_EQ(used, all.size()) << "bytes beyond the three answers";
  EXPECT_EQ(answers[0].body, whole);
  EXPECT_EQ(HeaderOf(answers[1].head, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(answers[2].body, whole);
  EXPECT_EQ(HeaderOf(answers[2].head, "Connection"), "close");
  EXPECT_EQ(runs.load(), 2) << "the producer runs for the GETs only";

  // Over TLS curl takes the same connection for the second answer.
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/a";
  int status = 0;
  const std::string out = Shell(
      "curl -sS -k --max-time 30 -w '%{num_connects} %{size_download}\\n' "
      "-o /dev/null '" +
          url + "' -o /dev/null '" + url + "'",
      &status);
  ASSERT_EQ(status, 0) << out;
  const std::string size = std::to_string(whole.size());
  EXPECT_EQ(out, "1 " + size + "\n0 " + size + "\n");
}

TEST(Stream, ProducerThatThrowsLeavesTheBodyUnfinished) {
  RunningServer s({.handler = [](http::ResponseWriter& w, const http::Request&) {
    w.Stream([](const http::ChunkWriter& out) {
      out(piece(0));
      out(piece(1));
      throw std::runtime_error("the database went away");
    });
  }});
  RawConn c(s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  const std::string all = c.ReadAll(30s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(StatusOf(all), 200);
  EXPECT_EQ(HeaderOf(all, "Transfer-Encoding"), "chunked");
  // What was sent arrives, but no end of the body: a client cannot take it for whole.
  EXPECT_NE(all.find(piece(0).substr(0, 100)), std::string::npos);
  std::size_t used = 0;
  EXPECT_TRUE(readAnswers(all, {true}, used).empty()) << all.substr(all.size() - 100);
}

TEST(Stream, ClientThatStopsReadingEndsTheProducerAndTheConnection) {
  // Far more than the socket buffers on both ends take.
  constexpr std::size_t kEndless = std::size_t{1} << 16;
  std::promise<bool> stopped;
  RunningServer s({.handler = [&](http::ResponseWriter& w, const http::Request&) {
    w.Stream([&](const http::ChunkWriter& out) {
      const std::string p = piece(0);
      std::size_t i = 0;
      while (i < kEndless && out(p)) ++i;
      // Once refused, every later piece is refused too.
      stopped.set_value(i < kEndless && !out(p) && !out("x"));
    });
  }});
  RawConn c(s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto result = stopped.get_future();
  // One write time-out and some: the bound only keeps a broken build from hanging.
  ASSERT_EQ(result.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(c.WaitClosed(30s));
}

TEST(Stream, ShutdownStopsTheProducer) {
  std::promise<void> started;
  std::promise<bool> stopped;
  RunningServer s({.handler = [&](http::ResponseWriter& w, const http::Request&) {
    w.Stream([&](const http::ChunkWriter& out) {
      const std::string p = piece(0);
      bool ok = out(p);
      started.set_value();
      for (std::size_t i = 0; ok && i < (std::size_t{1} << 20); ++i) ok = out(p);
      stopped.set_value(!ok);
    });
  }});
  RawConn c(s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client keeps reading, so that only the shutdown can stop the stream.
  std::thread reader([&] { c.WaitClosed(60s); });
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  s.Shutdown();
  auto result = stopped.get_future();
  EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
  reader.join();
  EXPECT_TRUE(result.get());
}

TEST(Stream, DrainGivesTheWholeBodyAndServesTheStrandsRoutesBuffered) {
  constexpr std::size_t kPieces = 3;
  const http::Handler h = streamer{kPieces};
  const std::string whole = wholeBody(kPieces);

  http::ResponseWriter w;
  h(w, http::Request());
  ASSERT_TRUE(w.Streaming());
  EXPECT_EQ(w.Body(), kPrefix);
  w.Drain();
  EXPECT_FALSE(w.Streaming());
  EXPECT_EQ(w.Body(), whole);

  // Routes outside the worker prefixes are answered on the connection's own thread.
  RunningServer s({.handler = h, .limits = Limits{.worker_prefixes = {"/api/"}}});
  RawConn c(s.port());
  ASSERT_TRUE(c.Send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string resp = c.ReadResponse(10s);
  EXPECT_EQ(StatusOf(resp), 200);
  EXPECT_EQ(HeaderOf(resp, "Content-Length"), std::to_string(whole.size()));
  EXPECT_EQ(HeaderOf(resp, "Transfer-Encoding"), "");
  EXPECT_EQ(testing::BodyOf(resp), whole);
}

}  // namespace
}  // namespace pelorn::server
