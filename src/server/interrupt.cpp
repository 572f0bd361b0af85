#include "server/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace pelorn::server {

namespace {

// The self-pipe from the signal handler to the waiting thread: a handler may only write().
// The pipe lives as long as the process, since the handler stays installed.
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};

extern "C" void onInterrupt(int) {
  const int saved = errno;
  const char one = 1;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  // A full pipe drops the interrupt: one pending is all the waiter needs.
  if (fd >= 0) (void)!::write(fd, &one, 1);
  errno = saved;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

Status listenForInterrupt() {
  if (g_read_fd.load() < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return Error(std::string("signal pipe: ") + std::strerror(errno));
    }
    g_read_fd.store(fds[0]);
    g_write_fd.store(fds[1]);
  }
  drain(g_read_fd.load());

  struct sigaction sa {};
  sa.sa_handler = &onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) {
    return Error(std::string("sigaction: ") + std::strerror(errno));
  }
  return Ok();
}

void waitForInterrupt() {
  const int fd = g_read_fd.load();
  if (fd < 0) return;
  for (;;) {
    char c;
    if (::read(fd, &c, 1) == 1) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
  }
}

}  // namespace pelorn::server
