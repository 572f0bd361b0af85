-- +goose Up
-- +goose StatementBegin
-- What wrote an entry when it was not an accepted event or import: 'reconcile' for the rows a
-- reconciliation sweep wrote or stamped after comparing the inventory with its vCenter. NULL for
-- every other entry, those from before this column included, so "Kind" keeps its meaning for
-- every reader of the timeline.
ALTER TABLE "Ledger" ADD COLUMN "Origin" TEXT;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
ALTER TABLE "Ledger" DROP COLUMN "Origin";
-- +goose StatementEnd
