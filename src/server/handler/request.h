// The request path shared by the intake operations (create, delete, modify, import, event): read
// the body, decode it into a fresh record, and answer the failures of both. Also brings in the
// diagnostic printer and the event time conversion that those operations use.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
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

// Decodes the body of `r` (the server hands it over whole) into `out`, a fresh record; an event
// in any of the shapes of models::Decode with headers. Logs "received input data" (length) and
// "successfully decoded JSON" at debug level. Returns false when the request has been answered
// already: 500 "Invalid data received" (no line feed) after logging it at ERROR with the read
// error when the server could not read the body whole; 400 "Invalid JSON body" (the plain-text
// error answer) when the body cannot be decoded, after logging "unable to decode json" and
// running `on_failure`; for an event, also 400 with the reason as the plain-text error answer
// ("CloudEvent has no source") when it lacks a source or an id, after logging "incomplete cloud
// event" with that reason as "error".
bool readAndDecode(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                   models::CloudEventReceived& out, const DecodeFailureHook& on_failure = {});
bool readAndDecode(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                   models::ImportReceived& out, const DecodeFailureHook& on_failure = {});
// The first overload, also decoding the body's lifecycle members into `more` (VmEvent); a
// wrong type there fails like one in `out`.
bool readAndDecode(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                   models::CloudEventReceived& out, models::LifecycleReceived& more,
                   const DecodeFailureHook& on_failure = {});

// How long an intake operation's database calls may take, counted from the operation's start:
// well below the server's 15 s write time-out, so that the sender always hears what became of
// its request instead of a closed connection after its row was stored.
inline constexpr std::chrono::seconds kDatabaseDeadline{10};

// Of that deadline, what an operation's vCenter dialogue leaves for the lookups and the insert
// after it: a vCenter that hangs then costs what it was asked for (the modify route's disk size,
// /api/event's folder and pool), stored as for any failed lookup, rather than the answer.
inline constexpr std::chrono::seconds kStoreReserve{2};

// The context of an intake operation's database calls; made when the operation starts.
inline Context databaseContext() {
  return Context::WithDeadline(Context::Background(),
                               std::chrono::steady_clock::now() + kDatabaseDeadline);
}

// Why the database could not take a request now, having stored nothing.
enum class Unavailable {
  kNo,           // any other failure: the operation's own answer
  kBusy,         // the deadline passed, or another process held the lock past the busy timeout
  kFileGone,     // the file was removed or replaced while open
  kUnreachable,  // the database server is down or the connection to it broke
};
Unavailable unavailableCause(const Error& err);
// 503 with Retry-After and a plain-text body naming the cause.
void answerUnavailableCause(http::ResponseWriter& w, Unavailable cause);

// Every intake operation's handling of a failed database call: logs `failure` at ERROR with
// "error" and `attrs` (not for a removed file, which the database logs once rather than per
// request); when the database cannot take the request now, also answers 503 and gives true.
// False, with nothing answered, for any other error: the operation answers that one itself.
template <class... A>
bool logDatabaseError(const Handler& h, http::ResponseWriter& w, const Error& err,
                      log::Message failure, const A&... attrs) {
  const Unavailable cause = unavailableCause(err);
  if (cause != Unavailable::kFileGone) h.Logger->Error(failure, "error", err, attrs...);
  if (cause == Unavailable::kNo) return false;
  answerUnavailableCause(w, cause);
  return true;
}

// The answer to a stored event row, for the routes whose client reads the row back: 503 as
// above, or 500 "Error : <error>" after logging "unable to perform database insert" when the
// insert failed, else 200 with `done` and the row in Go's %v form after logging "created
// database record". The entries name the caller's position, as if it had logged them itself.
template <class Row>
void answerInsert(const Handler& h, http::ResponseWriter& w, const Result<Row>& row,
                  std::string_view done, SourceLocation loc = SourceLocation::current()) {
  if (!row) {
    if (logDatabaseError(h, w, row.error(),
                         log::Message("unable to perform database insert", loc))) {
      return;
    }
    w.WriteHeader(500);
    w.Write("Error : " + row.error().Text() + "\n");
    return;
  }
  h.Logger->Debug(log::Message("created database record", loc), "insert_result", *row);
  w.WriteHeader(200);
  w.Write(std::string(done) + log::GoValue(*row) + "\n");
}

}  // namespace pelorn::handler
