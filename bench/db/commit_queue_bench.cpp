// Figures for the commit queue alone: inserts from 1 to 64 threads through one CommitQueue on
// one connection (WAL, synchronous = NORMAL, as the service runs), each with the process's CPU
// time per insert, which shows what waiting for the connection costs beside what SQLite does.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include "db/commit_queue.h"
#include "db/conn.h"
#include "db/lease.h"

namespace {

using namespace pelorn;

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One file per benchmark run, removed with its directory at the end.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorn-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    if (!db::InitSqlite()) std::abort();
    auto opened = db::Conn::Open("file:" + (dir / "db.sqlite3").string());
    if (!opened) std::abort();
    conn = std::move(*opened);
    if (!conn->Exec(Context::Background(),
                    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                    "CREATE TABLE t (id INTEGER PRIMARY KEY, thread INTEGER, body TEXT)",
                    {})) {
      std::abort();
    }
  }
  ~Fixture() {
    (void)conn->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::unique_ptr<db::Conn> conn;
  db::Lease lease;
  db::CommitQueue queue{lease, [this]() -> Result<db::Conn*> { return conn.get(); }};
};

std::optional<Fixture> g_fixture;  // made by thread 0 before the threads start their loops

void BM_QueuedInsert(benchmark::State& state) {
  if (state.thread_index() == 0) g_fixture.emplace();
  const Context ctx = Context::Background();
  const std::string body(200, 'x');
  const queries::Arg args[] = {int64_t{state.thread_index()}, std::string_view(body)};
  const double cpu_before = processCpuSeconds();
  for (auto _ : state) {
    if (!g_fixture->queue.Run(ctx, "INSERT INTO t (thread, body) VALUES (?, ?)", args, nullptr)) {
      state.SkipWithError("insert failed");
    }
  }
  if (state.thread_index() == 0) {
    // Thread 0's view of the whole process: every thread's inserts, every thread's CPU.
    const double inserts = static_cast<double>(state.iterations() * state.threads());
    state.counters["cpu_us_per_insert"] = 1e6 * (processCpuSeconds() - cpu_before) / inserts;
    g_fixture.reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuedInsert)->ThreadRange(1, 64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
