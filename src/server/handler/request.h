// The request path shared by the intake operations (create, delete, modify, import): read the
// body, decode it into a fresh record, and answer the failures of both. Also brings in the
// diagnostic printer and the event time conversion that those operations use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/source_location.h"
#include "log/format.h"
#include "log/logger.h"
#include "server/handler/event_time.h"
#include "server/handler/handler.h"
#include "server/handler/pretty_print.h"
#include "server/http/http.h"
#include "server/models/models.h"

namespace pelorn::handler {

// Runs after a failed decode, before the 400 answer: VmDelete prints the partly filled record,
// VmModify the raw body. Empty: nothing runs.
using DecodeFailureHook = std::function<void()>;

// Reads the body of `r` and decodes it into `out` (a fresh record). Logs "received input data"
// (length) and "successfully decoded JSON" at debug level. Returns false when the request has
// been answered already: 500 "Invalid data received" when the body cannot be read, 400
// "Invalid JSON body" (the plain-text error answer) when it cannot be decoded, after logging
// "unable to decode json" and running `on_failure`.
bool readAndDecode(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                   models::CloudEventReceived& out, const DecodeFailureHook& on_failure = {});
bool readAndDecode(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                   models::ImportReceived& out, const DecodeFailureHook& on_failure = {});

// The same path over a body that has been read already, or failed to be read. The server hands
// over requests with the whole body in memory, so readAndDecode never fails at reading; this is
// where a body read that can fail plugs in.
bool decodeBody(const Handler& h, http::ResponseWriter& w, const Result<std::string_view>& body,
                models::CloudEventReceived& out, const DecodeFailureHook& on_failure = {});
bool decodeBody(const Handler& h, http::ResponseWriter& w, const Result<std::string_view>& body,
                models::ImportReceived& out, const DecodeFailureHook& on_failure = {});

// The answer to a stored event row, for the routes whose client reads the row back: 500
// "Error : <error>" after logging "unable to perform database insert" when the insert failed,
// else 200 with `done` and the row in Go's %v form after logging "created database record".
// The entries name the caller's position, as if it had logged them itself.
template <class Row>
void answerInsert(const Handler& h, http::ResponseWriter& w, const Result<Row>& row,
                  std::string_view done, SourceLocation loc = SourceLocation::current()) {
  if (!row) {
    h.Logger->Error(log::Message("unable to perform database insert", loc), "error", row.error());
    w.WriteHeader(500);
    w.Write("Error : " + row.error().Text() + "\n");
    return;
  }
  h.Logger->Debug(log::Message("created database record", loc), "insert_result", *row);
  w.WriteHeader(200);
  w.Write(std::string(done) + log::GoValue(*row) + "\n");
}

}  // namespace pelorn::handler
