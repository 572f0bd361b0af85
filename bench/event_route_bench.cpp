// The one event route against the create route, in the same run on the same file: a fixed
// number of mixed lifecycle events through POST /api/event beside the same number of creates
// through POST /api/event/vm/create, each sent by 64 keep-alive connections (one thread each,
// the events split evenly) over plain HTTP to build/pelorn (LOG_LEVEL=info, no vCenter
// allowed). Out of every 20 mixed events: 4 VmCreatedEvents of new VMs, 8 power-ons and
// power-offs, 3 renames, 3 DRS migrations (host and cluster carried; DRS keeps the pool and
// folder, so no vCenter is asked) and 2 vCPU reconfigurations (no disk, so no vCenter
// dialogue), all structured, about 1,000 VMs seeded as live rows. The creates are the
// forwarder's created-VM sample, wrapped, each under an id of its own. Prints both rates, the
// ratio (goal >= 0.8) and what each run stored. Not a test: it prints figures.
// Arguments: [events per run] (default 100000) [rounds] (default 1) [only: create, power,
// rename, migrate or reconfigure: the mixed events all of that kind, to tell what each costs].
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "keepalive_client.h"
#include "perf_support.h"
#include "support/process.h"

namespace {

using namespace pelorn;
using bench::kConnections;
using bench::Tally;

constexpr int kVms = 1000;

// The first column of the first row of `sql` on the file, -1 when it cannot be read.
long scalar(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

// The live rows the mix's lifecycle events are about, as the job would have written them.
bool seed(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* s = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                R"(INSERT INTO "Inventory" ("Name", "Vcenter", "VmId", "Datacenter",
                                   "Cluster", "ResourcePool", "Folder", "PowerState", "CreationTime")
                                   VALUES (?, 'https://vc.bench/sdk', ?, 'DC1', 'C0', 'Resources',
                                   '/DC1/vm', 0, 1726400000))",
                                -1, &s, nullptr) == SQLITE_OK;
  for (int i = 1; ok && i <= kVms; ++i) {
    const std::string vm = "vm-" + std::to_string(i);
    const std::string name = vm + "-name";
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, vm.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(s) == SQLITE_DONE && sqlite3_reset(s) == SQLITE_OK;
  }
  sqlite3_finalize(s);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) std::cout << "seeding: " << sqlite3_errmsg(db) << "\n";
  sqlite3_close(db);
  return ok;
}

std::string timeText(long n) {
  const std::time_t t = 1726462200 + n;  // 2024-09-16T04:50:00Z, a second per event
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// A structured lifecycle event of `kind` for `vm`, with the data members `extra` adds.
std::string vmEvent(const std::string& id, const std::string& kind, long n, const std::string& vm,
                    const std::string& extra = "") {
  const std::string time = timeText(n);
  return R"({"specversion":"1.0","id":")" + id +
         R"(","source":"https://vc.bench/sdk","type":"com.vmware.vsphere.)" + kind +
         R"(.v0","time":")" + time + R"(","data":{"Key":)" + std::to_string(n) + R"(,"ChainId":)" +
         std::to_string(n) + R"(,"CreatedTime":")" + time +
         R"(","UserName":"VSPHERE.LOCAL\\Administrator",)" +
         R"("Datacenter":{"Name":"DC1","Datacenter":{"Type":"Datacenter","Value":"datacenter-2"}},)" +
         R"("ComputeResource":{"Name":"C)" + std::to_string(n % 3) +
         R"(","ComputeResource":{"Type":"ClusterComputeResource","Value":"domain-c7"}},)" +
         R"("Host":{"Name":"esx)" + std::to_string(n % 2 + 1) +
         R"(","Host":{"Type":"HostSystem","Value":"host-21"}},)" + R"("Vm":{"Name":")" + vm +
         R"(-name","Vm":{"Type":"VirtualMachine","Value":")" + vm +
         R"("}},"Ds":null,"Net":null,"Dvs":null,"FullFormattedMessage":")" + kind +
         R"(","ChangeTag":"","Template":false)" + extra + "}}";
}

// The kinds of the mix by name, each the first of its places among the 20.
constexpr std::pair<std::string_view, long> kOnly[] = {
    {"create", 0}, {"power", 4}, {"rename", 12}, {"migrate", 15}, {"reconfigure", 18}};

// The i-th mixed event of connection c; with `only` (a place among the 20, -1 for none) every
// event is of that place's kind.
std::string mixedEvent(int c, long i, long only) {
  const std::string id = "mix-" + std::to_string(c) + "-" + std::to_string(i);
  const long n = i * kConnections + c;
  const std::string vm = "vm-" + std::to_string(n % kVms + 1);
  // A power event of each VM alternates on and off, however many of its places are taken.
  const long k = only < 0 ? i % 20 : only == 4 ? 4 + i % 2 : only;
  if (k < 4) return vmEvent(id, "VmCreatedEvent", n, "new-" + id);
  if (k < 12) return vmEvent(id, k % 2 == 0 ? "VmPoweredOnEvent" : "VmPoweredOffEvent", n, vm);
  if (k < 15) {
    return vmEvent(
        id, "VmRenamedEvent", n, vm,
        R"(,"OldName":")" + vm + R"(-name","NewName":")" + vm + "-" + std::to_string(n) + R"(")");
  }
  if (k < 18) {
    return vmEvent(id, "DrsVmMigratedEvent", n, vm,
                   R"(,"SourceHost":{"Name":"esx)" + std::to_string((n + 1) % 2 + 1) + R"("})");
  }
  return vmEvent(id, "VmReconfiguredEvent", n, vm,
                 R"(,"configChanges":{"modified":"config.hardware.numCPU: 2 -> )" +
                     std::to_string(n % 8 + 1) + R"(; "})");
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::max(1L, std::atol(argv[1])) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  long only = -1;
  if (argc > 3) {
    for (const auto& [name, place] : kOnly) {
      if (name == argv[3]) only = place;
    }
    if (only < 0) {
      std::cerr << "unknown kind " << argv[3]
                << ": give create, power, rename, migrate or reconfigure\n";
      return 2;
    }
  }
  // Each round alternates slices of both kinds on one service, so that a change in what else
  // the machine runs weighs on both alike.
  constexpr long kSlices = 10;
  const bench::ServiceDir dir("event_route_bench");
  if (!dir.Prepare() || !seed(dir.Path() / "db.sqlite3")) return 1;
  const bench::CreateSample create = bench::CutCreateSample(PELORN_SOURCE_DIR);
  const std::string& create_before = create.before;
  const std::string& create_after = create.after;
  const auto file = dir.Path() / "db.sqlite3";
  std::cout << "event_route_bench: " << total << " events of each kind per round in " << kSlices
            << " alternating slices, " << kConnections << " keep-alive connections, plain HTTP, "
            << kVms << " seeded VMs" << (argc > 3 ? std::string(", mixed events all ") + argv[3] : "")
            << "\n";
  const unsigned short port = testing::FreePort();
  auto service = dir.Start(port, false);
  if (!service) return 1;
  const auto count = [&](const char* table) {
    return scalar(file, (std::string("SELECT count(*) FROM \"") + table + "\"").c_str());
  };
  for (int round = 1; round <= rounds; ++round) {
    Tally creates;
    Tally mix;
    const long base = (round - 1) * total;
    const long events_before = count("Events");
    const long changes_before = count("Changes");
    const long updates_before = count("Updates");
    for (long slice = 0; slice < kSlices; ++slice) {
      const long first = base + slice * total / kSlices;
      const long n = base + (slice + 1) * total / kSlices - first;
      bench::postSlice(
          {port}, "/api/event/vm/create", "application/json", first, n,
          [&](int c, long i) {
            return create_before + "new-" + std::to_string(c) + "-" + std::to_string(i) +
                   create_after;
          },
          creates);
      bench::postSlice(
          {port}, "/api/event", "application/cloudevents+json", first, n,
          [&](int c, long i) { return mixedEvent(c, i, only); }, mix);
    }
    const double create_rate = creates.requests / creates.seconds;
    const double mix_rate = mix.requests / mix.seconds;
    std::printf(
        "round %d: creates via /api/event/vm/create %.0f/s (%ld requests, %ld not 2xx); mixed "
        "events via /api/event %.0f/s (%ld requests, %ld not 2xx); stored %ld Events rows, %ld "
        "Changes entries, %ld Updates rows\n",
        round, create_rate, creates.requests, creates.failed, mix_rate, mix.requests, mix.failed,
        count("Events") - events_before, count("Changes") - changes_before,
        count("Updates") - updates_before);
    std::printf("round %d: /api/event at %.2fx the create route's rate (goal >= 0.80)\n", round,
                mix_rate / create_rate);
  }
  return bench::ServiceDir::Stop(*service) ? 0 : 1;
}
