#include "server/session.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

#include "server/http/percent_decode.h"

namespace pelorn::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

serveCore::serveCore() : ssl(asio::ssl::context::tls_server) {}

// Below this many connections a wave's end is not worth handing memory back for.
constexpr std::size_t kReliefPeak = 64;

void serveCore::accepted() {
  std::lock_guard lock(mu_);
  ++accepted_;
}

void serveCore::dropAccepted() {
  std::function<void()> room;
  {
    std::lock_guard lock(mu_);
    --accepted_;
    if (sessions_.empty() && accepted_ == 0) cv_.notify_all();
    if (room_ && sessions_.size() + accepted_ < limits.max_connections) {
      room = std::move(room_);
      room_ = nullptr;
    }
  }
  if (room) room();
}

void serveCore::add(sessionBase* s, std::weak_ptr<sessionBase> w) {
  std::lock_guard lock(mu_);
  // First: a session that fails to register ends unregistered, counted nowhere.
  --accepted_;
  sessions_.emplace(s, std::move(w));
  peak_ = std::max(peak_, sessions_.size());
}

void serveCore::remove(sessionBase* s) {
  std::function<void()> room;
  {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
    if (sessions_.empty() && accepted_ == 0) cv_.notify_all();
    if (peak_ >= kReliefPeak && sessions_.size() <= peak_ / 2) {
      // Most of a wave of connections is gone: their buffers are free but still held.
      relief.wantAfterWave();
      peak_ = sessions_.size();
    }
    if (room_ && sessions_.size() + accepted_ < limits.max_connections) {
      room = std::move(room_);
      room_ = nullptr;
    }
  }
  if (room) room();
}

bool serveCore::full(std::function<void()> room) {
  std::lock_guard lock(mu_);
  if (sessions_.size() + accepted_ < limits.max_connections) return false;
  room_ = std::move(room);
  return true;
}

void serveCore::startRelief(std::chrono::milliseconds tick, unsigned io_threads) {
  relief_threads_ = io_threads;
  asio::post(relief_timer_.get_executor(), [this, tick] { doRelief(tick); });
}

void serveCore::doRelief(std::chrono::milliseconds tick) {
  relief_timer_.expires_after(tick);
  relief_timer_.async_wait([this, tick](beast::error_code ec) {
    if (ec || shutting_down.load()) return;
    relief.tick(ioc, relief_threads_);
    doRelief(tick);
  });
}

bool serveCore::runsOnWorkers(const std::string& path) const {
  if (limits.worker_prefixes.empty()) return true;
  // A plain text prefix, not a path element: "/api" would also cover "/apix".
  return std::any_of(limits.worker_prefixes.begin(), limits.worker_prefixes.end(),
                     [&](const std::string& prefix) { return path.starts_with(prefix); });
}

handlerClass serveCore::classOf(const http::Request& r) const {
  const std::string& path = r.path;
  if (std::find(limits.slow_paths.begin(), limits.slow_paths.end(), path) !=
          limits.slow_paths.end() &&
      (!limits.slow_request || limits.slow_request(r))) {
    return handlerClass::kSlow;
  }
  const bool read = std::any_of(
      limits.read_paths.begin(), limits.read_paths.end(),
      [&](const std::string& p) { return p.ends_with('/') ? path.starts_with(p) : path == p; });
  return read ? handlerClass::kRead : handlerClass::kIntake;
}

std::vector<std::shared_ptr<sessionBase>> serveCore::live() {
  std::vector<std::shared_ptr<sessionBase>> out;
  std::lock_guard lock(mu_);
  out.reserve(sessions_.size());
  for (auto& [raw, weak] : sessions_) {
    // A session already being destroyed is skipped. The strong references let the caller act on
    // the rest without holding mu_, which remove needs.
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

void serveCore::holdWork() {
  // Without these guards run() returns as soon as a context has nothing to do, and its pool
  // threads would end.
  ioc_work_.emplace(ioc.get_executor());
  workers_work_.emplace(workers.get_executor());
  accepts_work_.emplace(accepts.get_executor());
}

void serveCore::releaseWork() {
  ioc_work_.reset();
  workers_work_.reset();
  accepts_work_.reset();
}

bool serveCore::waitNoneLive(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return sessions_.empty() && accepted_ == 0; });
}

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv6 socket that also takes IPv4 reports such peers as mapped addresses; they are unwrapped
  // to print in the plain IPv4 form.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  const std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

bool splitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  raw_query.clear();
  if (target == "*") {
    path = "*";
    return true;
  }
  std::string_view rest = target;
  // The query is cut off before decoding, so an encoded "?" stays in the path: "/a%3Fb?x=%31"
  // gives the path "/a?b" and the query "x=%31", still encoded. On a false return path is
  // unchanged, but raw_query may already be set.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // Any client may send the absolute form; routing needs only the path after the authority.
    const auto scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (char c : rest.substr(0, scheme_end)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return false;
      }
    }
    rest = rest.substr(scheme_end + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  auto decoded = http::PercentDecode(rest);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

listener::listener(serveCore& core, tcp::acceptor acceptor)
    : core_(core), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()) {}

void listener::run() {
  asio::dispatch(acceptor_.get_executor(),
                 beast::bind_front_handler(&listener::doAccept, shared_from_this()));
}

void listener::close() {
  // The shutdown calls this from another thread, so the work is posted to the acceptor's executor.
  // Closing ends a pending accept with operation_aborted, and the cancel ends a pending retry.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor_.close(ignored);
    self->retry_.cancel();
  });
}

void listener::doAccept() {
  if (!acceptor_.is_open()) return;
  // At the cap, new connections wait in the kernel's backlog until one ends rather than being
  // accepted and closed: a waiting client is served late instead of failing, and an idle
  // connection ends within the read time-out.
  auto room = [weak = weak_from_this(), &core = core_] {
    if (core.shutting_down.load()) return;
    if (auto self = weak.lock()) {
      // The callback runs on whichever thread removed the session, so accepting resumes on the
      // acceptor's executor.
      asio::post(self->acceptor_.get_executor(), [self] { self->doAccept(); });
    }
  };
  if (core_.full(std::move(room))) return;
  // Each connection gets its own strand, because several threads run ioc.
  acceptor_.async_accept(asio::make_strand(core_.ioc),
                         beast::bind_front_handler(&listener::onAccept, shared_from_this()));
}

void listener::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors or memory, or a connection reset before it was taken: wait and go on.
    backoff_ = std::min(std::max(backoff_ * 2, std::chrono::milliseconds(5)),
                        std::chrono::milliseconds(1000));
    retry_.expires_after(backoff_);
    retry_.async_wait([self = shared_from_this()](beast::error_code wec) {
      if (!wec) self->doAccept();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  core_.accepted();
  // The session is made on its strand rather than here: its TLS state and buffers, tens of KiB
  // freed when the connection ends, would otherwise lie between the reactor's socket records
  // this thread keeps, and every record would keep a page of them resident after a peak.
  auto strand = socket.get_executor();
  asio::post(strand, [&core = core_, socket = std::move(socket)]() mutable {
    std::shared_ptr<sessionBase> s;
    try {
      s = core.tls ? makeTlsSession(core, std::move(socket))
                   : makePlainSession(core, std::move(socket));
    } catch (...) {
      core.dropAccepted();
      throw;
    }
    s->run();
  });
  doAccept();
}

}  // namespace pelorn::server
