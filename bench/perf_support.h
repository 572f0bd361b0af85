// Pieces shared by the whole-service benchmarks (handshakes, memory, start-up): a scratch
// working directory that already holds a certificate pair and a migrated database, the service
// started in it on a free port, and the figures the kernel keeps about a process.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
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

#include "support/process.h"

namespace pelorn::bench {

using namespace std::chrono_literals;

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Standard output and error of `cmd` run by the shell.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// True once a TCP connection to 127.0.0.1:port is accepted by the kernel.
inline bool CanConnect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One line "Key:   value kB" of /proc/PID/status, in KiB; -1 when absent.
inline long StatusKb(pid_t pid, const std::string& key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// User plus system CPU time the process has used so far, all its threads, in seconds.
inline double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks and parentheses; the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; in >> s;) f.push_back(s);
  // Fields 14 (utime) and 15 (stime) of proc(5); f[0] is field 3.
  if (f.size() < 13) return -1;
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double Mib(long kb) { return static_cast<double>(kb) / 1024.0; }

// "15 x AMD EPYC, 23.5 GiB": what the figures were measured on.
inline std::string Machine() {
  std::string model = "unknown CPU";
  std::istringstream cpu(ReadFile("/proc/cpuinfo"));
  for (std::string line; std::getline(cpu, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  long mem_kb = 0;
  std::istringstream mem(ReadFile("/proc/meminfo"));
  for (std::string line; std::getline(mem, line);) {
    if (line.rfind("MemTotal:", 0) == 0) mem_kb = std::stol(line.substr(9));
  }
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << std::thread::hardware_concurrency() << " x " << model << ", "
      << static_cast<double>(mem_kb) / 1024.0 / 1024.0 << " GiB RAM";
  return out.str();
}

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
    o.exe = PELORN_EXE;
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

  // Starts the service on `port` and waits until it accepts connections; nullptr (with the
  // reason printed) when it does not within the time-out.
  std::unique_ptr<testing::Process> Start(unsigned short port, bool tls,
                                          std::chrono::seconds timeout = 60s,
                                          const std::string& log_level = "info") const {
    auto p = std::make_unique<testing::Process>(Options(port, tls, log_level));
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
