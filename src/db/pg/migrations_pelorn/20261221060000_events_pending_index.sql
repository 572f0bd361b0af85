-- +goose Up
-- +goose StatementBegin
-- The job's page of pending events, as in the SQLite set. A PostgreSQL index entry does not end
-- in the row id as SQLite's does, so a seek into a run of equal times on "Eid" is not served by
-- this index alone; the index is kept as SQLite's so that both schemas hold the same indexes.
CREATE INDEX IF NOT EXISTS "EventsPending" ON "Events" ("EventTime") WHERE "Processed" = 0;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "EventsPending";
-- +goose StatementEnd
