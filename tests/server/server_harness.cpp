/*
 * Starts a real server for a test and talks to it as a client would, through plain sockets or
 * shell commands. RunningServer turns test options into server options, starts the server and
 * waits for its port, which tests then hand to RawConn or curl. RawConn works on raw text and
 * bounds its reads with poll, and the functions at the end cut a status, header or body out of
 * that text. Bytes read past one response stay in the connection's pending_ and open the next
 * read, so pipelined answers come out one per call.
 */
#include "server/server_harness.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelorn::server::testing {

using namespace std::chrono_literals;

Status FakeScheduler::Shutdown() {
  ++shutdowns;
  if (fail_with) return *fail_with;
  return Ok();
}

const Certs& TestCerts() {
  static pelorn::testing::TempDir* dir = new pelorn::testing::TempDir();  // lives to exit
  // The initialiser runs once, even with several threads calling. If it throws, the static stays
  // unset and the next call runs openssl again.
  static const Certs certs = [] {
    Certs c{dir->File("cert.pem"), dir->File("privkey.pem")};
    int status = 0;
    const std::string out =
        Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                  c.key + " -out " + c.cert,
              &status);
    if (status != 0) throw std::runtime_error("openssl req failed: " + out);
    return c;
  }();
  return certs;
}

RunningServer::RunningServer(ServerOptions o) {
  Options opts{.handler = o.handler, .disable_tls = !o.tls};
  if (o.body_limit) opts.body_limit = *o.body_limit;
  if (o.limits) opts.limits = *o.limits;
  if (o.tls) {
    // Certificate and key fall back separately, so a test may replace just one of them and get a
    // pair that does not match.
    opts.tls_cert_filename = o.cert.empty() ? TestCerts().cert : o.cert;
    opts.tls_key_filename = o.key.empty() ? TestCerts().key : o.key;
  }
  // The server gets callbacks into log_, cron_ and cancels_. These are declared before server_, so
  // they are built before it and destroyed after it.
  server_ = std::make_unique<Server>(
      log_.Logger(), cron_.Stop(), [this] { ++cancels_; }, o.addr, std::move(opts));
  server_->Start();
  // Stays 0 when the server could not listen; tests check for that instead of catching an
  // exception.
  port_ = server_->WaitListening();
}

RunningServer::~RunningServer() {
  if (!shut_down_) server_->Shutdown();
}

void RunningServer::Shutdown() {
  // Set first, so that the destructor does not run the shutdown sequence a second time.
  shut_down_ = true;
  server_->Shutdown();
}

std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The output has been read to its end by now, so the child cannot be stuck on a full pipe while
  // pclose waits for it.
  const int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

RawConn::RawConn(unsigned short port, const std::string& host) {
  // A colon occurs only in an IPv6 literal here: "::1" selects AF_INET6. The host must be numeric,
  // as inet_pton resolves no names.
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // With fd_ back at -1, ok() reports the failure and the destructor does not close the descriptor
  // twice.
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the offset. Without MSG_NOSIGNAL, writing to a
    // connection the peer has closed would end the test process with SIGPIPE.
    const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Reads what is there within `wait`; 0 on close or error, -1 on time-out.
ssize_t readSome(int fd, std::string& into, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // A wait of 0 still picks up bytes that have already arrived.
  const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r == 0) return -1;
  if (r < 0) return 0;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  into.append(buf, static_cast<std::size_t>(n));
  return n;
}

std::chrono::milliseconds left(std::chrono::steady_clock::time_point until) {
  // Clamped at zero because poll takes a negative time-out as "wait for ever".
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now()));
}

}  // namespace

std::string RawConn::ReadAll(std::chrono::milliseconds timeout, bool* closed) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(pending_);
  // A moved-from string has no specified content, so it is emptied explicitly.
  pending_.clear();
  for (;;) {
    const ssize_t n = readSome(fd_, out, left(until));
    if (n == 0) {
      if (closed) *closed = true;
      return out;
    }
    // The second test stops a peer that keeps sending: readSome would go on returning data even
    // with no time left.
    if (n < 0 || left(until) == 0ms) {
      if (closed) *closed = false;
      return out;
    }
  }
}

std::string RawConn::ReadResponse(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string& buf = pending_;
  for (;;) {
    const auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = buf.substr(0, end + 4);
      const std::string len = HeaderOf(head, "Content-Length");
      // Without a Content-Length the response ends with its header, as "100 Continue" does. A
      // 60-byte header with a length of 5 gives 65.
      const std::size_t want = end + 4 + (len.empty() ? 0 : std::stoul(len));
      if (buf.size() >= want) {
        std::string resp = buf.substr(0, want);
        // What follows belongs to the next response and stays in pending_.
        buf.erase(0, want);
        return resp;
      }
    }
    if (readSome(fd_, buf, left(until)) <= 0) return "";
  }
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string sink;
  for (;;) {
    const ssize_t n = readSome(fd_, sink, left(until));
    if (n == 0) return true;
    if (n < 0) return false;
    sink.clear();
  }
}

std::string BodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

int StatusOf(const std::string& response) {
  // In "HTTP/1.1 200" the code sits at offsets 9 to 11, so 12 characters are the least that can
  // hold one.
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

std::string HeaderOf(const std::string& response, const std::string& name) {
  const auto head_end = response.find("\r\n\r\n");
  std::size_t pos = response.find("\r\n");
  // Stopping at the blank line keeps body text from being taken for a header.
  while (pos != std::string::npos && pos < head_end) {
    const std::size_t next = response.find("\r\n", pos + 2);
    const std::string line = response.substr(pos + 2, next - pos - 2);
    const auto colon = line.find(':');
    // strncasecmp alone would let "Content" match "Content-Length"; the colon's position demands
    // the full name.
    if (colon != std::string::npos && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        colon == name.size()) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    pos = next;
  }
  return "";
}

}  // namespace pelorn::server::testing
