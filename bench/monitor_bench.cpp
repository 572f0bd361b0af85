// Figures for what monitoring costs: a request through the route table with and without the
// request count, the scrape of a monitor with a realistic label set, and the pending-events read
// of /metrics on a large file beside the same read without its index.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "db/database.h"
#include "db/local.h"
#include "db/pool.h"
#include "log/logger.h"
#include "monitor/monitor.h"
#include "server/router/router.h"

namespace {

using namespace pelorn;
using namespace std::chrono_literals;

const Context kBg = Context::Background();

// One migrated database per benchmark run, removed with its directory at the end.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorn-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto opened = db::New(logger, (dir / "db.sqlite3").string());
    if (!opened) std::abort();
    db = std::move(*opened);
    if (!db->Migrate() || !db->MigratePelorn()) std::abort();
  }
  ~Fixture() {
    (void)db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  log::Logger logger{log::Level::kError, log::Logger::Format::kText, [](std::string_view) {}};
  std::unique_ptr<db::Database> db;
};

http::Request get(const std::string& path) {
  http::Request r;
  r.msg.method(boost::beast::http::verb::get);
  r.msg.target(path);
  r.path = path;
  return r;
}

// The liveness route does no work of its own, so the difference is the count's whole cost.
void BM_HealthzThroughRouter(benchmark::State& state) {
  Fixture f;
  const bool counted = state.range(0) != 0;
  auto monitor = monitor::Monitor::New();
  router::Options options;
  options.monitor = counted ? monitor.get() : nullptr;
  const http::Handler h = router::New(f.logger, *f.db, "t", "s", "r", options);
  const http::Request r = get("/healthz");
  for (auto _ : state) {
    http::ResponseWriter w;
    h(w, r);
    benchmark::DoNotOptimize(w.Body().data());
  }
  state.SetLabel(counted ? "counted" : "not counted");
}
BENCHMARK(BM_HealthzThroughRouter)->Arg(0)->Arg(1);

// 20 routes with 3 codes each, 10 vCenters with logins and sweeps: a busy service's scrape.
void BM_Scrape(benchmark::State& state) {
  auto m = monitor::Monitor::New();
  for (int route = 0; route < 20; ++route) {
    for (unsigned code : {200u, 404u, 503u}) {
      m->RequestDone("/route/" + std::to_string(route), code, 2ms);
    }
  }
  for (int v = 0; v < 10; ++v) {
    const std::string vc = "vc" + std::to_string(v) + ".example:443";
    m->VcenterLogin(vc, "", monitor::Clock::now());
    m->VcenterLogin(vc, "refused", monitor::Clock::now());
    m->SweepDone({.vcenter = vc, .took = 3s, .seen = 500, .added = 1, .stamped = 1, .updated = 2});
  }
  m->JobRunDone({.took = 1s, .done = 10});
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = m->Scrape({.events_pending = 5, .database_bytes = 1 << 30});
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape);

// A million processed events and a thousand pending: the index reads the pending entries only,
// the table scan (the comparison) every row.
void BM_PendingEvents(benchmark::State& state) {
  Fixture f;
  const Status seeded = f.db->DB().ExecContext(kBg, R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
INSERT INTO "Events" ("CloudId", "Source", "EventTime", "ChainId", "Processed")
SELECT 'c' || i, 'https://vc.example/sdk', 1726000000 + i, '1', (i % 1000) <> 0 FROM n)",
                                               {});
  if (!seeded) {
    state.SkipWithError(seeded.error().Text().c_str());
    return;
  }
  const bool indexed = state.range(0) != 0;
  constexpr std::string_view kScan = R"(SELECT COUNT(*), MIN("EventTime") FROM "Events" NOT INDEXED
WHERE "Processed" = 0 AND "AgedOutTime" IS NULL)";
  for (auto _ : state) {
    if (indexed) {
      auto got = f.db->Queries().CountPendingEvents(kBg);
      if (!got || got->Count != 1000) state.SkipWithError("wrong count");
    } else {
      int64_t count = 0;
      queries::NullableInt64 oldest;
      const Status st = f.db->DB().QueryRowContext(kBg, kScan, {}, [&](queries::RowReader& r) {
        r.Read(count);
        r.Read(oldest);
      });
      if (!st) state.SkipWithError(st.error().Text().c_str());
      if (st && count != 1000) state.SkipWithError("wrong count");
    }
  }
  state.SetLabel(indexed ? "CountPendingEvents (index)" : "same read, table scan");
}
BENCHMARK(BM_PendingEvents)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
