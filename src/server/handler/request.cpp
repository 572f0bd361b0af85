#include "server/handler/request.h"

#include <cstdint>

#include "db/database.h"

namespace pelorn::handler {
namespace {

// `decode` fills the record from the body.
template <class DecodeFn>
bool decodeInto(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                const DecodeFn& decode, const DecodeFailureHook& on_failure) {
  // Comes before the body is used, so that a body that was not read whole is never decoded.
  if (r.body_error) {
    h.Logger->Error("Invalid data received", "error", *r.body_error);
    w.WriteHeader(500);
    w.Write("Invalid data received");
    return false;
  }
  const std::string_view body = r.Body();
  h.Logger->Debug("received input data", "length", static_cast<int64_t>(body.size()));
  if (auto decoded = decode(); !decoded) {
    h.Logger->Error("unable to decode json", "error", decoded.error());
    // Whatever decode already put in the record is still there for the hook to show.
    if (on_failure) on_failure();
    http::Error(w, "Invalid JSON body", 400);
    return false;
  }
  h.Logger->Debug("successfully decoded JSON");
  return true;
}

// The identity check of an event that decoded; false when it answered the refusal.
bool checkIdentity(const Handler& h, http::ResponseWriter& w,
                   const models::CloudEventReceived& out) {
  if (auto identified = models::CheckIdentity(out.CloudEvent); !identified) {
    h.Logger->Error("incomplete cloud event", "error", identified.error());
    http::Error(w, identified.error().Text(), 400);
    return false;
  }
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
  // Nothing was stored, and the handle reconnects once the server is back: a sender's retry
  // is what brings the event in, so this is no failure of the request itself.
  if (err.Is(db::kUnreachable)) return Unavailable::kUnreachable;
  return Unavailable::kNo;
}

void answerUnavailableCause(http::ResponseWriter& w, Unavailable cause) {
  const bool gone = cause == Unavailable::kFileGone;
  w.Header().set(boost::beast::http::field::retry_after, gone ? kRetryFileGone : kRetryBusy);
  http::Error(w,
              gone                                 ? "database file unavailable, retry later"
              : cause == Unavailable::kUnreachable ? "database unreachable, retry later"
                                                   : "database busy, retry later",
              503);
}

bool readAndDecode(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                   models::CloudEventReceived& out, const DecodeFailureHook& on_failure) {
  const auto decode = [&] { return models::Decode(r.Body(), r.msg, out); };
  if (!decodeInto(h, w, r, decode, on_failure)) return false;
  return checkIdentity(h, w, out);
}
bool readAndDecode(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                   models::CloudEventReceived& out, models::LifecycleReceived& more,
                   const DecodeFailureHook& on_failure) {
  const auto decode = [&]() -> Status {
    if (auto st = models::Decode(r.Body(), r.msg, out); !st) return st;
    return models::Decode(r.Body(), r.msg, more);
  };
  if (!decodeInto(h, w, r, decode, on_failure)) return false;
  return checkIdentity(h, w, out);
}
bool readAndDecode(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                   models::ImportReceived& out, const DecodeFailureHook& on_failure) {
  const auto decode = [&] { return models::Decode(r.Body(), out); };
  return decodeInto(h, w, r, decode, on_failure);
}

}  // namespace pelorn::handler
