-- +goose Up
-- +goose StatementBegin
-- When the job gave up an unprocessed event that had left its one-day window; NULL until then.
ALTER TABLE "Events" ADD COLUMN "AgedOutTime" BIGINT;
-- The pending events by whether they were given up.
CREATE INDEX IF NOT EXISTS "EventsAgedOut" ON "Events" ("AgedOutTime", "EventTime") WHERE "Processed" = 0;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "EventsAgedOut";
ALTER TABLE "Events" DROP COLUMN "AgedOutTime";
-- +goose StatementEnd
