// What the server tests share: a captured service logger, a scheduler stand-in, certificates
// made with the openssl command line, a running server, and real clients (curl, openssl
// s_client, raw sockets).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "log/logger.h"
#include "server/http/http.h"
#include "server/server.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace pelorn::server::testing {

// Text entries at every level, as the service writes them by default.
using pelorn::testing::LogCapture;

// Stands in for the scheduler's Shutdown, the one part of it the server reaches; it can be told
// to fail.
class FakeScheduler {
 public:
  Status Shutdown();
  // What the server is given to call.
  std::function<Status()> Stop() {
    return [this] { return Shutdown(); };
  }

  std::optional<Error> fail_with;
  int shutdowns = 0;
};

// A self-signed RSA certificate and key for "localhost", made once per test process.
struct Certs {
  std::string cert;
  std::string key{};
};
const Certs& TestCerts();

struct ServerOptions {
  bool tls = false;
  http::Handler handler{};
  std::optional<std::uint64_t> body_limit{};
  std::optional<Limits> limits{};
  std::string addr = "127.0.0.1:0";
  std::string cert{};  // TestCerts() when empty and tls
  std::string key{};
};

// One server on loopback with its logger and scheduler; shut down when destroyed.
class RunningServer {
 public:
  explicit RunningServer(ServerOptions o);
  ~RunningServer();
  Server& server() { return *server_; }
  unsigned short port() const { return port_; }
  LogCapture& log() { return log_; }
  FakeScheduler& cron() { return cron_; }
  int cancels() const { return cancels_; }
  // Runs the shutdown sequence now (no signal); the destructor then does nothing more.
  void Shutdown();

 private:
  LogCapture log_;
  FakeScheduler cron_;
  int cancels_ = 0;
  std::unique_ptr<Server> server_;
  unsigned short port_ = 0;
  bool shut_down_ = false;
};

// Runs `cmd` through the shell with its stderr merged into the result; `status` gets the exit
// status (-1 when it did not exit normally).
std::string Shell(const std::string& cmd, int* status = nullptr);

// A plain TCP client on loopback with a receive time-out.
class RawConn {
 public:
  explicit RawConn(unsigned short port, const std::string& host = "127.0.0.1");
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  // Everything until the peer closes or `timeout` passes; `closed` tells which.
  std::string ReadAll(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // One response with a Content-Length (or none), as raw text; empty on close or time-out.
  std::string ReadResponse(std::chrono::milliseconds timeout);
  // True when the peer closed (EOF or reset) within `timeout`; unread bytes are discarded.
  bool WaitClosed(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The body of a raw response text, and its status code (0 when unparsable).
std::string BodyOf(const std::string& response);
int StatusOf(const std::string& response);
// The value of header `name` in a raw response text, "" when absent.
std::string HeaderOf(const std::string& response, const std::string& name);

}  // namespace pelorn::server::testing
