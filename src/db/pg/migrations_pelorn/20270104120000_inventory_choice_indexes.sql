-- +goose Up
-- +goose StatementBegin
-- The inventory page's drop-downs and filters, one index per column.
CREATE INDEX IF NOT EXISTS "InventoryVcenter" ON "Inventory" ("Vcenter");
CREATE INDEX IF NOT EXISTS "InventoryDatacenter" ON "Inventory" ("Datacenter");
CREATE INDEX IF NOT EXISTS "InventoryCluster" ON "Inventory" ("Cluster");
CREATE INDEX IF NOT EXISTS "InventoryResourcePool" ON "Inventory" ("ResourcePool");
-- A VM moved to another pool names it only in its update row; few updates are moves.
CREATE INDEX IF NOT EXISTS "UpdatesResourcePool" ON "Updates" ("NewResourcePool") WHERE "NewResourcePool" IS NOT NULL;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "UpdatesResourcePool";
DROP INDEX IF EXISTS "InventoryResourcePool";
DROP INDEX IF EXISTS "InventoryCluster";
DROP INDEX IF EXISTS "InventoryDatacenter";
DROP INDEX IF EXISTS "InventoryVcenter";
-- +goose StatementEnd
