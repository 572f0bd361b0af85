// The keep-alive client of the whole-service rate benchmarks: connections that post and read
// each answer whole, and slices of requests spread over them, timed. Loopback only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelorn::bench {

// One keep-alive connection that posts and reads each answer whole; false once it failed.
class Connection {
 public:
  explicit Connection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The answer's status, 0 when the connection failed.
  unsigned Post(const std::string& path, const std::string& content_type, const std::string& body) {
    if (!ok_) return 0;
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return fail();
      sent += static_cast<std::size_t>(n);
    }
    std::size_t header_end;
    while ((header_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return fail();
    }
    const unsigned status = static_cast<unsigned>(std::atoi(in_.c_str() + 9));
    std::size_t length = 0;
    const std::string head = in_.substr(0, header_end);
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (const auto at = head.find(name); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
    }
    while (in_.size() < header_end + 4 + length) {
      if (!fill()) return fail();
    }
    in_.erase(0, header_end + 4 + length);
    return status;
  }

 private:
  bool fill() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  unsigned fail() {
    ok_ = false;
    return 0;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

// The forwarder's created-VM sample, wrapped, cut around its id: `before` + an id + `after` is
// the same create event under that id. `source_dir` is the source tree's root.
struct CreateSample {
  std::string before;
  std::string after;
};
inline CreateSample CutCreateSample(const std::string& source_dir) {
  std::ifstream in(source_dir + "/fuzz/corpus/decode/VmDeployedEvent.veba-cbc-slack-pr.json");
  const std::string sample =
      "{\"cloudEvent\": " + std::string(std::istreambuf_iterator<char>(in), {}) + "}";
  const std::string id_key = "\"id\": \"";
  const std::size_t id_at = sample.find(id_key) + id_key.size();
  return {sample.substr(0, id_at), sample.substr(sample.find('"', id_at))};
}

// The client connections of a slice, each with a thread of its own.
constexpr int kConnections = 64;

// What one kind of request took, summed over its slices.
struct Tally {
  double seconds = 0;
  long requests = 0;
  long failed = 0;  // answers other than 2xx
};

// Requests `first` to `first + count - 1` of `body`, split over kConnections connections, which
// are spread over `ports` in turn; timed from the first request sent to the last answer read, the
// bodies built before the clock starts.
void postSlice(const std::vector<unsigned short>& ports, const std::string& path,
               const std::string& content_type, long first, long count,
               const std::function<std::string(int, long)>& body, Tally& tally) {
  std::vector<std::vector<std::string>> bodies(kConnections);
  for (long i = first; i < first + count; ++i) {
    bodies[i % kConnections].push_back(body(static_cast<int>(i % kConnections), i / kConnections));
  }
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      Connection conn(ports[static_cast<std::size_t>(c) % ports.size()]);
      for (const std::string& b : bodies[c]) {
        const unsigned status = conn.Post(path, content_type, b);
        if (status < 200 || status > 299) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  tally.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tally.requests += count;
  tally.failed += failed.load();
}

}  // namespace pelorn::bench
