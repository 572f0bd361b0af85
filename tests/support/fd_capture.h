// Everything written to a file descriptor while a scope runs, for the channels that write
// straight to standard output or standard error (the fallback logger, the shutdown lines).
#pragma once

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "support/test_support.h"

namespace pelorn::testing {

// Redirects `fd` into a file in `dir` from construction until Take(), which gives back what was
// written. C stdio is flushed at both ends, so its buffered text lands on the right side.
class FdCapture {
 public:
  FdCapture(int fd, const TempDir& dir)
      : fd_(fd), path_(dir.File("fd" + std::to_string(fd) + ".txt")) {
    std::fflush(nullptr);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(fd_);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~FdCapture() { restore(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  std::string Take() {
    restore();
    return ReadFile(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace pelorn::testing
