-- +goose Up
-- +goose StatementBegin
-- The job reads the pending events a page at a time, in ("EventTime", "Eid") order from where
-- the last page ended; only unprocessed rows are in it, so processed history costs nothing.
CREATE INDEX IF NOT EXISTS "EventsPending" ON "Events" ("EventTime", "Eid") WHERE "Processed" = 0;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "EventsPending";
-- +goose StatementEnd
