// Writing an answer: the interim 100 Continue and the response itself. Included only by the
// units that instantiate these members for a stream.
#pragma once

#include <boost/beast/http/write.hpp>

#include "server/http_session.h"

namespace pelorn::server {

template <class Stream>
void httpSession<Stream>::onBodyRoom() {
  const auto& req = parser_->get();
  if (parser_->is_done()) return serve();

  if (req.version() == 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
    continue_.emplace(bhttp::status::continue_, 11);
    lowest().expires_at(write_deadline_);
    return bhttp::async_write(
        stream_, *continue_, [self = this->shared_from_this()](beast::error_code wec, std::size_t) {
          if (wec) return self->closeNow();
          self->doReadBody();
        });
  }
  doReadBody();
}

template <class Stream>
void httpSession<Stream>::send(http::ResponseWriter& w, bool keep_alive, bool head,
                               unsigned version) {
  w.Finish();
  res_ = {};
  static_cast<http::Fields&>(res_) = std::move(w.Header());
  res_.result(w.Status());
  if (const auto reason = statusReason(w.Status()); !reason.empty()) {
    res_.reason(reason);
  } else if (bhttp::obsolete_reason(res_.result()) == "<unknown-status>") {
    res_.reason("status code " + std::to_string(w.Status()));
  }
  res_.version(version);
  res_.body() = std::move(w.MutableBody());
  res_.erase(bhttp::field::transfer_encoding);

  const unsigned status = w.Status();
  if ((status >= 100 && status < 200) || status == 204 || status == 304) {
    res_.body().clear();
    res_.erase(bhttp::field::content_length);
  } else {
    res_.content_length(res_.body().size());
    if (head) res_.body().clear();
  }
  if (res_.find(bhttp::field::date) == res_.end()) {
    res_.set(bhttp::field::date, httpDate(std::chrono::system_clock::now()));
  }
  if (res_.find(bhttp::field::connection) != res_.end() && !res_.keep_alive()) {
    keep_alive = false;
  }
  keep_alive = keep_alive && !core_.shutting_down.load();
  res_.keep_alive(keep_alive);

  // The handler's own time counts against the write time-out: a late answer is not sent.
  if (Clock::now() >= write_deadline_) return closeNow();
  lowest().expires_at(write_deadline_);
  bhttp::async_write(
      stream_, res_,
      beast::bind_front_handler(&httpSession::onWrite, this->shared_from_this(), keep_alive));
}

}  // namespace pelorn::server
