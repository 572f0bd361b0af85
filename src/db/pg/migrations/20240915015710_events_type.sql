-- +goose Up
-- +goose StatementBegin
ALTER TABLE "Events" ADD COLUMN "EventType" TEXT;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
ALTER TABLE "Events" DROP COLUMN "EventType";
-- +goose StatementEnd
