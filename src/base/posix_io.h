// Whole writes to a descriptor and whole reads of a file over the POSIX calls, riding out signals
// (EINTR) and short transfers, so no caller has to. Failures come back as the failed call and its
// errno: each caller words them its own way.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace pelorn {

// Writes all of `data` to `fd`, going on after a short write or a signal. 0 when all of it was
// written, else the errno of the write that failed (EIO for one that took nothing).
int WriteAll(int fd, std::string_view data);

// The system call that failed and its errno.
struct IoError {
  std::string_view op;  // "open" or "read"
  int err;
};

// The whole content of the file at `path`.
tl::expected<std::string, IoError> ReadFile(const std::string& path);

}  // namespace pelorn
