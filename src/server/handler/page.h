// The answers of the browser pages (/inventory, /summary, /usage, /events): a document in the
// shared layout (core::Page), and the same layout around a readable failure, so a bad parameter
// or a busy database never shows a bare JSON or text answer in the browser.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "components/component.h"
#include "components/core/layout.h"
#include "inventory/params.h"
#include "log/logger.h"
#include "server/handler/handler.h"
#include "server/http/http.h"

namespace pelorn::handler {

// Which page answers: its title and its entry in the navigation bar.
struct PageFrame {
  std::string title;
  core::Nav nav;
};

// Renders core::Page(frame, body) and answers it with `status` as "text/html; charset=utf-8";
// when rendering fails (the client went away) answers 500 in plain text.
void answerPage(http::ResponseWriter& w, const http::Request& r, unsigned status,
                const PageFrame& frame, components::Component body);

// Answers `status` with the layout around core::ErrorMessage(message).
void answerPageError(http::ResponseWriter& w, const http::Request& r, unsigned status,
                     const PageFrame& frame, std::string message);

// The parsed query string (Params::ParseForm: what a GET form sends); nullopt when the request has
// been answered already: 503 when the service has no read connections, 400 with the parser's text
// for a malformed query string.
std::optional<inventory::Params> readPageParams(const Handler& h, http::ResponseWriter& w,
                                                const http::Request& r, const PageFrame& frame);

// answerReadError for a page: logs `failure` the same way, then answers 503 with Retry-After
// when the database is busy or the read ran past its deadline, else 500, as a page.
void answerPageReadError(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                         const PageFrame& frame, const Error& err, log::Message failure);

}  // namespace pelorn::handler
