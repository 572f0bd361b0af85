// What one session per vCenter and run saves: the job's run over a batch of create events of one
// simulated vCenter (one login, a lookup per event, one logout) beside the same lookups each in
// a session of its own (login, lookup, logout per event, as every run did before), measured in
// the same run against the same simulator, over TLS, with each SOAP call delayed a little as a
// network would. Prints time per event, SOAP requests per event and logins for both, and their
// ratio. Not a test: it prints figures. Arguments: [events] (default 100) [call delay ms]
// (default 2).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <stdio.h>
#include <stdlib.h>

#include "base/context.h"
#include "db/database.h"
#include "db/local.h"
#include "db/queries/queries.h"
#include "log/logger.h"
#include "support/test_support.h"
#include "support/vcsim.h"
#include "tasks/process_events.h"
#include "vcenter/vcenter.h"

namespace {

using pelorn::testing::Vcsim;
using pelorn::testing::VcsimVm;

struct Figures {
  double ms_per_event = 0;
  double requests_per_event = 0;
  int64_t logins = 0;
};

// Reads the simulator's counters; -1 when it did not answer.
int64_t requests(Vcsim& sim) { return sim.Requests().value_or(-1); }
int64_t logins(Vcsim& sim) { return sim.Logins().value_or(-1); }

// Each VM in a session of its own, through the same Vcenter calls the job makes.
bool sessionPerEvent(pelorn::log::Logger& logger, Vcsim& sim, const std::vector<VcsimVm>& vms,
                     Figures& out) {
  const int64_t r0 = requests(sim), l0 = logins(sim);
  const auto start = std::chrono::steady_clock::now();
  for (const VcsimVm& vm : vms) {
    auto vc = pelorn::vcenter::Vcenter::New(logger);
    if (auto st = vc->Login(sim.Url()); !st) {
      std::cerr << "login: " << st.error().Text() << "\n";
      return false;
    }
    auto found = vc->FindVMByIDWithDatacenter(vm.moref, vm.datacenter);
    if (!found || !found->has_value() || !vc->GetVMFolderPath((*found)->Vm)) {
      std::cerr << "lookup of " << vm.moref << " failed\n";
      return false;
    }
    if (!vc->Logout()) return false;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  out.ms_per_event = std::chrono::duration<double, std::milli>(took).count() / vms.size();
  out.requests_per_event = static_cast<double>(requests(sim) - r0) / vms.size();
  out.logins = logins(sim) - l0;
  return true;
}

// One run of the job over an event per VM, on a fresh database.
bool jobRun(pelorn::log::Logger& logger, Vcsim& sim, const std::vector<VcsimVm>& vms,
            Figures& out) {
  pelorn::testing::TempDir dir;
  auto db = pelorn::db::New(logger, dir.File("db.sqlite3"));
  if (!db || !(*db)->Migrate() || !(*db)->MigratePelorn()) return false;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (const VcsimVm& vm : vms) {
    pelorn::queries::CreateEventParams p;
    p.CloudId = "ce-" + vm.moref;
    p.Source = sim.Url();
    p.EventTime = {now - 60, true};
    p.VmId = {vm.moref, true};
    p.DatacenterId = {vm.datacenter, true};
    p.DatacenterName = {vm.datacenter_name, true};
    if (!(*db)->Queries().CreateEvent(pelorn::Context::Background(), p)) return false;
  }
  pelorn::tasks::CronTask task(&logger, db->get());
  const int64_t r0 = requests(sim), l0 = logins(sim);
  const auto start = std::chrono::steady_clock::now();
  (void)task.RunVmCheck(pelorn::Context::Background(), logger);
  const auto took = std::chrono::steady_clock::now() - start;
  auto left = (*db)->Queries().ListUnprocessedEvents(pelorn::Context::Background(), {0, true});
  (void)(*db)->Close();
  if (!left || !left->empty()) {
    std::cerr << "the run left events unprocessed\n";
    return false;
  }
  out.ms_per_event = std::chrono::duration<double, std::milli>(took).count() / vms.size();
  out.requests_per_event = static_cast<double>(requests(sim) - r0) / vms.size();
  out.logins = logins(sim) - l0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::max(1, atoi(argv[1])) : 100;
  const int delay_ms = argc > 2 ? std::max(0, atoi(argv[2])) : 2;
  // Standalone hosts only: -vm gives each its VMs, one datacenter holds them all.
  auto sim = Vcsim::Start({"-cluster", "0", "-standalone-host", "1", "-vm", std::to_string(events),
                           "-tls", "-delay", std::to_string(delay_ms)});
  if (!sim) {
    std::cerr << sim.error().Text() << "\n";
    return 1;
  }
  setenv("VCENTER_ALLOWED_HOSTS", (*sim)->HostPort().c_str(), 1);
  setenv("VCENTER_USERNAME", "user", 1);
  setenv("VCENTER_PASSWORD", "pass", 1);
  setenv("VCENTER_INSECURE", "true", 1);
  std::vector<VcsimVm> vms = (*sim)->Vms();
  vms.resize(std::min<std::size_t>(vms.size(), static_cast<std::size_t>(events)));

  // Production level: debug entries are not even formatted.
  pelorn::log::Logger logger(pelorn::log::Level::kWarn, pelorn::log::Logger::Format::kText,
                             [](std::string_view line) { std::cerr << line; });
  Figures apart, shared;
  if (!sessionPerEvent(logger, **sim, vms, apart) || !jobRun(logger, **sim, vms, shared)) {
    return 1;
  }
  printf("%zu create events of one vCenter over TLS, every SOAP call delayed %d ms\n", vms.size(),
         delay_ms);
  printf("  a session per event   : %8.3f ms/event, %5.2f requests/event, %lld logins\n",
         apart.ms_per_event, apart.requests_per_event, static_cast<long long>(apart.logins));
  printf("  the job's run (shared): %8.3f ms/event, %5.2f requests/event, %lld logins\n",
         shared.ms_per_event, shared.requests_per_event, static_cast<long long>(shared.logins));
  printf("  ratio shared/apart    : %.2f time, %.2f requests\n",
         shared.ms_per_event / apart.ms_per_event,
         shared.requests_per_event / apart.requests_per_event);
  return 0;
}
