-- +goose Up
-- +goose StatementBegin
-- Forwarders deliver at least once. A created VM's event is a repeat when an "Events" row with
-- its CloudEvent source and id is stored already: the create route's insert looks for one in
-- the same statement and the repeat's answer reads the first one, both by this index. Not
-- unique: databases from before hold repeats already, and an event without id or source is
-- never a repeat. The row id ("Eid") ends every entry, so the first of a key is its first entry.
CREATE INDEX IF NOT EXISTS "EventsDelivery" ON "Events" ("Source", "CloudId");
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "EventsDelivery";
-- +goose StatementEnd
