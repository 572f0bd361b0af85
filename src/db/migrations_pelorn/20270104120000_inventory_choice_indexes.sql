-- +goose Up
-- +goose StatementBegin
-- The inventory page offers the vCenters, datacenters, clusters and resource pools the file
-- holds as drop-downs. With an index per column each distinct value is one seek past the one
-- before, instead of a pass over every row per drop-down (0.43 s for the four at 100,000
-- VMs); the list's filters on these columns seek through them too.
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
