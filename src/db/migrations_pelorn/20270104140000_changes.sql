-- +goose Up
-- +goose StatementBegin
-- What a VM's lifecycle events changed after its inventory row was written: one entry per
-- property an event changed, so each property's history is one index range. "Field" is 'power'
-- (values 'poweredOn', 'poweredOff', 'suspended'), 'name', or a piece of the placement: 'host',
-- 'cluster', 'datacenter', 'resource_pool', 'folder' (the path, as the row's "Folder" column
-- holds it). "OldValue" is what the event says the property was; where it does not say, the
-- value as of just before from the row and the earlier entries; NULL where neither knows.
-- "ChangeTime" is the vCenter's time of the event and "RecordedTime" when the entry was written,
-- both in Unix seconds; "EventType" is the event's kind ('VmPoweredOffEvent'), "UserName" the
-- vCenter user, "CloudId" and "Source" the CloudEvent's identity. "Origin" is NULL for an entry
-- an event wrote and 'reconcile' for one a sweep wrote from what the vCenter listed (no event,
-- no user; "Source" the vCenter). A property as of a moment is
-- its newest entry at or before it (the higher "Cid" among equal times), and the row's own
-- column before its first entry.
CREATE TABLE IF NOT EXISTS "Changes" (
    "Cid" INTEGER PRIMARY KEY,
    "InventoryId" INTEGER NOT NULL,
    "Field" TEXT NOT NULL,
    "ChangeTime" INTEGER NOT NULL,
    "OldValue" TEXT,
    "NewValue" TEXT,
    "EventType" TEXT,
    "UserName" TEXT,
    "CloudId" TEXT,
    "Source" TEXT,
    "RecordedTime" INTEGER NOT NULL,
    "Origin" TEXT
);
CREATE INDEX IF NOT EXISTS "ChangesAsOf" ON "Changes" ("InventoryId", "Field", "ChangeTime");
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "ChangesAsOf";
DROP TABLE IF EXISTS "Changes";
-- +goose StatementEnd
