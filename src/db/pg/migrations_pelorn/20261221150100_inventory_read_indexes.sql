-- +goose Up
-- +goose StatementBegin
-- The inventory list's pages in name order.
CREATE INDEX IF NOT EXISTS "InventoryName" ON "Inventory" ("Name");
-- The counts of VMs alive at a moment: two range counts.
CREATE INDEX IF NOT EXISTS "InventoryCreation" ON "Inventory" ("CreationTime");
CREATE INDEX IF NOT EXISTS "InventoryDeletion" ON "Inventory" ("DeletionTime", "CreationTime") WHERE "DeletionTime" IS NOT NULL;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "InventoryDeletion";
DROP INDEX IF EXISTS "InventoryCreation";
DROP INDEX IF EXISTS "InventoryName";
-- +goose StatementEnd
