// One reconciliation sweep of a simulator with 2,000 VMs: its time and the process's extra
// resident memory (VmHWM after the sweep less VmRSS before it, the peak reset just before),
// printed beside the goals (10 s, 40 MiB) and beside what the event job's lookup costs for the
// same VMs (login, FindVMByIDWithDatacenter, GetVMFolderPath, logout per VM, as per event; and
// the same lookups in one session), timed for a sample and scaled, all in the same run. Not a test:
// it prints figures. Arguments: [vms per host group] (default 1000, which makes 2,000 VMs), [lookup
// sample] (200).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "bench_util.h"
#include "db/database.h"
#include "db/local.h"
#include "log/logger.h"
#include "monitor/monitor.h"
#include "reconcile/reconciler.h"
#include "support/test_support.h"
#include "support/vcsim.h"
#include "vcenter/vcenter.h"

namespace {

using pelorn::bench::Mib;
using pelorn::bench::StatusKb;
using Clock = std::chrono::steady_clock;

constexpr double kGoalSeconds = 10;
constexpr double kGoalMib = 40;

// Resets VmHWM to the current resident size (Linux 4.0 on), so the next read is this step's peak.
void resetPeak() { pelorn::bench::WriteFile("/proc/self/clear_refs", "5"); }

struct Figures {
  double seconds = 0;
  double extra_mib = 0;
  pelorn::monitor::Sweep report;
};

Figures sweep(pelorn::reconcile::Reconciler& reconciler, pelorn::monitor::Monitor& monitor) {
  const long before = StatusKb(::getpid(), "VmRSS");
  resetPeak();
  const auto start = Clock::now();
  (void)reconciler.SweepAll(pelorn::Context::Background());
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.extra_mib = Mib(StatusKb(::getpid(), "VmHWM") - before);
  const auto sweeps = monitor.LastSweeps();
  if (!sweeps.empty()) f.report = sweeps.front();
  return f;
}

void print(const char* label, const Figures& f) {
  std::printf(
      "%-34s %7.2f s (goal < %.0f s)  %6.1f MiB extra RSS (goal < %.0f MiB)  seen %lld,"
      " added %lld, stamped %lld, updated %lld%s%s\n",
      label, f.seconds, kGoalSeconds, f.extra_mib, kGoalMib, static_cast<long long>(f.report.seen),
      static_cast<long long>(f.report.added), static_cast<long long>(f.report.stamped),
      static_cast<long long>(f.report.updated),
      f.report.error.empty() ? "" : ", error: ", f.report.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string per_group = argc > 1 ? argv[1] : "1000";
  const int sample = argc > 2 ? std::atoi(argv[2]) : 200;
  auto sim = pelorn::testing::Vcsim::Start({"-vm", per_group}, std::chrono::seconds(300));
  if (!sim) {
    std::cerr << sim.error().Text() << "\n";
    return 1;
  }
  const auto& vms = (*sim)->Vms();
  setenv("VCENTER_ALLOWED_HOSTS", ("http://" + (*sim)->HostPort()).c_str(), 1);
  setenv("VCENTER_USERNAME", "user", 1);
  setenv("VCENTER_PASSWORD", "pass", 1);
  setenv("VCENTER_INSECURE", "true", 1);

  // Production level: debug entries are not even formatted.
  pelorn::log::Logger logger(pelorn::log::Level::kInfo, pelorn::log::Logger::Format::kText,
                             [](std::string_view) {});
  pelorn::testing::TempDir dir;
  auto db = pelorn::db::New(logger, dir.File("db.sqlite3"));
  if (!db || !(*db)->Migrate() || !(*db)->MigratePelorn()) {
    std::cerr << "database set-up failed\n";
    return 1;
  }
  const auto monitor = pelorn::monitor::Monitor::New();
  pelorn::reconcile::Reconciler reconciler(logger, **db, *monitor);

  std::fflush(stdout);
  std::cout << "reconcile_bench on " << pelorn::bench::Machine() << ", " << vms.size()
            << " simulated VMs" << std::endl;
  const Figures first = sweep(reconciler, *monitor);
  print("sweep, empty inventory (adds all)", first);
  const Figures second = sweep(reconciler, *monitor);
  print("sweep, inventory up to date", second);

  // The event job's way for the same VMs: one dialogue per VM, timed for a sample.
  const int n = std::min<int>(sample, static_cast<int>(vms.size()));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto vc = pelorn::vcenter::Vcenter::New(logger);
    if (auto st = vc->Login((*sim)->Url()); !st) {
      std::cerr << "login: " << st.error().Text() << "\n";
      return 1;
    }
    auto found = vc->FindVMByIDWithDatacenter(vms[static_cast<size_t>(i)].moref, "");
    if (!found || !found->has_value() || !vc->GetVMFolderPath((*found)->Vm)) {
      std::cerr << "lookup of " << vms[static_cast<size_t>(i)].moref << " failed\n";
      return 1;
    }
    (void)vc->Logout();
  }
  const double per_vm = std::chrono::duration<double>(Clock::now() - start).count() / n;
  std::printf("%-34s %7.2f s for %zu VMs (%d timed, %.2f ms each)\n", "per-event lookups, scaled",
              per_vm * static_cast<double>(vms.size()), vms.size(), n, per_vm * 1000);

  // The same lookups in one session, the login's cost left out.
  auto session = pelorn::vcenter::Vcenter::New(logger);
  if (auto st = session->Login((*sim)->Url()); !st) {
    std::cerr << "login: " << st.error().Text() << "\n";
    return 1;
  }
  const auto session_start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto found = session->FindVMByIDWithDatacenter(vms[static_cast<size_t>(i)].moref, "");
    if (!found || !found->has_value() || !session->GetVMFolderPath((*found)->Vm)) {
      std::cerr << "lookup of " << vms[static_cast<size_t>(i)].moref << " failed\n";
      return 1;
    }
  }
  const double per_lookup = std::chrono::duration<double>(Clock::now() - session_start).count() / n;
  (void)session->Logout();
  std::printf("%-34s %7.2f s for %zu VMs (%d timed, %.2f ms each)\n",
              "lookups in one session, scaled", per_lookup * static_cast<double>(vms.size()),
              vms.size(), n, per_lookup * 1000);
  std::printf("per-event lookups / up-to-date sweep: %.1f x; in one session: %.1f x\n",
              per_vm * static_cast<double>(vms.size()) / second.seconds,
              per_lookup * static_cast<double>(vms.size()) / second.seconds);
  return first.report.error.empty() && second.report.error.empty() ? 0 : 1;
}
