// Writing an answer. Included only by the units that instantiate it for a stream.
#pragma once

#include <boost/beast/http/write.hpp>

#include "server/http_session.h"

namespace pelorn::server {

template <class Stream>
void httpSession<Stream>::send(http::ResponseWriter& w, bool keep_alive, bool head,
                               unsigned version) {
  keep_alive = fillAnswer(w, keep_alive, head, version, false);

  // The handler's own time counts against the write time-out: a late answer is not sent.
  if (Clock::now() >= write_deadline_) return closeNow();
  lowest().expires_at(write_deadline_);
  bhttp::async_write(
      stream_, res_,
      beast::bind_front_handler(&httpSession::onWrite, this->shared_from_this(), keep_alive));
}

}  // namespace pelorn::server
