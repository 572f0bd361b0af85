// A generated inventory for the read benchmarks: VMs spread over two vCenters, three
// datacenters, twenty clusters, fifty resource pools and a folder tree, created over a year, a
// tenth of them deleted a month after creation, each resized a number of times, and a ledger
// entry for every row, as the routes would have written them. One INSERT ... SELECT per table
// in one transaction, so a million rows take seconds. GenerateChanges adds the lifecycle
// changes that the event intake would have written for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <sqlite3.h>

namespace pelorn::bench {

// The first VM's creation; VM i is created kCreateStep * i seconds later.
inline constexpr int64_t kInventoryEpoch = 1735689600;  // 2025-01-01T00:00:00Z
inline constexpr int64_t kCreateStep = 300;

// Fills the migrated database at `file` with `vms` VMs and `updates` update rows; an empty
// string when done, else SQLite's message.
inline std::string GenerateInventory(const std::filesystem::path& file, int64_t vms,
                                     int64_t updates) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return error;
  }
  const std::string n = std::to_string(vms);
  const std::string u = std::to_string(updates);
  const std::string epoch = std::to_string(kInventoryEpoch);
  const std::string step = std::to_string(kCreateStep);
  // Update k belongs to VM 1 + k % vms and is its (k / vms + 1)-th, a day after the one before.
  const std::string sql = R"(
BEGIN;
WITH RECURSIVE i(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM i WHERE x < )" + n + R"()
INSERT INTO "Inventory" ("Iid", "Name", "Vcenter", "VmId", "EventKey", "CloudId", "CreationTime",
    "DeletionTime", "ResourcePool", "VmType", "Datacenter", "Cluster", "Folder", "ProvisionedDisk",
    "InitialVcpus", "InitialRam", "SrmPlaceholder", "IsTemplate", "PowerState")
SELECT x, printf('vm-%06d-%s', x, CASE x % 3 WHEN 0 THEN 'web' WHEN 1 THEN 'db' ELSE 'app' END),
    'vc' || (x % 2) || '.example.test', 'vm-' || x, CAST(1000 + x AS TEXT),
    lower(hex(randomblob(16))), )" + epoch + " + " + step + R"( * x,
    CASE WHEN x % 10 = 0 THEN )" + epoch + " + " + step + R"( * x + 2592000 END,
    'rp' || (x % 50), 'vm', 'dc' || (x % 3), 'cl' || (x % 20),
    '/dc' || (x % 3) || '/vm/f' || (x % 10) || '/g' || (x % 40), 20 + x % 200,
    1 + x % 8, 1024 * (1 + x % 16), 0, CASE WHEN x % 50 = 0 THEN 1 ELSE 0 END,
    CASE WHEN x % 4 = 0 THEN 0 ELSE 1 END
FROM i;
WITH RECURSIVE k(y) AS (SELECT 0 UNION ALL SELECT y + 1 FROM k WHERE y < )" + u + R"( - 1)
INSERT INTO "Updates" ("Uid", "InventoryId", "UpdateTime", "UpdateType", "NewVcpus", "NewRam",
    "NewResourcePool", "EventKey", "EventId", "NewProvisionedDisk")
SELECT y + 1, 1 + y % )" + n + ", " + epoch + " + " + step + " * (1 + y % " + n + ") + 86400 * (1 + y / " + n + R"(),
    CASE WHEN y % 3 = 2 THEN 'diskchange' ELSE 'reconfigure' END,
    CASE WHEN y % 3 = 0 THEN 1 + (y / 7) % 16 END, CASE WHEN y % 3 = 1 THEN 512 * (1 + y % 32) END,
    NULL, CAST(500000 + y AS TEXT), lower(hex(randomblob(16))),
    CASE WHEN y % 3 = 2 THEN 20 + y % 500 END
FROM k;
INSERT INTO "Ledger" ("RecordedTime", "Kind", "EventTime", "CloudId", "Source", "EventKey",
    "ChainId", "VmId", "UserName", "InventoryId")
SELECT "CreationTime", 'create', "CreationTime", "CloudId", 'https://' || "Vcenter" || '/sdk',
    "EventKey", "EventKey", "VmId", 'VSPHERE.LOCAL\user' || ("Iid" % 25), "Iid" FROM "Inventory";
INSERT INTO "Ledger" ("RecordedTime", "Kind", "EventTime", "CloudId", "Source", "EventKey",
    "ChainId", "VmId", "UserName", "InventoryId", "UpdateId")
SELECT u."UpdateTime", 'modify', u."UpdateTime", u."EventId", 'https://' || i."Vcenter" || '/sdk',
    u."EventKey", u."EventKey", i."VmId", 'VSPHERE.LOCAL\user' || (u."Uid" % 25), i."Iid", u."Uid"
FROM "Updates" u JOIN "Inventory" i ON i."Iid" = u."InventoryId";
INSERT INTO "Ledger" ("RecordedTime", "Kind", "EventTime", "CloudId", "Source", "VmId",
    "UserName", "InventoryId")
SELECT "DeletionTime", 'delete', "DeletionTime", lower(hex(randomblob(16))),
    'https://' || "Vcenter" || '/sdk', "VmId", 'VSPHERE.LOCAL\admin', "Iid"
FROM "Inventory" WHERE "DeletionTime" IS NOT NULL;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
)";
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = message != nullptr ? message : "generation failed";
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return error;
}

// Adds "Changes" entries to the inventory GenerateInventory made: every third VM powered off and
// on again twice (four entries, ten days apart from its creation), every tenth renamed 15 days
// after its creation, and every tenth (others) migrated 25 days after it to another cluster,
// host and resource pool (three entries of one event). The number of entries written, or
// SQLite's message.
struct ChangesMade {
  int64_t entries = 0;
  std::string error;
};
inline ChangesMade GenerateChanges(const std::filesystem::path& file) {
  ChangesMade made;
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    made.error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return made;
  }
  sqlite3_busy_timeout(db, 5000);
  // Power entry k (1 to 4) turns the VM's stored state over when k is odd, back when even.
  const std::string sql = R"(
BEGIN;
WITH RECURSIVE t(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM t WHERE k < 4)
INSERT INTO "Changes" ("InventoryId", "Field", "ChangeTime", "OldValue", "NewValue",
    "EventType", "UserName", "CloudId", "Source", "RecordedTime")
SELECT i."Iid", 'power', i."CreationTime" + 864000 * t.k,
    CASE WHEN (i."PowerState" + t.k) % 2 = 1 THEN 'poweredOff' ELSE 'poweredOn' END,
    CASE WHEN (i."PowerState" + t.k) % 2 = 1 THEN 'poweredOn' ELSE 'poweredOff' END,
    CASE WHEN (i."PowerState" + t.k) % 2 = 1 THEN 'VmPoweredOnEvent' ELSE 'VmPoweredOffEvent' END,
    'VSPHERE.LOCAL\user' || (i."Iid" % 25), lower(hex(randomblob(16))),
    'https://' || i."Vcenter" || '/sdk', i."CreationTime" + 864000 * t.k + 1
FROM "Inventory" AS i, t WHERE i."Iid" % 3 = 0 ORDER BY i."Iid", t.k;
INSERT INTO "Changes" ("InventoryId", "Field", "ChangeTime", "OldValue", "NewValue",
    "EventType", "UserName", "CloudId", "Source", "RecordedTime")
SELECT "Iid", 'name', "CreationTime" + 1296000, "Name", "Name" || '-renamed', 'VmRenamedEvent',
    'VSPHERE.LOCAL\admin', lower(hex(randomblob(16))), 'https://' || "Vcenter" || '/sdk',
    "CreationTime" + 1296001
FROM "Inventory" WHERE "Iid" % 10 = 1;
WITH f(n, field) AS (VALUES (0, 'cluster'), (1, 'host'), (2, 'resource_pool'))
INSERT INTO "Changes" ("InventoryId", "Field", "ChangeTime", "OldValue", "NewValue",
    "EventType", "UserName", "CloudId", "Source", "RecordedTime")
SELECT i."Iid", f.field, i."CreationTime" + 2160000,
    CASE f.n WHEN 0 THEN i."Cluster" WHEN 2 THEN i."ResourcePool" END,
    CASE f.n WHEN 0 THEN 'cl' || ((i."Iid" + 1) % 20) WHEN 1 THEN 'esx' || (i."Iid" % 64)
             ELSE 'rp' || ((i."Iid" + 7) % 50) END,
    'VmMigratedEvent', 'VSPHERE.LOCAL\admin', 'migrate-' || i."Iid",
    'https://' || i."Vcenter" || '/sdk', i."CreationTime" + 2160001
FROM "Inventory" AS i, f WHERE i."Iid" % 10 = 2 ORDER BY i."Iid", f.n;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
)";
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    made.error = message != nullptr ? message : "generation failed";
    sqlite3_free(message);
  } else {
    made.entries = sqlite3_total_changes64(db);  // the rows the inserts wrote
  }
  sqlite3_close(db);
  return made;
}

}  // namespace pelorn::bench
