// Peak memory of one vCenter lookup against a hostile vCenter (tests/vcenter/hostile_vcenter.py)
// whose answer is a gzip bomb or a swarm of tiny elements: each case runs in a child process of
// its own, so its VmHWM is that one request's peak. Not a test: it prints figures.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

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
  for (const char* mode : {"vcenter", "gzip-bomb", "many-elements"}) {
    pelorn::vcenter::vctest::HostileVcenter peer(mode, {"--on", "RetrievePropertiesEx"});
    // Both spellings, so the same figures come from builds before and after http:// entries.
    const std::string allowed = peer.HostPort() + ",http://" + peer.HostPort();
    setenv("VCENTER_ALLOWED_HOSTS", allowed.c_str(), 1);
    std::printf("%s: one login and VM lookup\n", mode);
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
      std::cerr << mode << ": the lookup process ended abnormally\n";
      return 1;
    }
  }
  return 0;
}
