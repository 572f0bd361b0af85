-- +goose Up
-- +goose StatementBegin
-- The usage report reads every update of the VMs alive in its period, in ("InventoryId",
-- "UpdateTime", "Uid") order, in one pass. Through "UpdatesInventory" each entry costs a seek
-- into "Updates", whose rows lie in arrival order, not by VM: a year over a million updates
-- took 2 s. This index holds the sizes themselves, and the row id as a column so that its order
-- is the report's order without a sort: 0.6 s, for about 30 MB more per million updates.
CREATE INDEX IF NOT EXISTS "UpdatesUsage" ON "Updates" ("InventoryId", "UpdateTime", "Uid", "NewVcpus", "NewRam", "NewProvisionedDisk", "NewResourcePool");
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "UpdatesUsage";
-- +goose StatementEnd
