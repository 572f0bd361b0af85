/*
 * Checks the path helpers and the outbound address lookup against the real file system and network
 * of the machine. GetFilePath keeps a path that exists and otherwise joins it to the executable's
 * directory, so these tests move into a temporary directory and work out the executable's place on
 * their own. FileExists is stricter and refuses directories. The text rules of CleanPath, DirPath
 * and JoinPath are checked without creating any files.
 */
#include "utils/utils.h"

#include <filesystem>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"
#include "utils/path.h"

namespace pelorn::utils {
namespace {

// The link names the running binary, so the result doesn't depend on the working directory or on
// how the test was started.
std::string exeDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

using testing::CwdGuard;

TEST(GetFilePath, ExistingPathIsKeptWithoutNotice) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "here.txt", "x");
  std::filesystem::create_directory(dir.path() / "sub");
  CwdGuard cwd(dir.path());

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GetFilePath("here.txt"), "here.txt");
  EXPECT_EQ(GetFilePath("./here.txt"), "./here.txt");
  EXPECT_EQ(GetFilePath("sub"), "sub");  // a directory exists too
  EXPECT_EQ(GetFilePath(dir.File("here.txt")), dir.File("here.txt"));
  EXPECT_EQ(GetFilePath(""), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(GetFilePath, MissingPathIsJoinedToTheExecutablesDirectory) {
  testing::TempDir dir;
  CwdGuard cwd(dir.path());
  // The given path is cleaned while being joined: in "./a/../nope.txt" the part a/.. cancels out,
  // though no directory a exists.
  const struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"nope.txt", exeDir() + "/nope.txt"},
      {"./a/../nope.txt", exeDir() + "/nope.txt"},
      {"sub//x.pem", exeDir() + "/sub/x.pem"},
      // An absolute path ends up below the executable's directory as well.
      {"/pelorn-no-such-dir/cert.pem", exeDir() + "/pelorn-no-such-dir/cert.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GetFilePath(c.in), c.want);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" INFO File not found, searching in same directory as binary filename="),
              std::string::npos)
        << err;
    // The notice shows the path as it was passed in, not the joined one.
    EXPECT_NE(err.find(std::string("filename=") + c.in + "\n"), std::string::npos) << err;
  }
}

TEST(GetFilePath, UnreadableStatusKeepsThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  testing::TempDir dir;
  // Without permissions on the directory, the status of an entry fails with "denied" rather than
  // "not found", and only the latter sends GetFilePath elsewhere. The mode is restored at the end
  // so that the directory can be read and removed again.
  std::filesystem::create_directory(dir.path() / "locked");
  ::chmod((dir.path() / "locked").c_str(), 0);
  const std::string p = dir.File("locked/x");
  EXPECT_EQ(GetFilePath(p), p);
  EXPECT_TRUE(FileExists(p));  // neither absent nor a directory
  ::chmod((dir.path() / "locked").c_str(), 0700);
}

TEST(FileExists, OnlyExistingNonDirectories) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "f", "x");
  // Links are followed, so the answer depends on the target: this one counts as a file, the
  // dangling one doesn't.
  std::filesystem::create_symlink(dir.path() / "f", dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  EXPECT_TRUE(FileExists(dir.File("f")));
  EXPECT_TRUE(FileExists(dir.File("link")));
  EXPECT_FALSE(FileExists(dir.File("dangling")));
  EXPECT_FALSE(FileExists(dir.File("missing")));
  EXPECT_FALSE(FileExists(dir.path().string()));
  EXPECT_FALSE(FileExists(""));
}

// The directory is what precedes the last slash, cleaned, so "a/b/" gives "a/b" and not "a". In
// "a/../../b" one step up cancels a and the other remains; at the root it is dropped.
TEST(Path, GoRules) {
  const struct {
    const char* in;
    const char* clean;
    const char* dir;
  } cases[] = {
      {"", ".", "."},
      {"cert.pem", "cert.pem", "."},
      {"./cert.pem", "cert.pem", "."},
      {"certs/new/cert.pem", "certs/new/cert.pem", "certs/new"},
      {"certs//new/./cert.pem", "certs/new/cert.pem", "certs/new"},
      {"/cert.pem", "/cert.pem", "/"},
      {"a/../../b", "../b", ".."},
      {"/../a", "/a", "/"},
      {"a/b/", "a/b", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(DirPath(c.in), c.dir);
  }
  // An absolute second part is appended, whereas the standard library's path operator would let it
  // replace the first.
  EXPECT_EQ(JoinPath("/opt/pelorn", "/etc/x.pem"), "/opt/pelorn/etc/x.pem");
  EXPECT_EQ(JoinPath("/opt/pelorn/", "../x"), "/opt/x");
  // Joining nothing stays empty, although cleaning an empty path gives a dot.
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "a/"), "a");
}

// Without a default route the service would exit; that case is left to the machine that has it.
TEST(GetOutboundIP, IsTheRoutedLocalAddress) {
  // Connecting a UDP socket sends no packet; it only makes the kernel choose a route and with it
  // the local address, which is then read back as the expected value.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  const bool routed = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd);
  // Skips only after the socket is closed, so the descriptor isn't leaked.
  if (!routed) GTEST_SKIP() << "no route to the public internet here";
  char want[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &local.sin_addr, want, sizeof want);
  EXPECT_EQ(GetOutboundIP(), want);
}

}  // namespace
}  // namespace pelorn::utils
