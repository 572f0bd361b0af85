// Writing an answer. Included only by the units that instantiate it for a stream.
#pragma once

#include <boost/beast/http/write.hpp>

#include "server/http_session.h"

namespace pelorn::server {

template <class Stream>
void httpSession<Stream>::send(http::ResponseWriter& w, bool keep_alive, bool head,
                               unsigned version) {
  w.Finish();
  // Every part of the last answer is replaced below (fields with the reason, status, version,
  // body), so no fresh message is assigned first: destroying one here is what clang 14 fails to
  // emit in this explicitly instantiated member, and the link breaks.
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
