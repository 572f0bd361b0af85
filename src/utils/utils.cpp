/*
 * Locates files and finds the local address used for outbound traffic, by asking the kernel.
 * GetFilePath and FileExists both rest on stat and take only ENOENT as absence. For an absent file
 * GetFilePath turns to the binary's directory, derived from executablePath, while GetOutboundIP
 * works alone through a short-lived socket.
 */
#include "utils/utils.h"

#include <cerrno>
#include <climits>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/logger.h"
#include "utils/path.h"
#include "utils/sys_error.h"

namespace pelorn::utils {
namespace {

// Any public address reached by the default route serves; nothing is sent to it.
constexpr const char* kProbeAddress = "8.8.8.8";
constexpr int kProbePort = 80;

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Error(PathErrorText("readlink", "/proc/self/exe", errno));
  // readlink cuts a long target silently and adds no terminator, so a full buffer is taken as
  // truncated and the string is built from the returned length.
  if (static_cast<std::size_t>(n) == sizeof buf) {
    return Error("readlink /proc/self/exe: path too long");
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string GetFilePath(const std::string& path) {
  if (path.empty()) return "";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return path;
  log::Fallback().Info("File not found, searching in same directory as binary", "filename", path);
  auto exe = executablePath();
  if (!exe) {
    log::Fallback().Error("Error determining binary path", "error", exe.error());
    return "";
  }
  // With the binary at /opt/app/server, a missing "conf.yaml" becomes "/opt/app/conf.yaml".
  return JoinPath(DirPath(*exe), path);
}

bool FileExists(const std::string& filename) {
  struct stat st;
  if (::stat(filename.c_str(), &st) != 0) return errno != ENOENT;
  return !S_ISDIR(st.st_mode);
}

std::string GetOutboundIP() {
  const std::string target = std::string(kProbeAddress) + ":" + std::to_string(kProbePort);
  // Ends the process through Fatal, so the lines behind each use count on it not returning. The
  // error number is a parameter because closing the socket may overwrite errno.
  const auto fail = [&](std::string_view call, int err) {
    log::Plain().Fatal("dial udp " + target + ": " + std::string(call) + ": " + ErrnoText(err));
  };
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket", errno);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kProbePort);
  ::inet_pton(AF_INET, kProbeAddress, &remote.sin_addr);
  // For a datagram socket this only records the peer and makes the kernel choose a route, and with
  // it the source address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    const int err = errno;
    ::close(fd);
    fail("connect", err);
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  const int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  // Saved before close for the same reason as above; it means something only when rc is not zero.
  const int err = errno;
  ::close(fd);
  if (rc != 0) fail("getsockname", err);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

}  // namespace pelorn::utils
