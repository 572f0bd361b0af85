// Resident memory (VmRSS) of the real service after load has passed: five rounds of 6,000 idle
// TLS connections opened and closed, then 40 concurrent requests with 16 MiB bodies. Memory
// freed after a peak must go back to the system. Goals: after the last round of connections,
// and after the bodies, within 2x of the idle figure. Not a test: it prints figures.
// Arguments: [connections per round] (default 6000). PELORN_BENCH_EXE runs another build.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <openssl/ssl.h>
#include <sys/resource.h>

#include "perf_support.h"

namespace {

using namespace pelorn;
using namespace pelorn::bench;

constexpr int kRounds = 5;
constexpr int kClientThreads = 8;
constexpr int kBodies = 40;
constexpr std::size_t kBodyBytes = 16u << 20;
constexpr double kGoalFactor = 2;
// Longer than the service's one-second tick for handing memory back.
constexpr auto kSettle = 2500ms;

// Both figures are in the same unit and the limit itself still passes: with 10,000 idle, 20,000 is
// met and 20,001 is MISSED.
const char* verdict(long kb, long idle_kb) {
  return static_cast<double>(kb) <= kGoalFactor * static_cast<double>(idle_kb) ? "met" : "MISSED";
}

int connectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Releases nothing by itself: SSL_set_fd leaves the descriptor with the caller, so closeAll has to
// free both members.
struct tlsConn {
  int fd;
  SSL* ssl;
};

// `n` TLS connections with their handshakes done, opened by a few threads at once.
std::vector<tlsConn> openIdle(SSL_CTX* ctx, unsigned short port, int n) {
  std::vector<tlsConn> out;
  std::mutex mu;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&] {
      // Each pass draws one ticket from the shared counter, so with n = 6000 the tickets 0 to 5999
      // are tried once each. A failed attempt uses up its ticket without a retry, so the result
      // can hold fewer than n connections.
      while (next.fetch_add(1) < n) {
        const int fd = connectTo(port);
        if (fd < 0) continue;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
        // Taken after the handshake, so the slow part runs in parallel and only the append is
        // serialised.
        std::lock_guard lock(mu);
        out.push_back({fd, ssl});
      }
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

void closeAll(std::vector<tlsConn>& conns) {
  for (auto& c : conns) {
    // SSL_free sends no close_notify, so the server sees just the TCP connection close.
    SSL_free(c.ssl);
    ::close(c.fd);
  }
  conns.clear();
}

void runIdleRounds(const ServiceDir& dir, int per_round) {
  const unsigned short port = testing::FreePort();
  auto service = dir.Start(port, true);
  if (!service) return;
  std::this_thread::sleep_for(1s);
  const long idle = StatusKb(service->pid(), "VmRSS");
  std::printf("idle TLS connections: idle VmRSS %.1f MiB\n", Mib(idle));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  long after = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const auto started = std::chrono::steady_clock::now();
    auto conns = openIdle(ctx, port, per_round);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Read while the opened connections are still held. closeAll then empties the vector, which is
    // why the count is saved before it.
    const long held = StatusKb(service->pid(), "VmRSS");
    const std::size_t opened = conns.size();
    closeAll(conns);
    std::this_thread::sleep_for(kSettle);
    after = StatusKb(service->pid(), "VmRSS");
    // The share per connection is measured from the first idle figure, not from the previous
    // round, so memory kept from earlier rounds counts in it: (310,000 - 10,000) KiB over 6,000
    // connections gives 50.0 KiB.
    std::printf(
        "  round %d: %zu connections open (%.1f s) VmRSS %.1f MiB (%.1f KiB each), "
        "after they closed %.1f MiB\n",
        round, opened, secs, Mib(held),
        opened ? static_cast<double>(held - idle) / static_cast<double>(opened) : 0.0, Mib(after));
  }
  SSL_CTX_free(ctx);
  std::printf(
      "idle TLS connections: after %d rounds VmRSS %.1f MiB (goal <= %.0fx idle = "
      "%.1f MiB: %s)\n",
      kRounds, Mib(after), kGoalFactor, kGoalFactor * Mib(idle), verdict(after, idle));
  ServiceDir::Stop(*service);
}

// One POST of a create event padded with whitespace to kBodyBytes; the status, 0 when none.
int postBig(unsigned short port, const std::string& request) {
  const int fd = connectTo(port);
  if (fd < 0) return 0;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  // send may take only part of the 16 MiB, so the loop goes on from the offset reached. On an
  // error it stops but the reply is still read, since a server may answer before it has taken the
  // whole body.
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  // The status code follows the nine characters of "HTTP/1.1 " and ends at the twelfth, so a
  // shorter read, a close (0) or a time-out (-1) counts as no answer.
  if (n < 12) return 0;
  return std::atoi(buf + 9);
}

void runBigBodies(const ServiceDir& dir) {
  const unsigned short port = testing::FreePort();
  auto service = dir.Start(port, false);
  if (!service) return;
  std::this_thread::sleep_for(1s);
  const long idle = StatusKb(service->pid(), "VmRSS");
  std::string body = "{\"cloudEvent\": " + ReadFile(EVENT_SAMPLE) + "}";
  // Spaces after the closing brace keep the JSON valid. The sample has to be smaller than
  // kBodyBytes, as the unsigned subtraction would wrap.
  body.append(kBodyBytes - body.size(), ' ');
  const std::string request =
      "POST /api/event/vm/create HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::map<int, int> statuses;
  std::mutex mu;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kBodies; ++i) {
    threads.emplace_back([&] {
      const int st = postBig(port, request);
      std::lock_guard lock(mu);
      ++statuses[st];
    });
  }
  for (auto& t : threads) t.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // VmHWM is the highest resident size since the process started, so it still shows the peak after
  // the requests have ended.
  const long peak = StatusKb(service->pid(), "VmHWM");
  std::this_thread::sleep_for(kSettle);
  const long after = StatusKb(service->pid(), "VmRSS");
  // Becomes for example " 38x200 2x503", in ascending order of status; a status of 0 stands for
  // requests without an answer.
  std::string answers;
  for (const auto& [st, n] : statuses)
    answers.append(" ").append(std::to_string(n)).append("x").append(std::to_string(st));
  std::printf(
      "%d concurrent 16 MiB bodies:%s in %.1f s; idle VmRSS %.1f MiB, peak VmHWM %.1f "
      "MiB, after VmRSS %.1f MiB (goal <= %.0fx idle = %.1f MiB: %s)\n",
      kBodies, answers.c_str(), secs, Mib(idle), Mib(peak), Mib(after), kGoalFactor,
      kGoalFactor * Mib(idle), verdict(after, idle));
  ServiceDir::Stop(*service);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int per_round = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6000;
  rlimit lim{};
  // Each open connection holds a descriptor here and another in the service. Limits pass to child
  // processes, so the soft limit is raised before Prepare starts one. If this fails the run goes
  // on, and openIdle may return fewer connections.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
  ServiceDir dir("memory_after_load_bench");
  if (!dir.Prepare()) return 1;
  std::cout << "memory_after_load_bench: VmRSS of " << dir.Options(0, true).exe
            << " after load, on " << Machine() << "\n";
  runIdleRounds(dir, per_round);
  runBigBodies(dir);
  return 0;
}
