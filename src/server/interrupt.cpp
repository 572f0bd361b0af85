#include "server/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

namespace pelorn::server {

namespace asio = boost::asio;

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// Made by the first listenForInterrupt and kept to the process's end: dropping the set would
// give the signals their default action back. Only the thread of the shutdown sequence runs
// `ioc`; other threads only post to it.
struct catcher {
  asio::io_context ioc{1};
  asio::signal_set signals{ioc};
};

std::atomic<catcher*> g_catcher{nullptr};
// A wake-up not yet taken by a wait: it may come before the wait has begun.
std::atomic<bool> g_wake{false};

// Runs what is ready without waiting; true when a caught interrupt was taken.
bool takePending(catcher& c) {
  bool taken = false;
  c.signals.async_wait([&](const boost::system::error_code& ec, int) { taken = !ec; });
  c.ioc.restart();
  c.ioc.poll();
  if (!taken) {
    c.signals.cancel();
    c.ioc.restart();
    c.ioc.poll();
  }
  return taken;
}

}  // namespace

Status listenForInterrupt() {
  if (g_catcher.load() == nullptr) {
    auto* c = new catcher();
    for (const int sig : kSignals) {
      boost::system::error_code ec;
      c->signals.add(sig, ec);
      if (ec) {
        delete c;
        return Error("sigaction: " + ec.message());
      }
    }
    g_catcher = c;
    // Asio installs its handler without SA_RESTART (Boost 1.81 has no flag for it): restarting
    // keeps a blocking call on another thread from failing with EINTR because of an interrupt.
    for (const int sig : kSignals) {
      struct sigaction sa {};
      if (::sigaction(sig, nullptr, &sa) == 0) {
        sa.sa_flags |= SA_RESTART;
        if (::sigaction(sig, &sa, nullptr) != 0) {
          return Error(std::string("sigaction: ") + std::strerror(errno));
        }
      }
    }
  }
  while (takePending(*g_catcher.load())) {
  }
  return Ok();
}

bool waitForInterrupt() {
  catcher* c = g_catcher.load();
  if (c == nullptr) return false;
  bool caught = false;
  c->signals.async_wait([&](const boost::system::error_code& ec, int) { caught = !ec; });
  c->ioc.restart();
  // A wake-up that came before the wait was armed: its posted cancel may already have run.
  if (g_wake.load()) c->signals.cancel();
  c->ioc.run();
  g_wake = false;
  return caught;
}

void wakeInterruptWait() {
  g_wake = true;
  if (catcher* c = g_catcher.load()) asio::post(c->ioc, [c] { c->signals.cancel(); });
}

}  // namespace pelorn::server
