// Pieces shared by the whole-service benchmarks (intake, handshakes, memory, start-up): a scratch
// working directory that already holds a certificate pair and a migrated database, and the
// service started in it on a free port.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_util.h"
#include "support/process.h"

namespace pelorn::bench {

using namespace std::chrono_literals;

// A working directory of the service, removed at the end: .env (empty; the settings come from
// the environment), db.sqlite3 found there so the data stays there, and after Prepare() a
// generated certificate pair and a migrated database, so later starts measure only themselves.
class ServiceDir {
 public:
  explicit ServiceDir(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    WriteFile(dir_ / ".env", "");
    WriteFile(dir_ / "db.sqlite3", "");
  }
  ~ServiceDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ServiceDir(const ServiceDir&) = delete;
  ServiceDir& operator=(const ServiceDir&) = delete;

  const std::filesystem::path& Path() const { return dir_; }

  testing::ProcessOptions Options(unsigned short port, bool tls,
                                  const std::string& log_level = "info") const {
    testing::ProcessOptions o;
    // Another build (say the main branch's) for a figure beside this one's.
    const char* other = std::getenv("PELORN_BENCH_EXE");
    o.exe = other != nullptr && *other != '\0' ? other : PELORN_EXE;
    o.cwd = dir_;
    o.unset = {"API_TOKEN",        "LOG_OUTPUT",      "TLS_CERT_FILE",
               "TLS_KEY_FILE",     "MAX_BODY_BYTES",  "VCENTER_ALLOWED_HOSTS",
               "VCENTER_USERNAME", "VCENTER_PASSWORD"};
    o.env = {{"BIND_IP", "127.0.0.1"},
             {"BIND_PORT", std::to_string(port)},
             {"LOG_LEVEL", log_level},
             {"VCENTER_POLLING_SECONDS", "1h"},
             {"BIND_DISABLE_TLS", tls ? "false" : "true"}};
    return o;
  }

  // Starts the service on `port`, with the settings of `env` beside Options', and waits until it
  // accepts connections; nullptr (with the reason printed) when it does not within the time-out.
  std::unique_ptr<testing::Process> Start(unsigned short port, bool tls,
                                          std::chrono::seconds timeout = 60s,
                                          const std::string& log_level = "info",
                                          const std::map<std::string, std::string>& env = {}) const {
    testing::ProcessOptions o = Options(port, tls, log_level);
    for (const auto& [name, value] : env) o.env[name] = value;
    auto p = std::make_unique<testing::Process>(o);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!CanConnect(port)) {
      if (!p->Running() || std::chrono::steady_clock::now() > deadline) {
        std::cout << "the service did not start listening:\n" << p->Stdout() << p->Stderr();
        return nullptr;
      }
      std::this_thread::sleep_for(5ms);
    }
    return p;
  }

  // The first start generates the key pair (seconds) and migrates the database.
  bool Prepare() const {
    auto p = Start(testing::FreePort(), true);
    if (!p) return false;
    return Stop(*p);
  }

  // SIGINT once the handler is in place, then the exit; false (printed) when it did not end 0.
  static bool Stop(testing::Process& p) {
    p.WaitSignalCaught(SIGINT, 10s);
    p.Signal(SIGINT);
    const auto st = p.Wait(20s);
    if (!st || !st->exited || st->code != 0) {
      std::cout << "the service did not stop cleanly on SIGINT\n" << p.Stderr();
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace pelorn::bench
