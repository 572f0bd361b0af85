#include "server/handler/request.h"

#include <cstdint>

#include "db/database.h"

namespace pelorn::handler {
namespace {

template <class Record>
bool decodeInto(const Handler& h, http::ResponseWriter& w, const http::Request& r, Record& out,
                const DecodeFailureHook& on_failure) {
  if (r.body_error) {
    h.Logger->Error("Invalid data received", "error", *r.body_error);
    w.WriteHeader(500);
    w.Write("Invalid data received");
    return false;
  }
  const std::string_view body = r.Body();
  h.Logger->Debug("received input data", "length", static_cast<int64_t>(body.size()));
  if (auto decoded = models::Decode(body, out); !decoded) {
    h.Logger->Error("unable to decode json", "error", decoded.error());
    if (on_failure) on_failure();
    http::Error(w, "Invalid JSON body", 400);
    return false;
  }
  h.Logger->Debug("successfully decoded JSON");
  return true;
}

// Seconds to wait before sending again: a lock is usually let go soon, while a removed file
// waits for someone to restart the service.
constexpr std::string_view kRetryBusy = "5";
constexpr std::string_view kRetryFileGone = "60";

}  // namespace

Unavailable unavailableCause(const Error& err) {
  if (err.Is(db::kFileGone)) return Unavailable::kFileGone;
  if (err.Is(db::kBusy) || err.Is(Context::kDeadlineExceeded)) return Unavailable::kBusy;
  return Unavailable::kNo;
}

void answerUnavailableCause(http::ResponseWriter& w, Unavailable cause) {
  const bool gone = cause == Unavailable::kFileGone;
  w.Header().set(boost::beast::http::field::retry_after, gone ? kRetryFileGone : kRetryBusy);
  http::Error(w, gone ? "database file unavailable, retry later" : "database busy, retry later",
              503);
}

bool readAndDecode(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                   models::CloudEventReceived& out, const DecodeFailureHook& on_failure) {
  return decodeInto(h, w, r, out, on_failure);
}
bool readAndDecode(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                   models::ImportReceived& out, const DecodeFailureHook& on_failure) {
  return decodeInto(h, w, r, out, on_failure);
}

}  // namespace pelorn::handler
