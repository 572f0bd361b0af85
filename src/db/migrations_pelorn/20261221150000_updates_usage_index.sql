-- +goose Up
-- +goose StatementBegin
-- A row's updates in time order, with the sizes themselves. The as-of reads seek it backwards
-- from their moment for each row's latest value, the history reads a row's entries, and the
-- usage report reads every update of the VMs alive in its period in ("InventoryId",
-- "UpdateTime", "Uid") order, in one pass. Without the sizes in the index each entry costs a
-- seek into "Updates", whose rows lie in arrival order, not by VM: a year over a million updates
-- took 2 s. With them, and the row id as a column so that the order is the report's without a
-- sort: 0.6 s, for about 30 MB more per million updates.
CREATE INDEX IF NOT EXISTS "UpdatesUsage" ON "Updates" ("InventoryId", "UpdateTime", "Uid", "NewVcpus", "NewRam", "NewProvisionedDisk", "NewResourcePool");
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "UpdatesUsage";
-- +goose StatementEnd
