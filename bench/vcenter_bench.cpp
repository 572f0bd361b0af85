// Time per event of the vCenter dialogue the job runs for every event (login, lookup with the
// resource pool's name, folder walk, logout) against the simulator, once with our Vcenter and
// once with govmomi's Go client in the same run, printed side by side with their ratio. Not a
// test: it prints figures. Arguments: [events] (default 200), over plain HTTP and over TLS.
#include <chrono>
#include <iostream>
#include <string>

#include <stdio.h>
#include <stdlib.h>

#include "log/logger.h"
#include "support/vcsim.h"
#include "vcenter/vcenter.h"

namespace {

using pelorn::testing::Vcsim;

// One event's dialogue; false (with a message) when any step did not do what the job needs.
bool event(pelorn::log::Logger& logger, const std::string& url, const std::string& vm_id) {
  auto vc = pelorn::vcenter::Vcenter::New(logger);
  if (auto st = vc->Login(url); !st) {
    std::cerr << "login: " << st.error().Text() << "\n";
    return false;
  }
  auto found = vc->FindVMByIDWithDatacenter(vm_id, "");
  bool ok = found && found->has_value();
  if (ok) ok = vc->GetVMFolderPath((*found)->Vm).has_value();
  if (!ok) std::cerr << "lookup of " << vm_id << " failed\n";
  if (auto st = vc->Logout(); !st) ok = false;
  return ok;
}

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool run(const char* label, bool tls, int events) {
  std::vector<std::string> flags{"-cluster", "0", "-vm", "1", "-place", "DC0_H0_VM0=A/B"};
  if (tls) flags.push_back("-tls");
  auto sim = Vcsim::Start(flags);
  if (!sim) {
    std::cerr << sim.error().Text() << "\n";
    return false;
  }
  const std::string url = (*sim)->Url();
  const std::string vm_id = (*sim)->Vm("DC0_H0_VM0")->moref;
  const std::string allowed = (tls ? "" : "http://") + (*sim)->HostPort();
  setenv("VCENTER_ALLOWED_HOSTS", allowed.c_str(), 1);
  setenv("VCENTER_USERNAME", "user", 1);
  setenv("VCENTER_PASSWORD", "pass", 1);
  setenv("VCENTER_INSECURE", "true", 1);

  // Production level: debug entries are not even formatted.
  pelorn::log::Logger logger(pelorn::log::Level::kInfo, pelorn::log::Logger::Format::kText,
                             [](std::string_view) {});
  if (!event(logger, url, vm_id)) return false;  // warm-up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < events; ++i) {
    if (!event(logger, url, vm_id)) return false;
  }
  const double ours_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      events;

  const std::string out = shell(std::string(PELORN_GOVMOMI_BENCH) + " -url " + url + " -vm " +
                                vm_id + " -n " + std::to_string(events));
  const auto at = out.find("ns_per_event ");
  if (at == std::string::npos) {
    std::cerr << "govmomi client: " << out;
    return false;
  }
  const double theirs_ms = std::stod(out.substr(at + 13)) / 1e6;
  printf("%-5s %d events (login, lookup, pool name, folder walk /vm/A/B, logout)\n", label, events);
  printf("      pelorn Vcenter  : %8.3f ms/event\n", ours_ms);
  printf("      govmomi client  : %8.3f ms/event\n", theirs_ms);
  printf("      ratio pelorn/govmomi: %.2f\n", ours_ms / theirs_ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
  bool ok = run("http", false, events);
  ok = run("https", true, events) && ok;
  return ok ? 0 : 1;
}
