// Figures for the database hot path: one insert, one lookup, and inserts from several threads
// contending for the single connection, each against a migrated file in a fresh directory.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "db/database.h"
#include "db/local.h"
#include "db/migrate.h"
#include "db/migration_files.h"
#include "log/logger.h"

namespace {

using namespace pelorn;

const Context kBg = Context::Background();

// One database per benchmark run, removed with its directory at the end.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorn-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so dir is taken from tmpl only after the call.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto opened = db::New(logger, (dir / "db.sqlite3").string());
    if (!opened) std::abort();
    db = std::move(*opened);
    log::PlainLogger quiet([](std::string_view) {});
    if (!db::MigrateUp(kBg, db->DB(), db::BuiltinMigrations(), "migrations", quiet)) std::abort();
  }
  // The database is closed before its directory is removed. The error_code overload of remove_all
  // reports a failure through ec instead of throwing out of the destructor.
  ~Fixture() {
    (void)db->DB().Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  // Declared before db, so it exists when db::New receives it and is destroyed after db.
  log::Logger logger{log::Level::kError, log::Logger::Format::kText, [](std::string_view) {}};
  std::unique_ptr<db::LocalDB> db;
};

// Distinct i give distinct events: 7 yields "cloud-7", chain "7", "vm-7" and time 1726000007.
queries::CreateEventParams Event(int64_t i) {
  queries::CreateEventParams p;
  p.CloudId = "cloud-" + std::to_string(i);
  p.Source = "https://vc.example.com/sdk";
  p.EventTime = {1'726'000'000 + i, true};
  p.ChainId = std::to_string(i);
  p.VmId = {"vm-" + std::to_string(i), true};
  p.DatacenterName = {"DC", true};
  return p;
}

void BM_CreateEvent(benchmark::State& state) {
  Fixture f;
  // Numbering restarts at 0 on every call, which works because each call has a fresh file.
  int64_t i = 0;
  for (auto _ : state) {
    auto e = f.db->Queries().CreateEvent(kBg, Event(i++));
    if (!e) state.SkipWithError(e.error().Text().c_str());
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateEvent);

void BM_GetInventoryVmId(benchmark::State& state) {
  Fixture f;
  for (int64_t i = 0; i < 1000; ++i) {
    queries::CreateInventoryParams p;
    p.Name = "vm";
    p.Vcenter = "vc";
    p.VmId = {"vm-" + std::to_string(i), true};
    p.Datacenter = {"DC", true};
    if (!f.db->Queries().CreateInventory(kBg, p)) std::abort();
  }
  int64_t i = 0;
  for (auto _ : state) {
    // The modulus equals the number of seeded rows, so iteration 1000 wraps to "vm-0" and each
    // lookup names a seeded VM.
    auto got = f.db->Queries().GetInventoryVmId(
        kBg, {{"vm-" + std::to_string(i++ % 1000), true}, {"DC", true}});
    if (!got) state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetInventoryVmId);

// Threads share one Fixture; Google Benchmark runs the setup on thread 0 only.
Fixture* shared = nullptr;
void BM_CreateEventContended(benchmark::State& state) {
  // Other threads touch shared only inside the loop, whose start and end are barriers for all
  // threads: it is set before their first insert and deleted after their last.
  if (state.thread_index() == 0) shared = new Fixture;
  // Gives each thread its own id range: thread 2 starts at 2000000000, so ids stay distinct below
  // a billion inserts per thread.
  int64_t i = state.thread_index() * 1'000'000'000LL;
  for (auto _ : state) {
    auto e = shared->db->Queries().CreateEvent(kBg, Event(i++));
    if (!e) state.SkipWithError(e.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
// Rates use wall-clock time, since CPU time would leave out blocked waits for the connection.
BENCHMARK(BM_CreateEventContended)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
