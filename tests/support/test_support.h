// Helpers shared by the test executables: status assertions, a scratch directory and a
// working-directory guard.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/result.h"

#define ASSERT_OK(expr)                                              \
  do {                                                               \
    const auto& pelorn_status_ = (expr);                             \
    ASSERT_TRUE(pelorn_status_.has_value()) << pelorn_status_.error().Text(); \
  } while (0)
#define EXPECT_OK(expr)                                              \
  do {                                                               \
    const auto& pelorn_status_ = (expr);                             \
    EXPECT_TRUE(pelorn_status_.has_value()) << pelorn_status_.error().Text(); \
  } while (0)

namespace pelorn::testing {

// A fresh directory under the system's temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the working directory for its lifetime, for code that resolves relative paths.
// The working directory belongs to the whole process: only for tests that run no threads.
class CwdGuard {
 public:
  explicit CwdGuard(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() { std::filesystem::current_path(old_); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path old_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// The source tree and the build tree of this build.
inline std::filesystem::path SourceDir() { return PELORN_SOURCE_DIR; }
inline std::filesystem::path BinaryDir() { return PELORN_BINARY_DIR; }

// Polls `done` every 200 ms until it holds or `limit` passed; generous limits only, so a slow
// machine waits longer instead of failing.
template <class F>
bool Eventually(F done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

}  // namespace pelorn::testing
