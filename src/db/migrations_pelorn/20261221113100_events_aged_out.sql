-- +goose Up
-- +goose StatementBegin
-- When the job gave up an unprocessed event that had left its one-day window, and warned about
-- it; NULL until then. Kept beside "Processed", which stays 0 for such an event as before, so
-- every reader of "Processed" sees what it always saw.
ALTER TABLE "Events" ADD COLUMN "AgedOutTime" INTEGER;
-- The pending events by whether they were given up: the ones not yet given up seek their range
-- of times at or before the cut-off, the given-up ones are counted, neither wading through the
-- other.
CREATE INDEX IF NOT EXISTS "EventsAgedOut" ON "Events" ("AgedOutTime", "EventTime") WHERE "Processed" = 0;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP INDEX IF EXISTS "EventsAgedOut";
ALTER TABLE "Events" DROP COLUMN "AgedOutTime";
-- +goose StatementEnd
