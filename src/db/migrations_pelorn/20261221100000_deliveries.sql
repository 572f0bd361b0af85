-- +goose Up
-- +goose StatementBegin
-- Forwarders deliver at least once. Each accepted modify or delete delivery leaves the answer it
-- got here, keyed by what makes a later one a repeat (the route and the CloudEvent's source and
-- id), and written in the transaction of the rows it changed: a repeat finds it and is given the
-- same answer, changing nothing. (A create needs none of this: its own "Events" row is the
-- record, see "EventsDelivery".) The rows go in arrival order and only the key's index takes
-- them where the ids fall, which costs far less than the whole rows going there (ids are random).
CREATE TABLE IF NOT EXISTS "Deliveries" (
    "Did" INTEGER PRIMARY KEY,
    "Route" TEXT NOT NULL,
    "Source" TEXT NOT NULL,
    "CloudId" TEXT NOT NULL,
    "Status" INTEGER NOT NULL,
    "Body" TEXT NOT NULL,
    "AcceptedTime" INTEGER NOT NULL,
    UNIQUE ("Route", "Source", "CloudId")
);
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
DROP TABLE IF EXISTS "Deliveries";
-- +goose StatementEnd
