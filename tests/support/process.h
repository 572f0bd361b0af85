// A child process for tests that run a real executable (the service, a client tool): spawned
// with its own environment and working directory, standard output and error captured to files,
// awaited with a time-out, signalled by pid, and killed when the test lets go of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace pelorn::testing {

struct ProcessOptions {
  std::filesystem::path exe;
  std::vector<std::string> args;  // after argv[0], which is `exe`
  std::filesystem::path cwd;      // empty: the test's working directory
  // The test's own environment is the base unless `inherit_env` is false; then `unset` removes
  // names and `env` adds or replaces.
  bool inherit_env = true;
  std::set<std::string> unset;
  std::map<std::string, std::string> env;
  // Where standard output and error go (truncated); empty: "<cwd or temp>/stdout.N", "stderr.N".
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
};

struct ExitStatus {
  bool exited = false;  // true: ended with `code`; false: killed by `signal`
  int code = -1;
  int signal = 0;
};

class Process {
 public:
  // Throws std::runtime_error when the process cannot be started.
  explicit Process(ProcessOptions options);
  // Kills (SIGKILL) and reaps the child when it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` to the child's pid only; false when it has already been reaped.
  bool Signal(int sig);
  // The exit status, or nullopt when the child still runs after `timeout`.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  bool Running();

  // Everything written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `needle` appears on the stream (true) or the time-out passes or the child
  // ends without writing it (false).
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);
  // Waits until the child has installed a handler for `sig` (it shows in /proc/PID/status as
  // caught), so that sending it reaches the program rather than the default action.
  bool WaitSignalCaught(int sig, std::chrono::milliseconds timeout);

  const std::filesystem::path& StdoutPath() const { return stdout_path_; }
  const std::filesystem::path& StderrPath() const { return stderr_path_; }

 private:
  bool waitFor(const std::filesystem::path& file, std::string_view needle,
               std::chrono::milliseconds timeout);
  bool reap(int options);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
unsigned short FreePort();

// A TCP port on 127.0.0.1 held by a listening socket for the object's lifetime, for a listener
// that must find its port in use. Throws when no port can be taken.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  unsigned short Port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// Runs `exe args...` to completion (bounded by `timeout`, then killed) and gives its exit
// status and standard output; standard error is added to the output when `merge_stderr`.
struct RunResult {
  ExitStatus status;
  std::string out;
};
RunResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     bool merge_stderr = false);

}  // namespace pelorn::testing
