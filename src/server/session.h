// The connections of one server: what they share, the listener that accepts them and the
// sessions that serve them. Every session runs on its own strand of the one io_context, so a
// session takes no lock; its handler runs on the workers while the strand leaves the request
// alone, and the answer comes back to the strand. The shutdown reaches live sessions through
// the registry below.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/admission.h"
#include "server/http/http.h"
#include "utils/config.h"

namespace pelorn::server {

inline constexpr std::uint32_t kHeaderLimit = 1u << 20;
inline constexpr std::chrono::seconds kReadTimeout{15};
inline constexpr std::chrono::seconds kWriteTimeout{15};

// A live connection as the shutdown sees it. Both calls are safe from any thread.
class sessionBase {
 public:
  virtual ~sessionBase() = default;
  // Registers the session with its core and starts serving; once, on the session's strand.
  virtual void run() = 0;
  // Closes the connection if it waits for a request and has not received a byte of one.
  virtual void closeIfIdle() = 0;
  // Cancels the connection's context at once and closes it as soon as its strand is free.
  virtual void abandon() = 0;
};

// Shared by the listener and every session of one server. The plain members are written before
// the pool threads start and only read afterwards.
class serveCore {
 public:
  serveCore();

  http::Handler handler;
  std::uint64_t body_limit = utils::kDefaultMaxBodyBytes;
  Limits limits;
  bool tls = true;
  boost::asio::ssl::context ssl;
  // Set once by the shutdown: sessions stop keeping connections alive and new ones close.
  std::atomic<bool> shutting_down{false};

  // A connection the listener took whose session is still to be made on its strand: it counts
  // towards the cap and the shutdown's wait until add() registers its session, or until
  // dropAccepted() when the session could not be made.
  void accepted();
  void dropAccepted();
  void add(sessionBase* s, std::weak_ptr<sessionBase> w);
  void remove(sessionBase* s);
  std::vector<std::shared_ptr<sessionBase>> live();
  // True once no session is live; false when `deadline` passed first.
  bool waitNoneLive(std::chrono::steady_clock::time_point deadline);
  // False when fewer than limits.max_connections are live or accepted; else true, and `room` is
  // called (once, from the thread that ends a session) as soon as one of them has ended.
  bool full(std::function<void()> room);
  handlerClass classOf(const http::Request& r) const;
  bool runsOnWorkers(const std::string& path) const;
  // Starts the handler workers the first time it is called.
  void ensureWorkers() {
    std::call_once(workers_once_, [this] {
      if (start_workers) start_workers();
    });
  }
  std::function<void()> start_workers;
  // Hands freed memory back every `tick` when relief was wanted, until the shutdown; `io_threads`
  // threads run ioc.
  void startRelief(std::chrono::milliseconds tick, unsigned io_threads);
  // Between the two the contexts keep running while they have nothing to do.
  void holdWork();
  void releaseWork();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<sessionBase*, std::weak_ptr<sessionBase>> sessions_;
  // Accepted connections whose sessions are not registered yet.
  std::size_t accepted_ = 0;
  std::function<void()> room_;
  std::once_flag workers_once_;
  // The most connections live since memory was last handed back.
  std::size_t peak_ = 0;

 public:
  bodyBudget bodies{utils::kDefaultMaxInflightBodyBytes};
  memoryRelief relief;
  // Last: destroyed first, while the registry its pending handlers still reach exists.
  boost::asio::io_context ioc;
  // Runs the handlers, so that a handler that waits never holds up the connections' I/O.
  // After ioc, so that its pending jobs (which hold sessions) go before the sockets' context.
  boost::asio::io_context workers;
  handlerGate gate{workers, utils::kDefaultMaxHandlers, utils::kDefaultMaxSlowHandlers,
                   utils::kDefaultMaxReadHandlers};
  // Accepts on a thread of its own: the reactor's per-socket records, which it keeps for
  // reuse and never frees, are then made side by side by one thread instead of scattered
  // among the I/O threads' TLS buffers, where each would pin a page after the peak passed.
  boost::asio::io_context accepts{1};

 private:
  using workGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  void doRelief(std::chrono::milliseconds tick);
  boost::asio::steady_timer relief_timer_{ioc};
  unsigned relief_threads_ = 0;
  std::optional<workGuard> ioc_work_;
  std::optional<workGuard> workers_work_;
  std::optional<workGuard> accepts_work_;
};

// Accepts connections on its own strand and gives each a session on a new strand.
class listener : public std::enable_shared_from_this<listener> {
 public:
  // `acceptor` listens already and runs on a strand of core.ioc.
  listener(serveCore& core, boost::asio::ip::tcp::acceptor acceptor);
  void run();
  // Stops accepting; safe from any thread.
  void close();

 private:
  void doAccept();
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  serveCore& core_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
};

// The session that serves one accepted connection until it ends, over TLS or plain TCP, not
// started yet. Each has a unit of its own: the session's instantiation is most of the build's
// time, and the two run side by side.
std::shared_ptr<sessionBase> makeTlsSession(serveCore& core, boost::asio::ip::tcp::socket socket);
std::shared_ptr<sessionBase> makePlainSession(serveCore& core, boost::asio::ip::tcp::socket socket);

// "host:port", an IPv6 host in brackets, an IPv4-mapped address as plain IPv4.
std::string formatRemote(const boost::asio::ip::tcp::endpoint& ep);

// The request target's path percent-decoded and its query unchanged; false for a target that
// is neither "*", an absolute path nor an absolute URL.
bool splitTarget(std::string_view target, std::string& path, std::string& raw_query);

}  // namespace pelorn::server
