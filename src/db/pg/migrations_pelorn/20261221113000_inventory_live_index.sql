-- +goose Up
-- +goose StatementBegin
-- The VM's live row (not yet stamped deleted), looked up for every event.
CREATE INDEX IF NOT EXISTS "InventoryLive" ON "Inventory" ("Vcenter", "VmId") WHERE "DeletionTime" IS NULL;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "InventoryLive";
-- +goose StatementEnd
