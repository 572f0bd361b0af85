-- +goose Up
-- +goose StatementBegin
-- The job reads the pending events a page at a time, in ("EventTime", "Eid") order from where
-- the last page ended; only unprocessed rows are in it, so processed history costs nothing. The
-- row id ("Eid") ends every index entry already, which is what lets a page seek into a run of
-- equal times.
CREATE INDEX IF NOT EXISTS "EventsPending" ON "Events" ("EventTime") WHERE "Processed" = 0;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "EventsPending";
-- +goose StatementEnd
