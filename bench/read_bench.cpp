// The read routes at 100,000 VMs and 1,000,000 update rows: one JSON page as of a past moment
// (p50 over repeated requests, total included), the CSV of every row, and the summary by
// cluster, each through the handler on the service's own read connections.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "db/database.h"
#include "db/read_pool.h"
#include "log/logger.h"
#include "server/handler/handler.h"
#include "server/http/http.h"

namespace {

using namespace pelorn;
using Clock = std::chrono::steady_clock;

constexpr int kVms = 100000;
constexpr int kUpdates = 1000000;
constexpr int64_t kStart = 1704067200;  // 2024-01-01
// 730 days, or 63,072,000 s, from kStart. kAsOf lies 517 days in, so about 71% of the creation
// times drawn over the span fall before it.
constexpr int64_t kSpan = 2 * 365 * 86400;
constexpr int64_t kAsOf = 1748736000;  // 2025-06-01, a past moment with most VMs alive

// For statements whose rows don't matter. A failure prints the SQL and ends the whole process, so
// callers have no result to check.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

// Fills both tables over its own connection, so the schema must already be there. The seed is
// fixed, so the same build draws the same rows on each fill. One transaction spans all 1.1 million
// inserts, which would otherwise each commit on their own.
void fill(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "BEGIN");
  std::mt19937_64 rng(7);
  sqlite3_stmt* inv = nullptr;
  sqlite3_prepare_v2(db,
                     R"(INSERT INTO "Inventory" ("Name", "Vcenter", "VmId", "CreationTime",
                        "DeletionTime", "ResourcePool", "Datacenter", "Cluster", "Folder",
                        "ProvisionedDisk", "InitialVcpus", "InitialRam", "IsTemplate",
                        "PowerState") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?))",
                     -1, &inv, nullptr);
  // For each VM, the half-open range [from, to) its updates may fall in; the second loop draws
  // their times from it.
  std::vector<std::pair<int64_t, int64_t>> life(kVms);
  for (int i = 0; i < kVms; ++i) {
    const int64_t created = kStart + static_cast<int64_t>(rng() % kSpan);
    // One VM in ten is deleted, at least 1 s after its creation. The others get the end of the
    // span as their limit, which every creation time stays below. So to - from is at least 1 and
    // the modulo further down never divides by zero.
    const bool deleted = rng() % 10 == 0;
    const int64_t gone = deleted ? created + 1 + static_cast<int64_t>(rng() % (kSpan / 2)) : 0;
    life[i] = {created, deleted ? gone : kStart + kSpan};
    // The random part scatters the name order against the insertion order, and the index at the
    // end keeps names unique.
    const std::string name = "vm-" + std::to_string(rng() % 1000000) + "-" + std::to_string(i);
    const std::string vc = "vc" + std::to_string(i % 4) + ".example.com";
    const std::string pool = "pool-" + std::to_string(rng() % 100);
    // With i % 8 here and i % 4 above, a datacenter belongs to one vCenter only: VM 13 gets dc5
    // and vc1, as does VM 5.
    const std::string dc = "dc" + std::to_string(i % 8);
    const std::string cluster = "cluster-" + std::to_string(rng() % 50);
    const std::string folder =
        "/" + dc + "/vm/team" + std::to_string(rng() % 20) + "/app" + std::to_string(rng() % 10);
    sqlite3_bind_text(inv, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(inv, 2, vc.c_str(), -1, SQLITE_TRANSIENT);
    // The string is a temporary that dies with this statement, so SQLite has to take its own copy
    // (SQLITE_TRANSIENT).
    sqlite3_bind_text(inv, 3, ("vm-" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(inv, 4, created);
    // sqlite3_reset keeps the bindings, so without the explicit NULL a living VM would inherit the
    // deletion time of the last deleted one.
    if (deleted) {
      sqlite3_bind_int64(inv, 5, gone);
    } else {
      sqlite3_bind_null(inv, 5);
    }
    sqlite3_bind_text(inv, 6, pool.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(inv, 7, dc.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(inv, 8, cluster.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(inv, 9, folder.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(inv, 10, static_cast<double>(20 + rng() % 500));
    sqlite3_bind_int64(inv, 11, static_cast<int64_t>(1 + rng() % 16));
    sqlite3_bind_int64(inv, 12, static_cast<int64_t>(1024 * (1 + rng() % 64)));
    sqlite3_bind_int64(inv, 13, 0);
    sqlite3_bind_int64(inv, 14, static_cast<int64_t>(rng() % 2));
    sqlite3_step(inv);
    sqlite3_reset(inv);
  }
  sqlite3_finalize(inv);
  sqlite3_stmt* upd = nullptr;
  sqlite3_prepare_v2(db,
                     R"(INSERT INTO "Updates" ("InventoryId", "UpdateTime", "UpdateType",
                        "NewVcpus", "NewRam", "NewProvisionedDisk", "NewResourcePool")
                        VALUES (?,?,'reconfigure',?,?,?,?))",
                     -1, &upd, nullptr);
  for (int u = 0; u < kUpdates; ++u) {
    const int vm = static_cast<int>(rng() % kVms);
    const auto [from, to] = life[vm];
    // Row ids count from 1 in insertion order while life counts from 0: life[0] belongs to
    // InventoryId 1. This holds only when the inventory started out empty.
    sqlite3_bind_int64(upd, 1, vm + 1);
    sqlite3_bind_int64(upd, 2,
                       from + static_cast<int64_t>(rng() % static_cast<uint64_t>(to - from)));
    // Clears what the previous row bound; the switch then sets exactly one of the four, so each
    // update changes a single property.
    for (int c = 3; c <= 6; ++c) sqlite3_bind_null(upd, c);
    switch (rng() % 4) {
      case 0:
        sqlite3_bind_int64(upd, 3, static_cast<int64_t>(1 + rng() % 32));
        break;
      case 1:
        sqlite3_bind_int64(upd, 4, static_cast<int64_t>(1024 * (1 + rng() % 128)));
        break;
      case 2:
        sqlite3_bind_double(upd, 5, static_cast<double>(20 + rng() % 900));
        break;
      default:
        sqlite3_bind_text(upd, 6, ("pool-" + std::to_string(rng() % 100)).c_str(), -1,
                          SQLITE_TRANSIENT);
    }
    sqlite3_step(upd);
    sqlite3_reset(upd);
  }
  sqlite3_finalize(upd);
  exec(db, "COMMIT");
  // Gathers the planner's statistics once the rows are in; the read pool is opened after this.
  exec(db, "ANALYZE");
  sqlite3_close(db);
}

struct Answer {
  unsigned status;
  std::size_t bytes;
  double ms;
};

// Calls the handler method directly, without router or socket. Drain runs before the clock stops,
// so its work counts in the time; building the request doesn't.
Answer get(const handler::Handler& h,
           void (handler::Handler::*op)(http::ResponseWriter&, const http::Request&) const,
           const std::string& query) {
  http::Request r;
  r.msg.method(boost::beast::http::verb::get);
  r.raw_query = query;
  http::ResponseWriter w;
  const auto t0 = Clock::now();
  (h.*op)(w, r);
  w.Drain();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {w.Status(), w.Body().size(), ms};
}

// Takes a copy, so the caller's order stays. The list must not be empty; with 41 values it picks
// index 20, which has 20 on either side.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  const std::string path = (dir / "read_bench.sqlite3").string();
  auto logger = log::Logger::New(log::Level::kError, log::GetOutput());
  // Must be read before db::New opens the path. The file is left in place at the end, so later
  // runs skip the fill; a change to the constants or to fill shows only after the file is deleted.
  const bool fresh = !std::filesystem::exists(path);
  auto database = db::New(*logger, path);
  if (!database || !db::Migrate(**database) || !db::MigratePelorn(**database)) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  if (fresh) {
    const auto t0 = Clock::now();
    fill(path);
    std::printf("filled %d VMs, %d updates in %.1f s\n", kVms, kUpdates,
                std::chrono::duration<double>(Clock::now() - t0).count());
  }
  auto reads = db::ReadPool::New("file:" + path);
  // The handler gets plain pointers; logger, database and reads keep ownership and have to outlive
  // its calls.
  handler::Handler h;
  h.Logger = logger.get();
  h.Database = database->get();
  h.Reads = reads->get();

  const std::string as_of = "as_of=" + std::to_string(kAsOf);
  // Each runs count is odd, so p50 is a true middle value.
  struct Case {
    const char* what;
    void (handler::Handler::*op)(http::ResponseWriter&, const http::Request&) const;
    std::string query;
    int runs;
  } cases[] = {
      {"page (500, by Name)", &handler::Handler::InventoryList, as_of, 41},
      {"page (500, by -Vcpus)", &handler::Handler::InventoryList, as_of + "&sort=-Vcpus", 5},
      {"page (500, cluster filter)", &handler::Handler::InventoryList, as_of + "&cluster=cluster-7",
       41},
      {"page (500, resource_pool filter)", &handler::Handler::InventoryList,
       as_of + "&resource_pool=pool-7", 5},
      {"csv, every row", &handler::Handler::InventoryList, as_of + "&format=csv", 5},
      {"xlsx, every row", &handler::Handler::InventoryList, as_of + "&format=xlsx", 3},
      {"summary by cluster", &handler::Handler::Summary, as_of, 11},
      {"summary by resource_pool", &handler::Handler::Summary, as_of + "&group_by=resource_pool",
       5},
  };
  for (const auto& c : cases) {
    std::vector<double> ms;
    Answer a{};
    for (int i = 0; i < c.runs; ++i) {
      a = get(h, c.op, c.query);
      ms.push_back(a.ms);
    }
    // Status and size come from the last run only, while p50 covers every run, the first included.
    std::printf("%-34s status %u, %8zu bytes, p50 %8.1f ms over %d\n", c.what, a.status, a.bytes,
                p50(ms), c.runs);
  }
  (void)(*reads)->Close();
  (void)(*database)->Close();
  return 0;
}
