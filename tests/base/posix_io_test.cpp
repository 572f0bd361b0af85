/*
 * Checks that reading a file gives either its whole contents or the name of the failed call with
 * its errno, and that writing to a descriptor carries on until the last byte is out. The kernel
 * itself supplies the hard cases: a directory, a full pipe, /dev/full.
 */
#include "base/posix_io.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"

namespace pelorn {
namespace {

TEST(ReadFile, WholeFileOrTheCallThatFailed) {
  testing::TempDir dir;
  // Larger than one read, so the pieces must join up.
  const std::string big(100'000, 'p');
  std::ofstream(dir.File("big"), std::ios::binary) << big;
  std::ofstream(dir.File("empty"), std::ios::binary);
  // A directory opens for reading without complaint and fails only at the read, so the last two
  // cases reach different calls.
  const struct {
    std::string path;
    std::optional<std::string> want;
    std::string_view op;
    int err;
  } cases[] = {
      {dir.File("big"), big, {}, 0},
      {dir.File("empty"), "", {}, 0},
      {dir.File("missing"), {}, "open", ENOENT},
      {dir.path().string(), {}, "read", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = ReadFile(c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().op, c.op);
      EXPECT_EQ(got.error().err, c.err);
    }
  }
}

TEST(WriteAll, GoesOnAfterShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Several times a pipe's buffer, so the writer is held up and writes come back short.
  const std::string data(1 << 20, 'w');
  std::string got;
  // Must drain the pipe while WriteAll runs, or the writer would block for good. Its loop ends
  // when read returns 0, which needs the write end closed before the join.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(WriteAll(fds[1], data), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);
}

TEST(WriteAll, TellsTheErrno) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteAll(fd, "x"), ENOSPC);
  // With nothing to write there is nothing to fail, even on a full device.
  EXPECT_EQ(WriteAll(fd, ""), 0);
  ::close(fd);
}

}  // namespace
}  // namespace pelorn
