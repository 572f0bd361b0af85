/*
 * Both functions loop over the raw calls until the data is through, repeating a call that a signal
 * interrupted and returning errno for other failures.
 */
#include "base/posix_io.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace pelorn {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Retrying a write that takes nothing could loop forever.
    if (n == 0) return EIO;
    // If 3 of 10 bytes were taken, the next call gets the other 7.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

tl::expected<std::string, IoError> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(IoError{"open", errno});
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return tl::unexpected(IoError{"read", err});
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace pelorn
