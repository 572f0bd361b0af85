#include "support/pg_server.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"
#include "support/test_support.h"

extern char** environ;

namespace pelorn::testing {
namespace {

using namespace std::chrono_literals;

// PELORN_PG_BINDIR when set, else the newest of Debian's /usr/lib/postgresql/<major>/bin: the
// server's tools are not on PATH there.
std::filesystem::path findBinDir() {
  if (const char* dir = std::getenv("PELORN_PG_BINDIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  std::optional<std::pair<int, std::filesystem::path>> best;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = entry.path() / "bin";
    if (::access((bin / "initdb").c_str(), X_OK) != 0) continue;
    const int major = std::atoi(entry.path().filename().c_str());
    if (!best || major > best->first) best = {major, bin};
  }
  if (!best) {
    throw std::runtime_error(
        "PgServer: no PostgreSQL server found under /usr/lib/postgresql/*/bin (install the "
        "\"postgresql\" package, or set PELORN_PG_BINDIR)");
  }
  return best->second;
}

// The account the server runs as when the tests run as root.
struct RunAs {
  uid_t uid;
  gid_t gid;
};
std::optional<RunAs> unprivilegedUser() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) throw std::runtime_error("PgServer: running as root and no user \"nobody\"");
  return RunAs{pw->pw_uid, pw->pw_gid};
}

// One server tool's run: as `as` when given (through setpriv, which every Debian has), in the
// cluster's directory, which "nobody" can enter, its output in "<tool>.out" and "<tool>.err".
ProcessOptions toolOptions(const std::filesystem::path& bin, const std::filesystem::path& dir,
                           const std::optional<RunAs>& as, const std::string& tool,
                           const std::vector<std::string>& args) {
  ProcessOptions o;
  o.cwd = dir;
  if (as) {
    o.exe = "/usr/bin/setpriv";
    o.args = {"--reuid=" + std::to_string(as->uid), "--regid=" + std::to_string(as->gid),
              "--clear-groups", "--", (bin / tool).string()};
  } else {
    o.exe = bin / tool;
  }
  o.args.insert(o.args.end(), args.begin(), args.end());
  // Whatever the caller's PG* variables say must not reach the server's tools.
  o.unset = {"PGDATA", "PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"};
  o.stdout_path = dir / (tool + ".out");
  o.stderr_path = dir / (tool + ".err");
  return o;
}

// A port on 127.0.0.1 that was free a moment ago, drawn below Linux's default ephemeral range
// (32768 and up), where FreePort() and every client socket take theirs: the server binds it
// half a second later, the longest wait of any test, and no other test picks from there.
unsigned short quietPort() {
  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto port = static_cast<unsigned short>(pick(rng));
    addr.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return FreePort();
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

PgServer::PgServer() : bin_(findBinDir()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelorn-pg-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error(std::string("PgServer: mkdtemp: ") + std::strerror(errno));
  }
  dir_ = tmpl;
  try {
    spawnWatchdog();
    start();
  } catch (...) {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    endWatchdog();
    throw;
  }
}

PgServer::~PgServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  endWatchdog();
}

// The shell blocks on a pipe whose other end only this process holds (close-on-exec keeps it
// out of pg_ctl and the server): when the process ends, however it ends, the read returns and
// the shell stops a server still running and removes the directory. After the destructor
// there is nothing left for it to do.
void PgServer::spawnWatchdog() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("PgServer: pipe: ") + std::strerror(errno));
  }
  const ProcessOptions stop =
      toolOptions(bin_, dir_, unprivilegedUser(), "pg_ctl",
                  {"-D", (dir_ / "data").string(), "-m", "immediate", "-w", "-t", "30", "stop"});
  std::vector<std::string> args = {
      "/bin/sh",
      "-c",
      R"(read -r _; d=$1; shift; if [ -f "$d/data/postmaster.pid" ]; then "$@"; fi; rm -rf -- "$d")",
      "sh",
      dir_.string(),
      stop.exe.string()};
  args.insert(args.end(), stop.args.begin(), stop.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  // Not the test's own output: a runner waiting for its end would wait for the shell too.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  const int rc = ::posix_spawn(&watchdog_pid_, "/bin/sh", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    watchdog_pid_ = -1;
    throw std::runtime_error(std::string("PgServer: watchdog: ") + std::strerror(rc));
  }
  watchdog_fd_ = fds[1];
}

void PgServer::endWatchdog() {
  if (watchdog_fd_ >= 0) ::close(watchdog_fd_);
  watchdog_fd_ = -1;
  // Quick: the server is stopped and the directory gone by now.
  if (watchdog_pid_ > 0) ::waitpid(watchdog_pid_, nullptr, 0);
  watchdog_pid_ = -1;
}

std::string PgServer::Url(std::string_view database) const {
  return "postgres://" + std::string(kUser) + ":" + percentEncode(kPassword) +
         "@127.0.0.1:" + std::to_string(port_) + "/" + std::string(database) + "?sslmode=disable";
}

std::string PgServer::Log() const { return ReadFile(dir_ / "server.log"); }

void PgServer::start() {
  const auto as = unprivilegedUser();
  if (as && ::chown(dir_.c_str(), as->uid, as->gid) != 0) {
    throw std::runtime_error(std::string("PgServer: chown: ") + std::strerror(errno));
  }
  // Runs one server tool to completion; throws with its output on failure.
  auto run = [&](const std::string& tool, const std::vector<std::string>& args,
                 std::chrono::seconds timeout) {
    const ProcessOptions o = toolOptions(bin_, dir_, as, tool, args);
    Process p(o);
    auto st = p.Wait(timeout);
    if (!st) {
      p.Signal(SIGKILL);
      (void)p.Wait(5s);
    }
    if (!st || !st->exited || st->code != 0) {
      throw std::runtime_error("PgServer: " + tool + (st ? " failed" : " timed out") + ":\n" +
                               ReadFile(o.stdout_path) + ReadFile(o.stderr_path));
    }
  };

  const auto pwfile = dir_ / "pwfile";
  WriteFile(pwfile, std::string(kPassword) + "\n");
  if (as && ::chown(pwfile.c_str(), as->uid, as->gid) != 0) {
    throw std::runtime_error(std::string("PgServer: chown: ") + std::strerror(errno));
  }
  // The socket inside the directory needs no password (only the test's own user reaches it);
  // TCP needs one, as a deployment's server would, so a URL's password really is checked.
  run("initdb",
      {"-D", (dir_ / "data").string(), "-U", std::string(kUser), "--pwfile=" + pwfile.string(),
       "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync",
       "--no-instructions"},
      60s);

  // Another test may still take the port first: a failed start tries another one.
  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = quietPort();
    try {
      launch();
      return;
    } catch (const std::runtime_error& e) {
      last_error = e.what();
      stop();
    }
  }
  throw std::runtime_error(last_error);
}

void PgServer::launch() {
  const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                              " -c unix_socket_directories=" + dir_.string() +
                              " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  const ProcessOptions o =
      toolOptions(bin_, dir_, unprivilegedUser(), "pg_ctl",
                  {"-D", (dir_ / "data").string(), "-l", (dir_ / "server.log").string(), "-o",
                   options, "-w", "-t", "60", "start"});
  Process p(o);
  auto st = p.Wait(70s);
  if (!st) {
    p.Signal(SIGKILL);
    (void)p.Wait(5s);
  }
  if (!st || !st->exited || st->code != 0) {
    throw std::runtime_error(std::string("PgServer: pg_ctl ") + (st ? "failed" : "timed out") +
                             ":\n" + ReadFile(o.stdout_path) + ReadFile(o.stderr_path) +
                             "\nserver log:\n" + Log());
  }
}

void PgServer::Stop() { stop(); }

void PgServer::Start() { launch(); }

void PgServer::stop() {
  const auto data = dir_ / "data";
  if (!std::filesystem::exists(data / "postmaster.pid")) return;
  const ProcessOptions o =
      toolOptions(bin_, dir_, unprivilegedUser(), "pg_ctl",
                  {"-D", data.string(), "-m", "fast", "-w", "-t", "30", "stop"});
  bool stopped = false;
  try {
    Process p(o);
    auto st = p.Wait(40s);
    stopped = st && st->exited && st->code == 0;
  } catch (const std::runtime_error&) {
  }
  if (!stopped) {
    // The postmaster this object started, by the pid it wrote: SIGQUIT is its immediate
    // shutdown, which also ends its children.
    std::ifstream pidfile(data / "postmaster.pid");
    pid_t pid = 0;
    if (pidfile >> pid && pid > 0) ::kill(pid, SIGQUIT);
  }
}

}  // namespace pelorn::testing
