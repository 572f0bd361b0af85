-- +goose Up
-- +goose StatementBegin
ALTER TABLE "Inventory" RENAME COLUMN "EventId" TO "CloudId";
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
ALTER TABLE "Inventory" RENAME COLUMN "CloudId" TO "EventId";
-- +goose StatementEnd
