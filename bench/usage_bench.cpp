// The usage report's read on a big inventory: 100,000 VMs (a third deleted) and 1,000,000
// updates over two years, spread over 1,000 folders and 50 resource pools, in a migrated file
// of a fresh directory; then a year of usage by folder, resource pool and VM through a read
// connection, as GET /api/usage makes it (the answer's writing aside). Prints the best of five
// runs of each. Usage: usage_bench [VMs [updates]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <sqlite3.h>
#include <stdlib.h>

#include "db/database.h"
#include "db/read_pool.h"
#include "inventory/usage_report.h"
#include "log/logger.h"

namespace {

using namespace pelorn;

constexpr int64_t kT0 = 1'735'689'600;  // 2025-01-01T00:00:00Z
// 365 × 86,400 = 31,536,000 seconds. Creation times, deletion times and the reported period are
// all offsets from kT0 in this unit.
constexpr int64_t kYear = 365 * 86'400;

// Takes the result of open, exec, prepare and step alike, so DONE and ROW, which a step returns on
// success, pass beside OK. Anything else prints SQLite's message and ends the process, so callers
// never handle a failure.
void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// Rows in arrival order, as the job writes them: each update of a random VM, so that a VM's
// updates lie scattered over the table.
void fill(const std::string& path, int vms, int updates) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  // One transaction spans both loops. Outside it each INSERT would commit on its own, and filling
  // a million rows would take far longer.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* inv = nullptr;
  check(sqlite3_prepare_v2(
            db,
            R"(INSERT INTO "Inventory" ("Iid", "Name", "Vcenter", "VmId", "CreationTime",
                 "DeletionTime", "ResourcePool", "Datacenter", "Cluster", "Folder",
                 "ProvisionedDisk", "InitialVcpus", "InitialRam", "PowerState")
               VALUES (?, ?, 'https://vc1', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1))",
            -1, &inv, nullptr),
        db, "prepare");
  // The fixed seed repeats the same rows on every run with the same counts, so figures can be
  // compared between builds.
  std::mt19937_64 rng(1);
  // Indexed by Iid, which starts at 1, so slot 0 stays unused. The update loop reads it to date
  // each update from its VM's creation.
  std::vector<int64_t> created(vms + 1);
  for (int i = 1; i <= vms; ++i) {
    // Falls between one year before kT0 and just under one year after it, so some VMs are created
    // during the reported year and others before it.
    created[i] = kT0 - kYear + static_cast<int64_t>(rng() % (2 * kYear));
    // The names derive from i alone: VM 1234 gets folder /dc/vm/f234/sub2, pool34, dc1 and cl4.
    const std::string name = "vm" + std::to_string(i);
    const std::string folder =
        "/dc/vm/f" + std::to_string(i % 1000) + "/sub" + std::to_string(i % 7);
    const std::string pool = "pool" + std::to_string(i % 50);
    const std::string dc = "dc" + std::to_string(i % 3);
    const std::string cluster = "cl" + std::to_string(i % 10);
    sqlite3_bind_int64(inv, 1, i);
    sqlite3_bind_text(inv, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_TRANSIENT makes SQLite copy the text at once. This temporary string is gone by the
    // time the statement is stepped.
    sqlite3_bind_text(inv, 3, ("vm-" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(inv, 4, created[i]);
    if (rng() % 3 == 0) {
      sqlite3_bind_int64(inv, 5, created[i] + static_cast<int64_t>(rng() % (2 * kYear)));
    } else {
      // The null must be bound explicitly: sqlite3_reset keeps the bindings, so a live VM would
      // otherwise inherit the deletion time of an earlier one.
      sqlite3_bind_null(inv, 5);
    }
    sqlite3_bind_text(inv, 6, pool.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(inv, 7, dc.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(inv, 8, cluster.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(inv, 9, folder.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(inv, 10, 40.0 + i % 100);
    sqlite3_bind_int64(inv, 11, 1 + i % 8);
    sqlite3_bind_int64(inv, 12, 1024 * (1 + i % 16));
    check(sqlite3_step(inv), db, "insert inventory");
    sqlite3_reset(inv);
  }
  sqlite3_finalize(inv);
  sqlite3_stmt* upd = nullptr;
  check(sqlite3_prepare_v2(
            db,
            R"(INSERT INTO "Updates" ("InventoryId", "UpdateTime", "UpdateType", "NewVcpus",
                 "NewRam", "NewProvisionedDisk", "NewResourcePool")
               VALUES (?, ?, 'reconfigure', ?, ?, ?, ?))",
            -1, &upd, nullptr),
        db, "prepare");
  for (int u = 0; u < updates; ++u) {
    // Gives an Iid from 1 to vms, so the row refers to an inserted VM; vms must be at least 1
    // here.
    const int i = 1 + static_cast<int>(rng() % vms);
    sqlite3_bind_int64(upd, 1, i);
    // Less than a year after creation, so the latest possible update still lies before kT0 + 2 *
    // kYear.
    sqlite3_bind_int64(upd, 2, created[i] + static_cast<int64_t>(rng() % kYear));
    // Each field is drawn on its own, and null stands for one the update leaves out. vCPUs become
    // 2, 4 or 8, RAM 2048, 4096 or 8192.
    if (rng() % 2)
      sqlite3_bind_int64(upd, 3, 2 << (rng() % 3));
    else
      sqlite3_bind_null(upd, 3);
    if (rng() % 2)
      sqlite3_bind_int64(upd, 4, 2048 << (rng() % 3));
    else
      sqlite3_bind_null(upd, 4);
    if (rng() % 4 == 0)
      sqlite3_bind_double(upd, 5, 80.0);
    else
      sqlite3_bind_null(upd, 5);
    const std::string pool = "pool" + std::to_string(u % 50);
    if (rng() % 4 == 0)
      sqlite3_bind_text(upd, 6, pool.c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(upd, 6);
    check(sqlite3_step(upd), db, "insert update");
    sqlite3_reset(upd);
    sqlite3_clear_bindings(upd);
  }
  sqlite3_finalize(upd);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  // Both statements are finalized by now; sqlite3_close refuses to close a connection that still
  // has open ones.
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  const int vms = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int updates = argc > 2 ? std::atoi(argv[2]) : 1'000'000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelorn-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so the directory's path can be taken from it only
  // after this call.
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::string path = (dir / "db.sqlite3").string();
  log::Logger logger{log::Level::kError, log::Logger::Format::kText, [](std::string_view) {}};
  {
    // Creates the tables that fill inserts into. The block ends this connection before fill opens
    // its own on the same file.
    auto opened = db::New(logger, path);
    if (!opened || !db::Migrate(**opened) || !db::MigratePelorn(**opened)) return 1;
    (void)(*opened)->Close();
  }
  fill(path, vms, updates);
  std::printf("%d VMs, %d updates: %.0f MB\n", vms, updates,
              static_cast<double>(std::filesystem::file_size(path)) / 1e6);

  auto reads = db::ReadPool::New("file:" + path, 1);
  if (!reads) return 1;
  for (auto [name, group_by] : {std::pair{"folder", inventory::UsageGroupBy::kFolder},
                                {"resource_pool", inventory::UsageGroupBy::kResourcePool},
                                {"vm", inventory::UsageGroupBy::kVm}}) {
    inventory::UsageRequest req;
    req.period = {kT0, kT0 + kYear, kT0 + 2 * kYear};
    req.group_by = group_by;
    // Larger than any real run, so the first measurement replaces it.
    double best = 1e9;
    std::size_t groups = 0;
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      // Only the group count leaves the callback. A failed query is returned as its status and
      // comes out in st, which ends the benchmark.
      const Status st = (*reads)->Read(Context::Background(), [&](queries::DBTX& db) -> Status {
        auto got = inventory::ReadUsage(Context::Background(), db, req);
        if (!got) return got.error();
        groups = got->size();
        return Ok();
      });
      if (!st) {
        std::fprintf(stderr, "%s\n", st.error().Text().c_str());
        return 1;
      }
      // The minimum is kept because caching and other load on the machine can only lengthen a run.
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("a year by %s: %zu groups in %.3f s\n", name, groups, best);
  }
  (void)(*reads)->Close();
  std::error_code ec;
  // With an error_code the removal does not throw on a file system error, so leftover files don't
  // change the exit status.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
