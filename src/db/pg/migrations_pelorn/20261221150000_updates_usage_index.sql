-- +goose Up
-- +goose StatementBegin
-- A row's updates in time order with the sizes themselves, for the as-of reads, the history and
-- the usage report. The same key columns as SQLite's rather than INCLUDE, so that both schemas
-- hold the same index.
CREATE INDEX IF NOT EXISTS "UpdatesUsage" ON "Updates" ("InventoryId", "UpdateTime", "Uid", "NewVcpus", "NewRam", "NewProvisionedDisk", "NewResourcePool");
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "UpdatesUsage";
-- +goose StatementEnd
