/*
 * Turns the results and failures of browser pages into HTML answers and reads the parameters they
 * start from. Bad parameters and failed reads both go through answerPageError to answerPage, which
 * writes the status and the body. takePageTime and pickerTime convert between a picker's text and
 * Unix seconds, one in each direction.
 */
#include "server/handler/page.h"

#include <utility>

#include "inventory/time_text.h"
#include "log/format.h"
#include "server/handler/request.h"

namespace pelorn::handler {

void answerPage(http::ResponseWriter& w, const http::Request& r, unsigned status,
                const PageFrame& frame, components::Component body) {
  // Rendered into a string first: no header or status is set until that has succeeded, so a
  // failure can still be answered with 500.
  std::string page;
  if (auto s = core::Page(frame.title, frame.nav, std::move(body)).Render(r.ctx, page); !s) {
    http::Error(w, "Failed to render template", 500);
    return;
  }
  w.Header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(page);
}

void answerPageError(http::ResponseWriter& w, const http::Request& r, unsigned status,
                     const PageFrame& frame, std::string message) {
  answerPage(w, r, status, frame, core::ErrorMessage(std::move(message)));
}

std::optional<inventory::Params> readPageParams(const Handler& h, http::ResponseWriter& w,
                                                const http::Request& r, const PageFrame& frame) {
  if (h.Reads == nullptr) {
    answerPageError(w, r, 503, frame, "The service has no read connections configured.");
    return std::nullopt;
  }
  auto p = inventory::Params::ParseForm(r.raw_query);
  if (!p) {
    answerPageError(w, r, 400, frame, p.error().Text());
    return std::nullopt;
  }
  return std::move(*p);
}

Result<int64_t> takePageTime(inventory::Params& p, std::string_view name, int64_t fallback) {
  if (!p.Has(name)) return fallback;
  // Kept unchanged for the error text, which quotes what was sent and not the completed form.
  const std::string given = *p.Take(name);
  std::string text = given;
  // "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" with no zone: the picker's own forms.
  const bool picker = (text.size() == 16 || text.size() == 19) && text.rfind('-') == 7 &&
                      text.find_first_of("zZ+") == std::string::npos;
  // Picker times count as UTC: "2024-05-01T10:30" becomes "2024-05-01T10:30:00Z". The dash test
  // keeps out a negative offset, whose dash would come after index 7.
  if (picker) text += text.size() == 16 ? ":00Z" : "Z";
  auto t = inventory::ParseTime(text);
  if (!t) return inventory::ParamError(name, t.error().Text() + ", got " + log::Quote(given));
  return *t;
}

std::string pickerTime(int64_t unix_seconds) {
  std::string text = inventory::FormatRfc3339(unix_seconds);
  // Without the zone the text has the picker's form, and takePageTime adds the Z back when the
  // form returns it.
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text;
}

void answerPageReadError(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                         const PageFrame& frame, const Error& err, log::Message failure) {
  const Unavailable cause = unavailableCause(err);
  if (cause != Unavailable::kFileGone) h.Logger->Error(failure, "error", err);
  if (cause == Unavailable::kNo) {
    answerPageError(w, r, 500, frame, err.Text());
    return;
  }
  // Must precede answerPageError, which writes the status.
  w.Header().set(boost::beast::http::field::retry_after, "1");
  answerPageError(w, r, 503, frame,
                  cause == Unavailable::kUnreachable
                      ? "The database server cannot be reached; reload the page in a moment."
                      : "The database is busy; reload the page in a moment.");
}

}  // namespace pelorn::handler
