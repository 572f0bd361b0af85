-- +goose Up
-- +goose StatementBegin
-- Quoted, unlike the SQLite file's: PostgreSQL folds a bare name to lower case, SQLite keeps
-- the case it was written in.
ALTER TABLE "Updates" ADD COLUMN "EventKey" TEXT;
ALTER TABLE "Updates" ADD COLUMN "EventId" TEXT;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
ALTER TABLE "Updates" DROP COLUMN "EventKey";
ALTER TABLE "Updates" DROP COLUMN "EventId";
-- +goose StatementEnd
