// One event's vCenter dialogue (login, lookup, folder walk, logout) against a hostile vCenter
// (tests/vcenter/hostile_vcenter.py): its peak memory when the lookup's answer is a gzip bomb
// or a swarm of tiny elements, and its length when every answer drips in just inside the call
// time-out. Each case runs in a child process of its own, so its VmHWM is that one dialogue's
// peak. Not a test: it prints figures.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/logger.h"
#include "vcenter/hostile_vcenter.h"
#include "vcenter/vcenter.h"

namespace {

// The "VmHWM:" figure of /proc/self/status, in KiB.
long peakKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void lookup(const std::string& url) {
  pelorn::log::Logger logger(pelorn::log::Level::kInfo, pelorn::log::Logger::Format::kText,
                             [](std::string_view) {});
  const long idle = peakKib();
  const auto start = std::chrono::steady_clock::now();
  auto vc = pelorn::vcenter::Vcenter::New(logger);
  std::string outcome;
  if (auto st = vc->Login(url); !st) {
    outcome = "login failed: " + st.error().Text();
  } else {
    auto found = vc->FindVMByIDWithDatacenter("vm-1", "");
    outcome = !found ? found.error().Text() : found->has_value() ? "VM found" : "no VM";
    if (found && found->has_value()) {
      auto path = vc->GetVMFolderPath((*found)->Vm);
      outcome += path ? ", folder " + *path : ", " + path.error().Text();
    }
    if (vc->TransportFailed()) outcome += " (transport failed)";
    (void)vc->Logout();

  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("  VmHWM before %.1f MiB, after %.1f MiB, %.0f ms: %s\n", idle / 1024.0,
              peakKib() / 1024.0, ms, outcome.c_str());
}

}  // namespace

int main() {
  setenv("VCENTER_USERNAME", "user", 1);
  setenv("VCENTER_PASSWORD", "pass", 1);
  const struct {
    const char* mode;
    std::vector<std::string> flags;
    const char* call_timeout;
    const char* session_timeout;
  } cases[] = {
      {"vcenter", {"--on", "RetrievePropertiesEx"}, nullptr, nullptr},
      {"gzip-bomb", {"--on", "RetrievePropertiesEx"}, nullptr, nullptr},
      {"many-elements", {"--on", "RetrievePropertiesEx"}, nullptr, nullptr},
      // Eleven calls of 1.2 s each, all inside a 2 s call time-out.
      {"drip", {"--drip", "1.2", "--folders", "8"}, "2s", "3s"},
  };
  for (const auto& c : cases) {
    pelorn::vcenter::vctest::HostileVcenter peer(c.mode, c.flags);
    // Both spellings, so the same figures come from builds before and after http:// entries.
    const std::string allowed = peer.HostPort() + ",http://" + peer.HostPort();
    setenv("VCENTER_ALLOWED_HOSTS", allowed.c_str(), 1);
    for (auto [name, value] : {std::pair{"VCENTER_CALL_TIMEOUT", c.call_timeout},
                               std::pair{"VCENTER_SESSION_TIMEOUT", c.session_timeout}}) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    std::printf("%s: one dialogue\n", c.mode);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      lookup(peer.Url());
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::cerr << c.mode << ": the dialogue's process ended abnormally\n";
      return 1;
    }
  }
  return 0;
}
