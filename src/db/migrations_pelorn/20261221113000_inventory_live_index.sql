-- +goose Up
-- +goose StatementBegin
-- The job looks up the VM's live row (not yet stamped deleted) before it writes one, for every
-- event: a seek per event however large the inventory, and deleted history is not in it.
CREATE INDEX IF NOT EXISTS "InventoryLive" ON "Inventory" ("Vcenter", "VmId") WHERE "DeletionTime" IS NULL;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "InventoryLive";
-- +goose StatementEnd
