// Figures for the modify and delete routes on a large inventory (1,000,000 "Inventory" rows),
// each request through the route's handler with its ledger entries, against one migrated file:
// their p50 with the "InventoryVm" index that finds a VM's rows, and without it (dropped in the
// same run for the 'before' figures); and the create route's rate alone and with deletes sent
// back to back beside it. The goals are printed beside the figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "db/database.h"
#include "db/local.h"
#include "db/migrate.h"
#include "db/migration_files.h"
#include "db/pool.h"
#include "log/logger.h"
#include "server/handler/handler.h"
#include "server/http/http.h"

namespace {

using namespace pelorn;
using Clock = std::chrono::steady_clock;

const Context kBg = Context::Background();
constexpr int64_t kRows = 1'000'000;
constexpr int kDatacenters = 4;
constexpr double kGoalP50Ms = 2.0;
constexpr double kGoalCreateShare = 0.8;
constexpr int kCreateThreads = 4;
constexpr auto kCreateRun = std::chrono::seconds(3);

// VM n lives in datacenter "DC<n % 4>" of vCenter "https://vc<n % 4>/sdk"; every tenth row is
// stamped deleted, as an inventory with history is.
constexpr std::string_view kGenerate = R"(
INSERT INTO "Inventory" ("Name", "Vcenter", "VmId", "EventKey", "CloudId", "CreationTime",
    "DeletionTime", "ResourcePool", "Datacenter", "Cluster", "Folder", "ProvisionedDisk",
    "InitialVcpus", "InitialRam", "SrmPlaceholder", "IsTemplate", "PowerState")
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)
SELECT 'vm' || i, 'https://vc' || (i % 4) || '/sdk', 'vm-' || i, CAST(i AS TEXT), 'c-' || i,
    1700000000 + i, CASE WHEN i % 10 = 0 THEN 1710000000 + i END, 'Resources', 'DC' || (i % 4),
    'CL', '/DC/vm', 40.5, 2, 4096, 0, 0, 1
FROM n
)";

// The one file of the run, removed with its directory at the end.
struct Inventory {
  Inventory() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorn-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto opened = db::New(logger, (dir / "db.sqlite3").string());
    if (!opened) std::abort();
    db = std::move(*opened);
    log::PlainLogger quiet([](std::string_view) {});
    if (!db::MigrateUp(kBg, db->DB(), db::BuiltinMigrations(), "migrations", quiet) ||
        !db::MigrateUp(kBg, db->DB(), db::PelornMigrations(), "migrations_pelorn", quiet,
                       db::kPelornVersionTable)) {
      std::abort();
    }
    const auto start = Clock::now();
    auto tx = db->DB().BeginTx(kBg, "BEGIN IMMEDIATE");
    const queries::Arg rows[] = {kRows};
    if (!tx || !(*tx)->ExecContext(kBg, kGenerate, rows) || !(*tx)->Commit()) std::abort();
    std::printf("Generated %lld inventory rows in %.1f s\n", static_cast<long long>(kRows),
                std::chrono::duration<double>(Clock::now() - start).count());
    handler.Logger = &logger;
    handler.Database = db.get();
  }
  ~Inventory() {
    (void)db->DB().Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The route's status for `body`.
  unsigned Call(void (handler::Handler::*op)(http::ResponseWriter&, const http::Request&) const,
                std::string body) const {
    http::Request r;
    r.msg.method(boost::beast::http::verb::post);
    r.msg.body() = std::move(body);
    http::ResponseWriter w;
    (handler.*op)(w, r);
    return w.Status();
  }

  std::filesystem::path dir;
  log::Logger logger{log::Level::kError, log::Logger::Format::kText, [](std::string_view) {}};
  std::unique_ptr<db::LocalDB> db;
  handler::Handler handler;
};

Inventory* inventory = nullptr;
bool index_dropped = false;

// The 'after' benchmarks run with the migration's "InventoryVm", the 'before' ones (registered
// after them) without it: the first of those drops it.
void setPhase(benchmark::State& state) {
  const bool before = state.range(0) == 0;
  if (before && !index_dropped) {
    if (!inventory->db->DB().ExecContext(kBg, R"(DROP INDEX "InventoryVm")", {})) std::abort();
    index_dropped = true;
  }
  if (!before && index_dropped) state.SkipWithError("\"InventoryVm\" is dropped already");
}
std::atomic<int64_t> next_id{0};  // every event of the run is a first delivery

// An event about VM `n` in its datacenter, with a new id.
std::string event(int64_t n, std::string_view extra) {
  const std::string vm = std::to_string(n);
  return R"({"cloudEvent":{"id":"bench-)" + std::to_string(next_id++) +
         R"(","source":"https://vc)" + std::to_string(n % kDatacenters) +
         R"(/sdk","data":{"Key":7,"ChainId":7,"UserName":"admin",)"
         R"("CreatedTime":"2024-09-16T04:52:59Z","Datacenter":{"Name":"DC)" +
         std::to_string(n % kDatacenters) + R"("},"Vm":{"Name":"vm)" + vm +
         R"(","Vm":{"Value":"vm-)" + vm + "\"}}" + std::string(extra) + "}}}";
}
std::string modifyEvent(int64_t n) {
  return event(n, R"(,"configChanges":{"modified":"config.hardware.numCPU: 2 -> 4; \n"})");
}
std::string deleteEvent(int64_t n) { return event(n, ""); }
std::string createEvent(int64_t n) { return event(kRows + n, ""); }

double p50Ms(std::vector<double>& ms) {
  std::nth_element(ms.begin(), ms.begin() + static_cast<long>(ms.size() / 2), ms.end());
  return ms[ms.size() / 2];
}

// One route's latency for VMs spread over the whole inventory, with its p50 against the goal.
void routeLatency(benchmark::State& state,
                  void (handler::Handler::*op)(http::ResponseWriter&, const http::Request&) const,
                  std::string (*body)(int64_t)) {
  setPhase(state);
  std::mt19937_64 pick(42);
  std::vector<double> ms;
  for (auto _ : state) {
    const std::string b = body(static_cast<int64_t>(pick() % kRows));
    const auto start = Clock::now();
    const unsigned status = inventory->Call(op, b);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 200) state.SkipWithError(("status " + std::to_string(status)).c_str());
    state.SetIterationTime(took);
    ms.push_back(took * 1e3);
  }
  const double p50 = p50Ms(ms);
  state.counters["p50_ms"] = p50;
  state.SetLabel(std::string("goal p50 < 2 ms: ") + (p50 < kGoalP50Ms ? "met" : "MISSED"));
}

void BM_Modify(benchmark::State& state) {
  routeLatency(state, &handler::Handler::VmModify, modifyEvent);
}
void BM_Delete(benchmark::State& state) {
  routeLatency(state, &handler::Handler::VmDelete, deleteEvent);
}

double create_alone_per_s = 0;  // from the phase's run without deletes, for the others' share

// Creates from several threads for a fixed time, with one thread sending deletes beside them
// when `with_deletes`: back to back, or `range(1)` of them a second.
void createRate(benchmark::State& state, bool with_deletes) {
  setPhase(state);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> creates{0}, deletes{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCreateThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int64_t i = t; !stop; i += kCreateThreads) {
          if (inventory->Call(&handler::Handler::VmCreate, createEvent(i)) != 200) ++failed;
          ++creates;
        }
      });
    }
    if (with_deletes) {
      threads.emplace_back([&] {
        std::mt19937_64 pick(7);
        const int64_t pace = state.range(1);
        auto next = Clock::now();
        while (!stop) {
          if (inventory->Call(&handler::Handler::VmDelete,
                              deleteEvent(static_cast<int64_t>(pick() % kRows))) != 200) {
            ++failed;
          }
          ++deletes;
          if (pace > 0) {
            next += std::chrono::microseconds(1'000'000 / pace);
            std::this_thread::sleep_until(next);
          }
        }
      });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(kCreateRun);
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (failed > 0) state.SkipWithError((std::to_string(failed) + " requests failed").c_str());
    const double per_s = static_cast<double>(creates) / seconds;
    state.counters["creates_per_s"] = per_s;
    if (!with_deletes) {
      create_alone_per_s = per_s;
      continue;
    }
    state.counters["deletes_per_s"] = static_cast<double>(deletes) / seconds;
    const double share = create_alone_per_s > 0 ? per_s / create_alone_per_s : 0;
    state.counters["x_alone"] = share;
    state.SetLabel(std::string("goal >= 0.8x alone: ") +
                   (share >= kGoalCreateShare ? "met" : "MISSED"));
  }
}

void BM_CreateAlone(benchmark::State& state) { createRate(state, false); }
void BM_CreateWithDeletes(benchmark::State& state) { createRate(state, true); }

// Each phase's benchmarks, in order; the creates without deletes come first so that the others
// have their figure to compare with. Without the index every lookup and stamp reads the whole
// inventory: a few runs say enough.
void registerPhase(bool after) {
  const int64_t index = after ? 1 : 0;
  using Fn = void (*)(benchmark::State&);
  for (const auto& [name, fn] : {std::pair<const char*, Fn>{"BM_Modify", BM_Modify},
                                 std::pair<const char*, Fn>{"BM_Delete", BM_Delete}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->ArgName("index")
        ->Arg(index)
        ->Iterations(after ? 2000 : 20)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_CreateAlone", BM_CreateAlone)
      ->ArgName("index")
      ->Arg(index)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  // Deletes back to back (0), and at a steady 100 a second, a mass removal of 6,000 VMs a minute.
  benchmark::RegisterBenchmark("BM_CreateWithDeletes", BM_CreateWithDeletes)
      ->ArgNames({"index", "deletes_per_s_sent"})
      ->Args({index, 0})
      ->Args({index, 100})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Inventory file;
  inventory = &file;
  registerPhase(true);
  registerPhase(false);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  inventory = nullptr;
  return 0;
}
