// Peak resident memory (VmHWM) of the real service idle and under the intake load: wrk -t8 -c64
// posting a VM-created event to /api/event/vm/create, over plain HTTP and over TLS, each on a
// fresh process (so each peak is its own) that already has its certificate and database.
// Goals: under 16 MiB idle, under 32 MiB under load. Not a test: it prints figures.
// Arguments: [seconds of load] (default and most 8).
#include <cstdlib>
#include <regex>

#include "perf_support.h"

namespace {

using namespace pelorn;
using namespace pelorn::bench;

constexpr double kIdleGoalMib = 16;
constexpr double kLoadGoalMib = 32;

const char* verdict(double mib, double goal) { return mib < goal ? "met" : "MISSED"; }

std::string wrkRate(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    return "wrk gave no figure: " + out;
  }
  std::string rate = std::string(m[1]) + " requests/s";
  std::smatch e;
  if (std::regex_search(out, e, std::regex(R"(Non-2xx or 3xx responses: \d+)"))) {
    rate += " [" + std::string(e[0]) + "]";
  }
  return rate;
}

// The create load on a fresh copy of the migrated database, so each mode starts alike. The
// job's first run comes 10 s after start whatever the interval; it reads every stored event,
// so its figure is taken apart, after the load.
void runCreate(const ServiceDir& dir, const std::filesystem::path& empty_db, bool tls,
               const std::filesystem::path& body, int seconds) {
  const char* label = tls ? "TLS" : "plain HTTP";
  std::filesystem::copy_file(empty_db, dir.Path() / "db.sqlite3",
                             std::filesystem::copy_options::overwrite_existing);
  const unsigned short port = testing::FreePort();
  const auto started = std::chrono::steady_clock::now();
  auto service = dir.Start(port, tls);
  if (!service) return;
  // Whatever start-up touches settles before the idle figure is read.
  std::this_thread::sleep_for(1s);
  const long idle_hwm = StatusKb(service->pid(), "VmHWM");
  const long idle_threads = StatusKb(service->pid(), "Threads");

  const std::string url = std::string(tls ? "https" : "http") +
                          "://127.0.0.1:" + std::to_string(port) + "/api/event/vm/create";
  const std::string rate = wrkRate(Shell("INTAKE_BODY=" + body.string() + " wrk -t8 -c64 -d" +
                                         std::to_string(seconds) + "s -s " INTAKE_LUA " " + url));
  const long load_hwm = StatusKb(service->pid(), "VmHWM");
  const long load_rss = StatusKb(service->pid(), "VmRSS");
  std::this_thread::sleep_until(started + 13s);
  const long job_hwm = StatusKb(service->pid(), "VmHWM");
  ServiceDir::Stop(*service);
  const auto grown = static_cast<long>(std::filesystem::file_size(dir.Path() / "db.sqlite3") -
                                       std::filesystem::file_size(empty_db));
  std::printf(
      "%-10s idle VmHWM %5.1f MiB (goal < %.0f MiB: %s; %ld threads)   "
      "create load VmHWM %5.1f MiB (goal < %.0f MiB: %s; VmRSS after %5.1f MiB; %s; "
      "database file +%.1f MiB)   after the job's first run VmHWM %5.1f MiB\n",
      label, Mib(idle_hwm), kIdleGoalMib, verdict(Mib(idle_hwm), kIdleGoalMib), idle_threads,
      Mib(load_hwm), kLoadGoalMib, verdict(Mib(load_hwm), kLoadGoalMib), Mib(load_rss),
      rate.c_str(), Mib(grown / 1024), Mib(job_hwm));
}

// The same connections on the status page, which writes nothing: what the server itself holds
// under load, without the database's page cache.
void runStatusPage(const ServiceDir& dir, bool tls, int seconds) {
  const char* label = tls ? "TLS" : "plain HTTP";
  const unsigned short port = testing::FreePort();
  auto service = dir.Start(port, tls);
  if (!service) return;
  const std::string url =
      std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/";
  const std::string rate = wrkRate(Shell("wrk -t8 -c64 -d" + std::to_string(seconds) + "s " + url));
  std::printf("%-10s GET / load VmHWM %5.1f MiB (%s)\n", label,
              Mib(StatusKb(service->pid(), "VmHWM")), rate.c_str());
  ServiceDir::Stop(*service);
}

}  // namespace

int main(int argc, char** argv) {
  // Figures show as they come, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Ends before the job's first run (10 s after start), which is measured on its own.
  const int seconds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 8) : 8;
  ServiceDir dir("memory_bench");
  const std::filesystem::path body = dir.Path() / "body.json";
  WriteFile(body, "{\"cloudEvent\": " + ReadFile(EVENT_SAMPLE) + "}");
  if (!dir.Prepare()) return 1;
  std::cout << "memory_bench: VmHWM of build/pelorn (LOG_LEVEL=info) idle and under wrk -t8 -c64 "
            << seconds << " s POST /api/event/vm/create (" << ReadFile(body).size()
            << "-byte body), on " << Machine() << "\n";
  const std::filesystem::path empty_db = dir.Path() / "migrated.sqlite3";
  std::filesystem::copy_file(dir.Path() / "db.sqlite3", empty_db);
  runCreate(dir, empty_db, false, body, seconds);
  runCreate(dir, empty_db, true, body, seconds);
  runStatusPage(dir, false, seconds);
  runStatusPage(dir, true, seconds);
  return 0;
}
