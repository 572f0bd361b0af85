// The listening HTTP(S) server and the orderly shutdown of the whole service. Thread rule: built
// and started from one thread; the connections run on one thread pool and the handlers on
// another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "log/logger.h"
#include "server/admission.h"
#include "server/http/http.h"
#include "utils/config.h"

namespace pelorn::server {

class listener;
struct poolCount;
class serveCore;

// Fixed at construction.
struct Options {
  // Answers every request; without one every request is answered 404.
  http::Handler handler{};
  // Request bodies above this are refused with 413 before they are held in memory.
  std::uint64_t body_limit = utils::kDefaultMaxBodyBytes;
  // Handlers run on workers of their own, at most `max_handlers` at once, at most
  // `max_slow_handlers` of them for `slow_paths` and at most `max_read_handlers` of them for
  // `read_paths`; a request that finds no slot within `admission_wait` is answered 503 with
  // Retry-After and not handled, and so is one whose body finds no room within
  // `max_inflight_body_bytes` in that time. At `max_connections` live connections no more are
  // accepted until one ends.
  Limits limits{};
  bool disable_tls = false;
  // Read when serving starts, not before.
  std::string tls_cert_filename{};
  std::string tls_key_filename{};
  // Told true once the listener accepts connections, false when the shutdown is about to close
  // it; called on a serving thread and on the shutdown's, so it must not wait.
  std::function<void(bool listening)> on_listening{};
};

class Server {
 public:
  // Builds the TLS profile and the server for `addr` ("host:port"); does not listen yet.
  // `stop_cron` and `cancel` are called, in that order, by the shutdown sequence.
  Server(log::Logger& logger, std::function<Status()> stop_cron, std::function<void()> cancel,
         std::string addr, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving in the background and returns at once.
  void Start();
  // Blocks until SIGINT or SIGTERM, or until serving has failed to start, then: server shutdown
  // (10 s deadline), scheduler stop, cancel. A failure to serve is logged at ERROR first, naming
  // the setting to check, and returned: a service that cannot listen must not look healthy.
  Status GracefulShutdown();
  // Start, then GracefulShutdown.
  Status StartAndWait();

  // For tests and benchmarks: waits until serving has started or failed; the bound port, or 0
  // when listening failed.
  unsigned short WaitListening();
  // For tests: the shutdown sequence without waiting for a signal.
  void Shutdown();

 private:
  void serve();
  // `setting` names what the operator would change to mend `err`.
  void failServing(std::string setting, const Error& err);
  void shutdownHttp(std::chrono::steady_clock::time_point deadline);
  void startWorkers();
  void stopPool();

  log::Logger& logger_;
  const std::function<Status()> stop_cron_;
  const std::function<void()> cancel_;
  const std::string addr_;
  const bool disable_tls_;
  const std::string tls_cert_filename_;
  const std::string tls_key_filename_;
  const std::function<void(bool)> on_listening_;
  std::optional<Error> tls_profile_error_;
  const std::shared_ptr<serveCore> core_;
  const std::shared_ptr<poolCount> pool_;
  std::mutex threads_mu_;  // threads_ grows on an I/O thread when the workers start
  bool pool_stopped_ = false;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool listen_done_ = false;
  bool shutting_down_ = false;
  bool waiting_ = false;  // GracefulShutdown waits for the interrupt
  struct failure {
    std::string setting;
    Error error;
  };
  std::optional<failure> failure_;
  unsigned short port_ = 0;
  std::shared_ptr<listener> listener_;
};

}  // namespace pelorn::server
