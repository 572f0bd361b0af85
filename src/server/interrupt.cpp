#include "server/interrupt.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace pelorn::server {

namespace asio = boost::asio;

namespace {

// Made by the first listenForInterrupt and kept to the process's end: dropping the set would
// give SIGINT its default action back. Only the thread of the shutdown sequence runs `ioc`.
struct catcher {
  asio::io_context ioc{1};
  asio::signal_set signals{ioc};
};

catcher* g_catcher = nullptr;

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
  if (g_catcher == nullptr) {
    auto* c = new catcher();
    boost::system::error_code ec;
    c->signals.add(SIGINT, ec);
    if (ec) {
      delete c;
      return Error("sigaction: " + ec.message());
    }
    g_catcher = c;
    // Asio installs its handler without SA_RESTART (Boost 1.81 has no flag for it): restarting
    // keeps a blocking call on another thread from failing with EINTR because of an interrupt.
    struct sigaction sa {};
    if (::sigaction(SIGINT, nullptr, &sa) == 0) {
      sa.sa_flags |= SA_RESTART;
      if (::sigaction(SIGINT, &sa, nullptr) != 0) {
        return Error(std::string("sigaction: ") + std::strerror(errno));
      }
    }
  }
  while (takePending(*g_catcher)) {
  }
  return Ok();
}

void waitForInterrupt() {
  if (g_catcher == nullptr) return;
  catcher& c = *g_catcher;
  c.signals.async_wait([](const boost::system::error_code&, int) {});
  c.ioc.restart();
  c.ioc.run();
}

}  // namespace pelorn::server
