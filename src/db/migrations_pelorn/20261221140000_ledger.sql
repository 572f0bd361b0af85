-- +goose Up
-- +goose StatementBegin
-- Who changed what, and when: one entry per inventory or update row that an accepted event or
-- import wrote or stamped, written in the transaction of that row. The history of a VM reads
-- it beside the rows themselves; rows from before the ledger have no entry and show no user.
-- "Kind" is what wrote the row: 'create' (the job's row for a created-VM event, whose
-- "EventId" is that event), 'import', 'modify' (an "Updates" row) or 'delete' (a stamped
-- "Inventory" row; an accepted delete that matched no row leaves one entry with no row).
-- "RecordedTime" is when the entry was written, in Unix seconds; "EventTime" the vCenter
-- time the row carries.
CREATE TABLE IF NOT EXISTS "Ledger" (
    "Lid" INTEGER PRIMARY KEY,
    "RecordedTime" INTEGER NOT NULL,
    "Kind" TEXT NOT NULL,
    "EventTime" INTEGER,
    "CloudId" TEXT,
    "Source" TEXT,
    "EventKey" TEXT,
    "ChainId" TEXT,
    "VmId" TEXT,
    "UserName" TEXT,
    "EventId" INTEGER,
    "InventoryId" INTEGER,
    "UpdateId" INTEGER
);
CREATE INDEX IF NOT EXISTS "LedgerInventory" ON "Ledger" ("InventoryId") WHERE "InventoryId" IS NOT NULL;
CREATE INDEX IF NOT EXISTS "LedgerUpdate" ON "Ledger" ("UpdateId") WHERE "UpdateId" IS NOT NULL;
-- A VM's rows as the modify and delete routes find them (by VM id and datacenter name): a seek,
-- not a scan of the whole inventory. (A row's updates in time order, which the history and the
-- as-of reads need, are in "UpdatesUsage".)
CREATE INDEX IF NOT EXISTS "InventoryVm" ON "Inventory" ("VmId", "Datacenter");
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "InventoryVm";
DROP INDEX IF EXISTS "LedgerUpdate";
DROP INDEX IF EXISTS "LedgerInventory";
DROP TABLE IF EXISTS "Ledger";
-- +goose StatementEnd
