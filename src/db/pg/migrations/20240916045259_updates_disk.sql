-- +goose Up
-- +goose StatementBegin
ALTER TABLE "Updates" ADD COLUMN "NewProvisionedDisk" DOUBLE PRECISION;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
ALTER TABLE "Updates" DROP COLUMN "NewProvisionedDisk";
-- +goose StatementEnd
