// The listening HTTP(S) server and the orderly shutdown of the whole service. Thread rule: the
// setters before Start, from the thread that built it; the connections run on one thread pool
// and the handlers on another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "server/admission.h"
#include "server/http/http.h"
#include "tasks/scheduler.h"

namespace pelorn::server {

class Server;
// Applied during construction, in the order given.
using Option = std::function<void(Server&)>;
// `handler` answers every request.
Option WithRouter(http::Handler handler);
// Request bodies above `bytes` are refused with 413 before they are held in memory.
Option WithBodyLimit(std::uint64_t bytes);
// Handlers run on workers of their own, at most `max_handlers` at once and at most
// `max_slow_handlers` of them for `slow_paths`; a request that finds no slot within
// `admission_wait` is answered 503 with Retry-After and not handled, and so is one whose body
// finds no room within `max_inflight_body_bytes` in that time. At `max_connections` live
// connections no more are accepted until one ends.
Option WithLimits(Limits limits);

class Server {
 public:
  // Builds the TLS profile and the server for `addr` ("host:port"); does not listen yet.
  // `cron` and `cancel` are stopped and called by the shutdown sequence.
  static std::unique_ptr<Server> New(log::Logger& logger, tasks::Scheduler& cron,
                                     std::function<void()> cancel, std::string addr,
                                     std::vector<Option> opts = {});
  virtual ~Server() = default;

  virtual void DisableTls(bool disable_tls) = 0;
  virtual void SetCertificate(std::string tls_cert_filename) = 0;
  virtual void SetPrivateKey(std::string tls_key_filename) = 0;

  // Starts serving in the background and returns at once.
  virtual void Start() = 0;
  // Blocks until SIGINT, then: server shutdown (10 s deadline), scheduler stop, cancel.
  virtual void GracefulShutdown() = 0;
  // Start, then GracefulShutdown.
  virtual void StartAndWait() = 0;

  // For tests and benchmarks: waits until serving has started or failed; the bound port, or 0
  // when listening failed.
  virtual unsigned short WaitListening() = 0;
  // For tests: the shutdown sequence without waiting for a signal.
  virtual void Shutdown() = 0;

 protected:
  // The options' way in, before Start.
  virtual void setHandler(http::Handler handler) = 0;
  virtual void setBodyLimit(std::uint64_t bytes) = 0;
  virtual void setLimits(Limits limits) = 0;
  friend Option WithRouter(http::Handler handler);
  friend Option WithBodyLimit(std::uint64_t bytes);
  friend Option WithLimits(Limits limits);
};

}  // namespace pelorn::server
