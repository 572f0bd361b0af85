// Going on with a request once its body has room: the interim 100 Continue when the client waits
// for it. Included only by the units that instantiate it for a stream; it does not see how an
// answer is written, so it never instantiates that path again.
#pragma once

#include <boost/beast/core/string.hpp>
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

}  // namespace pelorn::server
