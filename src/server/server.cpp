#include "server/server.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "server/interrupt.h"
#include "server/listen_address.h"
#include "server/session.h"
#include "server/tls_profile.h"

namespace pelorn::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kShutdownDeadline{10};
// How long the destructor waits for handlers that outlived the shutdown before leaving them.
constexpr std::chrono::seconds kJoinWait{2};

// Memory freed after a peak is handed back at most this often.
constexpr std::chrono::seconds kReliefTick{1};

// The setting behind a listening error: the port's when the error says so, else the host's.
std::string addressSetting(const Error& err) {
  return err.Is(kBadPort) ? utils::kBindPortSetting : utils::kBindIpSetting;
}

// The setting behind a key pair error; a pair that does not match may be either file's fault.
std::string keyPairSetting(const Error& err) {
  if (err.Is(kBadCertificate)) return utils::kTlsCertFileSetting;
  if (err.Is(kBadKey)) return utils::kTlsKeyFileSetting;
  return std::string(utils::kTlsCertFileSetting) + " or " + utils::kTlsKeyFileSetting;
}

}  // namespace

// The pool threads' count of themselves, shared so that a thread left running by the destructor
// never touches the destroyed server.
struct poolCount {
  std::mutex mu;
  std::condition_variable cv;
  unsigned running = 0;
};

namespace {

void runPool(const std::shared_ptr<serveCore>& core, asio::io_context serveCore::*ctx,
             const std::shared_ptr<poolCount>& count) {
  for (;;) {
    try {
      ((*core).*ctx).run();
      break;
    } catch (...) {
      // Sessions catch their own failures; anything else must not take a pool thread away.
    }
  }
  std::lock_guard lock(count->mu);
  if (--count->running == 0) count->cv.notify_all();
}

}  // namespace

Server::Server(log::Logger& logger, std::function<Status()> stop_cron, std::function<void()> cancel,
               std::string addr, Options options)
    : logger_(logger),
      stop_cron_(std::move(stop_cron)),
      cancel_(std::move(cancel)),
      addr_(std::move(addr)),
      disable_tls_(options.disable_tls),
      tls_cert_filename_(std::move(options.tls_cert_filename)),
      tls_key_filename_(std::move(options.tls_key_filename)),
      on_listening_(std::move(options.on_listening)),
      core_(std::make_shared<serveCore>()),
      pool_(std::make_shared<poolCount>()) {
  if (auto st = applyTlsProfile(core_->ssl); !st) tls_profile_error_ = st.error();
  core_->handler = std::move(options.handler);
  core_->body_limit = options.body_limit;
  core_->limits = std::move(options.limits);
}

Server::~Server() { stopPool(); }

void Server::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  core_->tls = !disable_tls_;
  core_->gate.setLimits(core_->limits.max_handlers, core_->limits.max_slow_handlers,
                        core_->limits.max_read_handlers);
  core_->bodies.setLimit(core_->limits.max_inflight_body_bytes);
  core_->holdWork();
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  {
    std::lock_guard lock(pool_->mu);
    pool_->running = n + 1;
  }
  std::lock_guard lock(threads_mu_);
  threads_.emplace_back(
      [core = core_, count = pool_] { runPool(core, &serveCore::accepts, count); });
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([core = core_, count = pool_] { runPool(core, &serveCore::ioc, count); });
  }
  // The workers start with the first request: a service nobody calls keeps no thread for it.
  core_->start_workers = [this] { startWorkers(); };
  core_->startRelief(kReliefTick, n);
  asio::post(core_->ioc, [this] { serve(); });
}

Status Server::GracefulShutdown() {
  if (auto st = listenForInterrupt(); !st) {
    // Without a catcher the interrupt keeps its default action and ends the process.
    logger_.Error("error listening for interrupt", "error", st.error());
  } else {
    bool failed = false;
    {
      std::lock_guard lock(mu_);
      waiting_ = true;
      failed = failure_.has_value();
    }
    if (!failed) waitForInterrupt();
  }
  std::optional<failure> failed;
  {
    std::lock_guard lock(mu_);
    waiting_ = false;
    failed = failure_;
  }
  if (failed) {
    logger_.Error("cannot serve: check the setting", "setting", failed->setting, "error",
                  failed->error);
  }
  Shutdown();
  if (failed) return failed->error;
  return Ok();
}

Status Server::StartAndWait() {
  Start();
  return GracefulShutdown();
}

unsigned short Server::WaitListening() {
  std::unique_lock lock(mu_);
  if (!started_) return 0;
  cv_.wait(lock, [&] { return listen_done_; });
  return port_;
}

void Server::Shutdown() {
  const auto deadline = Clock::now() + kShutdownDeadline;
  shutdownHttp(deadline);
  logger_.Info("runing cron shutdown");
  if (stop_cron_) {
    if (auto st = stop_cron_(); !st) logger_.Error("error shutting cron", "error", st.error());
  }
  logger_.Info("runing cancel");
  if (cancel_) cancel_();
  logger_.Info("shutting down");
}

// The serving task: listen, load the key pair, accept until the shutdown closes the listener.
void Server::serve() {
  const bool tls = core_->tls;
  if (tls) {
    logger_.Info("starting TLS server", "port", addr_, "cert", tls_cert_filename_, "key",
                 tls_key_filename_);
  } else {
    logger_.Info("starting server", "port", addr_);
  }

  auto endpoint = resolveListenAddress(addr_);
  if (!endpoint) return failServing(addressSetting(endpoint.error()), endpoint.error());
  tcp::acceptor acceptor(core_->accepts);
  if (auto st = listenOn(acceptor, *endpoint, addr_); !st) {
    return failServing(addressSetting(st.error()), st.error());
  }
  if (tls) {
    std::string setting = utils::kBindDisableTlsSetting;
    Status st = Ok();
    if (tls_profile_error_) {
      // Not the operator's doing, but serving without TLS is what would work around it.
      st = *tls_profile_error_;
    } else {
      st = loadKeyPair(core_->ssl, tls_cert_filename_, tls_key_filename_);
      if (!st) setting = keyPairSetting(st.error());
    }
    if (!st) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return failServing(std::move(setting), st.error());
    }
  }

  boost::system::error_code ec;
  const unsigned short port = acceptor.local_endpoint(ec).port();
  auto l = std::make_shared<listener>(*core_, std::move(acceptor));
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) {
      // Shut down before serving began: closed by the shutdown, nothing to report.
      l->close();
      listen_done_ = true;
      cv_.notify_all();
      return;
    }
    listener_ = l;
    port_ = ec ? 0 : port;
    listen_done_ = true;
    // Under the lock, so that a shutdown's false never comes before this true.
    if (on_listening_) on_listening_(true);
  }
  cv_.notify_all();
  l->run();
}

void Server::failServing(std::string setting, const Error& err) {
  bool report = false;
  {
    std::lock_guard lock(mu_);
    report = !shutting_down_;
  }
  // Written before WaitListening returns, so that whoever waited finds the entry, and before
  // the failure is recorded, so that the shutdown's entries follow it.
  if (report) logger_.Warn("failed to start server", "error", err);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    listen_done_ = true;
    port_ = 0;
    if (report) {
      failure_ = failure{std::move(setting), err};
      wake = waiting_;
    }
  }
  cv_.notify_all();
  if (wake) wakeInterruptWait();
}

// Stop accepting, close idle connections, wait for the active ones until `deadline`, then
// leave the rest to their cancelled contexts.
void Server::shutdownHttp(Clock::time_point deadline) {
  std::shared_ptr<listener> l;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    l = listener_;
    if (l && on_listening_) on_listening_(false);
  }
  core_->shutting_down.store(true);
  if (l) l->close();
  for (auto& s : core_->live()) s->closeIfIdle();
  if (core_->waitNoneLive(deadline)) return;
  for (auto& s : core_->live()) s->abandon();
}

// From the first request's I/O thread, once.
void Server::startWorkers() {
  // One thread per handler slot: a slot is only worth its bound if a thread is there to take it.
  const unsigned workers = std::max(1u, core_->limits.max_handlers);
  std::lock_guard lock(threads_mu_);
  if (pool_stopped_) return;
  {
    std::lock_guard count_lock(pool_->mu);
    pool_->running += workers;
  }
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back(
        [core = core_, count = pool_] { runPool(core, &serveCore::workers, count); });
  }
}

void Server::stopPool() {
  std::lock_guard threads_lock(threads_mu_);
  pool_stopped_ = true;
  if (threads_.empty()) return;
  core_->releaseWork();
  core_->ioc.stop();
  core_->workers.stop();
  core_->accepts.stop();
  bool all_done = false;
  {
    std::unique_lock lock(pool_->mu);
    all_done = pool_->cv.wait_for(lock, kJoinWait, [&] { return pool_->running == 0; });
  }
  for (auto& t : threads_) {
    // A handler still running past the shutdown keeps its thread and the shared core alive
    // on its own; the process is ending.
    if (all_done) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
}

}  // namespace pelorn::server
