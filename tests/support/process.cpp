/*
 * Starts child processes with posix_spawn, sends their output to files and follows them by
 * polling. The constructor prepares the argument and environment arrays, the redirections and the
 * signal state, then spawns. After that, every way of learning that the child ended goes through
 * reap(), which stores the status once in status_; the other methods consult it before they use
 * the pid. Output is read back from the files, so it stays readable after the child has ended.
 * RunCommand wraps the whole cycle for one command, and the port helpers share a loopback bind.
 */
#include "support/process.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelorn::testing {
namespace {

// A file that cannot be opened reads as "".
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path captureFile(const ProcessOptions& o, std::string_view stream) {
  // The pid separates test processes running at once, the counter the files within one. In a
  // process with pid 4711 the first child gets stdout.4711.0 and stderr.4711.1.
  static std::atomic<int> counter{0};
  const std::filesystem::path dir = o.cwd.empty() ? std::filesystem::temp_directory_path() : o.cwd;
  return dir / (std::string(stream) + "." + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1)));
}

std::vector<std::string> buildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> vars;
  if (o.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // Split at the first '=', since a value may contain more: "A=b=c" sets A to "b=c".
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
  }
  // Removal comes before the additions, so a name in both unset and env ends up set.
  for (const auto& name : o.unset) vars.erase(name);
  for (const auto& [k, v] : o.env) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The null-terminated array that exec expects. The pointers lead into `strings`, which must stay
// alive and unchanged until the spawn is done.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The SigCgt mask of /proc/PID/status; 0 when unreadable.
unsigned long long caughtSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The mask is hexadecimal and follows the seven characters of "SigCgt:"; stoull skips the
    // white space between.
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

}  // namespace

Process::Process(ProcessOptions o) {
  stdout_path_ = o.stdout_path.empty() ? captureFile(o, "stdout") : o.stdout_path;
  stderr_path_ = o.stderr_path.empty() ? captureFile(o, "stderr") : o.stderr_path;

  std::vector<std::string> argv_strings{o.exe.string()};
  argv_strings.insert(argv_strings.end(), o.args.begin(), o.args.end());
  std::vector<std::string> env_strings = buildEnv(o);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order. The output files are opened before the directory changes, so
  // relative paths mean the same file to the child as to the test that reads them later. A
  // relative exe is resolved after the change, in the new directory.
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());

  // The child starts with default dispositions and nothing blocked, whatever the test runner
  // inherited (a background shell ignores SIGINT).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn " + o.exe.string() + ": " + std::strerror(rc));
  }
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it is signalled only while status_ is
  // empty. The blocking reap then keeps the killed child from staying a zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
}

// Collects the child's status, and is the only place that sets status_. waitpid yields it just
// once per child, so later calls answer from the stored value. With WNOHANG, waitpid returns 0
// while the child runs, which gives false here.
bool Process::reap(int options) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, options);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  ExitStatus s;
  if (WIFEXITED(st)) {
    // exit(3) gives exited true and code 3; death by SIGKILL gives exited false, signal 9 and code
    // still -1.
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  status_ = s;
  return true;
}

bool Process::Signal(int sig) {
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, sig) == 0;
}

// May reap the child as a side effect; the status is kept for a later Wait().
bool Process::Running() { return pid_ > 0 && !reap(WNOHANG); }

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reaps before looking at the clock, so a zero timeout still notices a child that has ended.
  while (!reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Process::Stdout() const { return readAll(stdout_path_); }
std::string Process::Stderr() const { return readAll(stderr_path_); }

bool Process::waitFor(const std::filesystem::path& file, std::string_view needle,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole file is read again each time, so text that arrives in several writes is still
    // found.
    if (readAll(file).find(needle) != std::string::npos) return true;
    // One last look after the child ended: its final writes are in the file by then.
    if (!Running()) return readAll(file).find(needle) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(stdout_path_, needle, timeout);
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(stderr_path_, needle, timeout);
}

bool Process::WaitSignalCaught(int sig, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Signal n is bit n - 1 of the mask: SIGTERM, 15, is 1 << 14, or 0x4000.
  const unsigned long long bit = 1ULL << (sig - 1);
  for (;;) {
    // Checked first, so that /proc is read only for a child not yet reaped.
    if (!Running()) return false;
    if (caughtSignals(pid_) & bit) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// A socket bound to 127.0.0.1 on a port of the system's choice, and that port.
std::pair<int, unsigned short> bindLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads back which port it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to 127.0.0.1:0 failed");
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

unsigned short FreePort() {
  const auto [fd, port] = bindLoopback();
  ::close(fd);
  return port;
}

TakenPort::TakenPort() {
  std::tie(fd_, port_) = bindLoopback();
  // The destructor does not run when a constructor throws, so the socket is closed by hand on
  // failure.
  if (::listen(fd_, 1) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen on 127.0.0.1 failed");
  }
}

TakenPort::~TakenPort() { ::close(fd_); }

RunResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     bool merge_stderr) {
  if (argv.empty()) throw std::runtime_error("RunCommand: no command");
  ProcessOptions o;
  o.exe = argv[0];
  o.args.assign(argv.begin() + 1, argv.end());
  // A bare name is looked up in PATH like a shell would.
  if (o.exe.string().find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    // The first executable match wins. When there is none, the bare name goes to posix_spawn,
    // which does not search PATH.
    while (std::getline(dirs, dir, ':')) {
      const auto candidate = std::filesystem::path(dir) / argv[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        o.exe = candidate;
        break;
      }
    }
  }
  RunResult result;
  {
    Process p(o);
    auto st = p.Wait(timeout);
    // After the kill, a second wait collects the status, which normally shows signal 9. If even
    // that times out, the result is a default ExitStatus: not exited, code -1, signal 0.
    if (!st) {
      p.Signal(SIGKILL);
      st = p.Wait(std::chrono::seconds(5));
    }
    result.status = st.value_or(ExitStatus{});
    result.out = p.Stdout();
    if (merge_stderr) result.out += p.Stderr();
    std::error_code ec;
    // With an error_code, a file that cannot be removed is ignored instead of throwing.
    std::filesystem::remove(p.StdoutPath(), ec);
    std::filesystem::remove(p.StderrPath(), ec);
  }
  return result;
}

}  // namespace pelorn::testing
