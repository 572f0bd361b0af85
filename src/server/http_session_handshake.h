// The two ends of a session's connection: recognising the protocol, the TLS handshake and the
// closing (TLS close_notify, or a half-close and the client's last bytes drained). Included only
// by the units that instantiate these members for a stream.
#pragma once

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>

#include "server/http_session.h"

namespace pelorn::server {

template <class Stream>
void httpSession<Stream>::doDetect() {
  // The deadline is a fixed point in time, so a client sending a byte per round gains nothing from
  // the repeated reads.
  lowest().expires_at(read_deadline_);
  lowest().async_read_some(
      buffer_.prepare(kReadChunk),
      beast::bind_front_handler(&httpSession::onDetect, this->shared_from_this()));
}

// Sorts a connection by its first bytes. 0x16, the TLS handshake record type, goes to doHandshake;
// anything else under five bytes returns to doDetect, whose next read appends to buffer_. Longer
// input gets the kHttpToHttps answer if it looks like HTTP, and a plain close if not.
template <class Stream>
void httpSession<Stream>::onDetect(beast::error_code ec, std::size_t n) {
  buffer_.commit(n);
  if (ec) return closeNow();
  const std::string_view head(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (static_cast<unsigned char>(head[0]) == 0x16) return doHandshake();
  if (head.size() < 5) return doDetect();
  if (!looksLikeHttp(head)) return closeNow();
  phase_ = phase::kActive;
  lowest().expires_after(kWriteTimeout);
  asio::async_write(
      lowest(), asio::buffer(kHttpToHttps.data(), kHttpToHttps.size()),
      [self = this->shared_from_this()](beast::error_code, std::size_t) { self->closeNow(); });
}

template <class Stream>
void httpSession<Stream>::doHandshake() {
  if constexpr (kTls) {
    lowest().expires_at(read_deadline_);
    // The client's first handshake bytes have already left the socket for buffer_, so the
    // handshake must be given them.
    stream_.async_handshake(
        asio::ssl::stream_base::server, buffer_.data(),
        beast::bind_front_handler(&httpSession::onHandshake, this->shared_from_this()));
  }
}

template <class Stream>
void httpSession<Stream>::closeGracefully() {
  phase_ = phase::kClosed;
  lowest().expires_after(kLinger);
  if constexpr (kTls) {
    // doTlsDrain clears the flag and comes back here, so the second pass reaches close_notify.
    if (unread_input_) return doTlsDrain();
    stream_.async_shutdown(
        [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
  } else {
    beast::error_code ignored;
    // Closing a socket with unread input can make TCP reset the connection and cost the client the
    // end of the answer, so only the sending side is shut while doDrain reads on.
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    doDrain();
  }
}

template <class Stream>
void httpSession<Stream>::doDrain() {
  buffer_.clear();
  lowest().async_read_some(buffer_.prepare(kReadChunk),
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->drained_ += n;
                             // The kLinger deadline from closeGracefully covers the whole drain,
                             // as no round renews it.
                             if (ec || self->drained_ > kLingerBytes) return self->closeNow();
                             self->doDrain();
                           });
}

template <class Stream>
void httpSession<Stream>::doTlsDrain() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kLingerBytes) {
                              // Left set, the flag would make closeGracefully start this drain
                              // again.
                              self->unread_input_ = false;
                              if (ec) return self->closeNow();
                              return self->closeGracefully();
                            }
                            self->doTlsDrain();
                          });
}

}  // namespace pelorn::server
