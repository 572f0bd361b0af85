-- +goose Up
-- +goose StatementBegin
-- A created VM's event is a repeat when an "Events" row with its CloudEvent source and id is
-- stored already. Not unique: databases from before hold repeats already.
CREATE INDEX IF NOT EXISTS "EventsDelivery" ON "Events" ("Source", "CloudId");
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "EventsDelivery";
-- +goose StatementEnd
