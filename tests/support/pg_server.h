// A throw-away PostgreSQL server for one test: its own cluster in a fresh temporary directory,
// listening on 127.0.0.1 at a free port and on a socket inside that directory, with fsync off.
// The constructor returns once the server accepts connections; the destructor stops it (fast
// shutdown) and removes the directory. A test process that ends without the destructor (a
// crash, a runner's kill) leaves no server behind either: a watchdog shell stops it then.
// Nothing of the machine's own clusters is used, so a machine where PostgreSQL is installed
// but not running is enough.
//
// initdb and the server refuse to run as root: under root every server command runs as the
// unprivileged "nobody" through setpriv, in a directory that user owns.
//
// Not thread-safe: make, use and destroy it on one thread (clients may connect from any).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace pelorn::testing {

class PgServer {
 public:
  // Throws std::runtime_error, with the failing command's output or the server's log, when the
  // cluster cannot be made or the server does not accept connections within a minute.
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  unsigned short Port() const { return port_; }
  // The superuser the cluster was made with, and its password: TCP connections must give it
  // (scram-sha-256), so a URL's password really reaches the server.
  static constexpr std::string_view kUser = "pelorn_test";
  static constexpr std::string_view kPassword = "s3cret-Pw_for+tests";
  // postgres://pelorn_test:<password>@127.0.0.1:<port>/<database>?sslmode=disable, the
  // password percent-encoded.
  std::string Url(std::string_view database = "postgres") const;
  // The cluster's directory: data/, the socket, the logs.
  const std::filesystem::path& Dir() const { return dir_; }
  // The server's log so far, for a failing test's message.
  std::string Log() const;

  // The server stopped (fast shutdown: what was committed stays) and started again on the same
  // directory and port, for clients that must ride out an outage. Start throws as the
  // constructor does when the server does not come back.
  void Stop();
  void Start();

 private:
  void start();
  // pg_ctl start on port_; throws with the server's log when it does not come up.
  void launch();
  void stop();
  void spawnWatchdog();
  void endWatchdog();

  std::filesystem::path dir_;
  std::filesystem::path bin_;
  unsigned short port_ = 0;
  pid_t watchdog_pid_ = -1;
  int watchdog_fd_ = -1;
};

}  // namespace pelorn::testing
