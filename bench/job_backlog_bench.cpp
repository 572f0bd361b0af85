// One run of the event processing job over a big backlog: a database file filled with pending
// VM-created events from a vCenter that is not allowed (every login is refused before any
// network), the service started on it (LOG_LEVEL=info, plain HTTP), and, while its first run
// goes, a client posting a create event every 20 ms over a kept-alive connection. Prints
// the service's resident memory before the run and its peak, the run's length and output, and
// the create latency (p50/p90/max) of the requests sent while the run went. Not a test.
// Arguments: [rows] (default 1000000) [service executable] (default this tree's build/pelorn,
// another build's binary to compare).
//
// With --unknown-vms first: the simulator as the one allowed vCenter, a backlog of [rows]
// (default 1000) events naming VMs it does not know, the job every 5 s, and every 5 s a fresh
// event naming a VM it knows. Prints the vCenter requests of the first 65 s and how long each
// fresh event waited for its inventory row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "perf_support.h"
#include "support/process.h"
#include "support/vcsim.h"

namespace {

using namespace pelorn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The service starts its first run this long after it registers the job.
constexpr auto kFirstRunDelay = 10s;
// A build without the run's closing line is done once it has been idle this long.
constexpr auto kQuiet = 4s;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Backlog {
  std::string source = "https://vcenter.not-allowed.example/sdk";
  std::string vm_prefix = "vm-";
  std::string datacenter = "datacenter-2";
  int64_t spread_seconds = 72000;  // the events' times lie this far back, evenly
};

// `rows` pending events of `b`'s source, spread over the last `b.spread_seconds`.
bool fill(const std::filesystem::path& file, long rows, const Backlog& b) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                R"(INSERT INTO "Events" ("CloudId", "Source", "EventTime",
                                   "ChainId", "VmId", "VmName", "EventKey", "DatacenterId",
                                   "DatacenterName", "ComputeResourceId", "ComputeResourceName",
                                   "UserName") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))",
                                -1, &st, nullptr) == SQLITE_OK;
  const int64_t now = unixNow();
  for (long i = 0; ok && i < rows; ++i) {
    const std::string n = std::to_string(i);
    const std::string cloud =
        "08179137-b8e0-4973-b05f-" + std::string(12 - std::min<size_t>(12, n.size()), '0') + n;
    const std::string vm = b.vm_prefix + n;
    const std::string name = "backlog-vm-" + n;
    const std::string key = std::to_string(9902 + i);
    sqlite3_bind_text(st, 1, cloud.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, b.source.c_str(), -1, SQLITE_STATIC);
    // Many events share a second, as a burst from the forwarder does.
    sqlite3_bind_int64(st, 3, now - b.spread_seconds + (i * b.spread_seconds / std::max(rows, 1L)));
    sqlite3_bind_text(st, 4, "9895", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, vm.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, b.datacenter.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 9, "testDC", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 10, "domain-c7", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 11, "cls", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 12, "VSPHERE.LOCAL\\Administrator", -1, SQLITE_STATIC);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) std::cout << "fill: " << sqlite3_errmsg(db) << "\n";
  sqlite3_close(db);
  return ok;
}

long fileSize(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

struct Sample {
  Clock::time_point sent;
  double ms;
  long status;
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Posts `body` to `url` every kPeriod until `stop`, on one kept-alive connection, as a forwarder
// sends at its own pace: a request's time counts from when it was due, so one that waits behind
// a blocked request shows that wait too.
constexpr auto kPeriod = 20ms;

void postCreates(const std::string& url, const std::string& body, const std::atomic<bool>& stop,
                 std::vector<Sample>& out, std::mutex& mu) {
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  for (auto due = Clock::now(); !stop; due += kPeriod) {
    std::this_thread::sleep_until(due);
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
    std::lock_guard lock(mu);
    out.push_back({due, ms, status});
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Starts `exe` in `dir` on `port` with `env` on top of the benchmark settings and waits until it
// listens; nullptr (printed) when it does not.
std::unique_ptr<testing::Process> startService(const bench::ServiceDir& dir, const std::string& exe,
                                               unsigned short port,
                                               const std::map<std::string, std::string>& env) {
  testing::ProcessOptions o = dir.Options(port, false);
  o.exe = exe;
  o.stdout_path = dir.Path() / "stdout.log";
  o.stderr_path = dir.Path() / "stderr.log";
  for (const auto& [k, v] : env) {
    o.env[k] = v;
    o.unset.erase(k);
  }
  auto p = std::make_unique<testing::Process>(o);
  const auto deadline = Clock::now() + 60s;
  while (!bench::CanConnect(port)) {
    if (!p->Running() || Clock::now() > deadline) {
      std::cout << "the service did not start listening:\n" << p->Stderr();
      return nullptr;
    }
    std::this_thread::sleep_for(5ms);
  }
  return p;
}

std::string rfc3339Now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// A VM-created event as the forwarder posts it, for `vm` of the simulator at `source`.
std::string createBody(const std::string& id, const std::string& source,
                       const testing::VcsimVm& vm) {
  return R"({"cloudEvent": {"id": ")" + id + R"(", "source": ")" + source +
         R"(", "specversion": "1.0", "type": "com.vmware.vsphere.VmCreatedEvent.v0", "time": ")" +
         rfc3339Now() +
         R"(", "data": {"Key": 4242, "ChainId": 4240, "UserName": "VSPHERE.LOCAL\\Administrator",
         "Datacenter": {"Name": ")" +
         vm.datacenter_name + R"(", "Datacenter": {"Type": "Datacenter", "Value": ")" +
         vm.datacenter + R"("}}, "ComputeResource": {"Name": ")" + vm.cluster +
         R"(", "ComputeResource": {"Type": "ComputeResource", "Value": "domain-s1"}}, "Vm": {"Name": ")" +
         vm.name + R"(", "Vm": {"Type": "VirtualMachine", "Value": ")" + vm.moref +
         R"("}}, "FullFormattedMessage": "Created virtual machine"}}})";
}

long post(const std::string& url, const std::string& body) {
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return status;
}

// True once the event `cloud_id` is marked processed.
bool processed(const std::filesystem::path& file, const std::string& cloud_id) {
  sqlite3* db = nullptr;
  bool done = false;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, R"(SELECT "Processed" FROM "Events" WHERE "CloudId" = ?)", -1, &s,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, cloud_id.c_str(), -1, SQLITE_TRANSIENT);
      done = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) == 1;
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return done;
}

int unknownVms(long rows, const std::string& exe) {
  constexpr auto kWindow = 65s;
  constexpr auto kFreshEvery = 5s;
  auto sim = testing::Vcsim::Start({"-vm=1"});
  if (!sim) {
    std::cout << "simulator: " << sim.error().Text() << "\n";
    return 1;
  }
  const testing::VcsimVm* known = (*sim)->Vm("DC0_H0_VM0");
  if (known == nullptr) return 1;
  const bench::ServiceDir dir("job_retry_bench");
  const std::map<std::string, std::string> env = {{"VCENTER_POLLING_SECONDS", "5s"},
                                                  {"VCENTER_ALLOWED_HOSTS", (*sim)->HostPort()},
                                                  {"VCENTER_USERNAME", "user"},
                                                  {"VCENTER_PASSWORD", "pass"},
                                                  {"VCENTER_INSECURE", "true"}};
  std::cout << "job_backlog_bench --unknown-vms: " << rows << " pending events naming VMs the "
            << "simulator does not know, the job every 5 s, a fresh event every 5 s\nservice: "
            << exe << "\nmachine: " << bench::Machine() << "\n";
  {
    auto p = startService(dir, exe, testing::FreePort(), env);
    if (!p || !bench::ServiceDir::Stop(*p)) return 1;
  }
  Backlog backlog{.source = (*sim)->Url(),
                  .vm_prefix = "vm-9999",
                  .datacenter = known->datacenter,
                  .spread_seconds = 600};
  if (!fill(dir.Path() / "db.sqlite3", rows, backlog)) return 1;

  const unsigned short port = testing::FreePort();
  const auto launched = Clock::now();
  auto service = startService(dir, exe, port, env);
  if (!service) return 1;
  const auto requests_before = (*sim)->Requests();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/event/vm/create";

  struct Fresh {
    std::string id;
    Clock::time_point posted;
    std::optional<double> waited_s;
  };
  std::vector<Fresh> fresh;
  auto next_fresh = launched + kFirstRunDelay + 2s;
  while (Clock::now() < launched + kWindow) {
    if (Clock::now() >= next_fresh) {
      Fresh f{"fresh-" + std::to_string(fresh.size()), Clock::now(), std::nullopt};
      if (post(url, createBody(f.id, (*sim)->Url(), *known)) != 200) {
        std::cout << "a fresh event was refused\n";
      }
      fresh.push_back(std::move(f));
      next_fresh += kFreshEvery;
    }
    for (Fresh& f : fresh) {
      if (!f.waited_s && processed(dir.Path() / "db.sqlite3", f.id)) {
        f.waited_s = std::chrono::duration<double>(Clock::now() - f.posted).count();
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto requests_after = (*sim)->Requests();
  bench::ServiceDir::Stop(*service);

  if (requests_before && requests_after) {
    std::printf(
        "vCenter requests in the first %lld s: %lld (%.1f per backlog event)\n",
        static_cast<long long>(kWindow.count()),
        static_cast<long long>(*requests_after - *requests_before),
        static_cast<double>(*requests_after - *requests_before) / static_cast<double>(rows));
  }
  std::cout << "fresh events, seconds from post to inventory row:";
  for (const Fresh& f : fresh) {
    if (f.waited_s) {
      std::printf(" %.1f", *f.waited_s);
    } else {
      std::cout << " (not yet)";
    }
  }
  std::cout << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc > 1 && std::string_view(argv[1]) == "--unknown-vms") {
    const long rows = argc > 2 ? std::max(1L, std::atol(argv[2])) : 1000;
    return unknownVms(rows, argc > 3 ? argv[3] : PELORN_EXE);
  }
  const long rows = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1000000;
  const std::string exe = argc > 2 ? argv[2] : PELORN_EXE;
  const bench::ServiceDir dir("job_backlog_bench");
  std::cout << "job_backlog_bench: " << rows << " pending events from a vCenter outside "
            << "VCENTER_ALLOWED_HOSTS, one job run, creates posted meanwhile\n"
            << "service: " << exe << "\nmachine: " << bench::Machine() << "\n";

  auto start = [&](unsigned short port) { return startService(dir, exe, port, {}); };

  // The first start migrates the empty file; the rows go in afterwards, as they would arrive.
  {
    auto p = start(testing::FreePort());
    if (!p || !bench::ServiceDir::Stop(*p)) return 1;
  }
  const auto fill_start = Clock::now();
  if (!fill(dir.Path() / "db.sqlite3", rows, Backlog{})) return 1;
  std::cout << "filled " << rows << " rows in "
            << std::chrono::duration<double>(Clock::now() - fill_start).count() << " s, file "
            << fileSize(dir.Path() / "db.sqlite3") / (1024 * 1024) << " MiB\n";

  const unsigned short port = testing::FreePort();
  const auto launched = Clock::now();
  auto service = start(port);
  if (!service) return 1;
  const pid_t pid = service->pid();
  const long idle_kb = bench::StatusKb(pid, "VmRSS");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/event/vm/create";
  const std::string body =
      "{\"cloudEvent\": " +
      bench::ReadFile(std::filesystem::path(PELORN_SOURCE_DIR) /
                      "fuzz/corpus/decode/VmDeployedEvent.veba-cbc-slack-pr.json") +
      "}";

  std::atomic<bool> stop = false;
  std::vector<Sample> samples;
  std::mutex mu;
  std::thread client(postCreates, url, body, std::cref(stop), std::ref(samples), std::ref(mu));

  // The run starts kFirstRunDelay after the job is registered, just before the listener opens.
  // It is over at its closing line ("skipped events of unreachable vCenter"), or, for a build
  // without one, once the service has neither written nor worked (under a tenth of a core) for
  // kQuiet; at the latest after 20 minutes.
  const auto run_start = launched + kFirstRunDelay - 500ms;
  const std::filesystem::path out = dir.Path() / "stdout.log";
  long peak_kb = 0;
  long last_size = fileSize(out);
  auto last_activity = Clock::now();
  auto last_cpu_check = Clock::now();
  double last_cpu = bench::CpuSeconds(pid);
  while (Clock::now() < launched + 20min) {
    peak_kb = std::max(peak_kb, bench::StatusKb(pid, "VmRSS"));
    const long size = fileSize(out);
    if (size != last_size) {
      // Only what was added (and a line's worth before it) is searched: the old build writes
      // hundreds of MiB.
      std::ifstream in(out, std::ios::binary);
      const long from = std::max(0L, last_size - 512);
      in.seekg(from);
      std::string added(static_cast<size_t>(std::max(0L, size - from)), '\0');
      in.read(added.data(), static_cast<std::streamsize>(added.size()));
      last_size = size;
      last_activity = Clock::now();
      if (added.find("skipped events of unreachable vCenter") != std::string::npos) break;
    }
    if (Clock::now() - last_cpu_check >= 250ms) {
      const double cpu = bench::CpuSeconds(pid);
      if (cpu - last_cpu > 0.025) last_activity = Clock::now();
      last_cpu = cpu;
      last_cpu_check = Clock::now();
    }
    if (Clock::now() > run_start + kQuiet && Clock::now() - last_activity > kQuiet) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto run_end = std::max(last_activity, run_start);
  stop = true;
  client.join();
  const long hwm_kb = bench::StatusKb(pid, "VmHWM");
  const double cpu = bench::CpuSeconds(pid);
  long lines = 0;
  std::string last_line;
  {
    std::ifstream in(out, std::ios::binary);
    for (std::string line; std::getline(in, line); ++lines) last_line = std::move(line);
  }
  bench::ServiceDir::Stop(*service);

  std::vector<double> during;
  long failed = 0;
  for (const Sample& s : samples) {
    if (s.sent < run_start || s.sent > run_end) continue;
    during.push_back(s.ms);
    if (s.status != 200) ++failed;
  }
  std::cout << "last line of the run: " << last_line.substr(0, 300) << "\n";
  std::printf("resident memory: %.1f MiB before the run, peak %.1f MiB (VmHWM %.1f MiB)\n",
              bench::Mib(idle_kb), bench::Mib(peak_kb), bench::Mib(hwm_kb));
  std::printf(
      "run: %.1f s, %ld lines (%.1f MiB) on stdout, %.1f s "
      "CPU in all\n",
      std::chrono::duration<double>(run_end - run_start).count(), lines,
      static_cast<double>(fileSize(out)) / (1024.0 * 1024.0), cpu);
  std::printf(
      "creates during the run: %zu sent, p50 %.1f ms, p90 %.1f ms, max %.1f ms, %ld not "
      "answered 200\n",
      during.size(), percentile(during, 0.5), percentile(during, 0.9), percentile(during, 1.0),
      failed);
  curl_global_cleanup();
  return 0;
}
