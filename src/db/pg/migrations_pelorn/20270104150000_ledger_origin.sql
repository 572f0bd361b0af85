-- +goose Up
-- +goose StatementBegin
-- What wrote an entry when it was not an accepted event or import ('reconcile'); NULL else.
ALTER TABLE "Ledger" ADD COLUMN "Origin" TEXT;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
ALTER TABLE "Ledger" DROP COLUMN "Origin";
-- +goose StatementEnd
