// Reading a request: the wait for its first bytes, the header gathered whole and the body.
// Included only by the units that instantiate these members for a stream.
#pragma once

#include <boost/beast/http/read.hpp>

#include "server/http_session.h"

namespace pelorn::server {

template <class Stream>
void httpSession<Stream>::doRead() {
  phase_ = phase::kIdle;
  if (core_.shutting_down.load()) return closeNow();
  read_deadline_ = Clock::now() + kReadTimeout;
  // After a large body the buffer would keep its size for the connection's whole life.
  if (buffer_.capacity() > kIdleChunk) buffer_.shrink_to_fit();
  parser_.emplace();
  long_fields_.clear();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(core_.body_limit);
  if (buffer_.size() > 0) {
    phase_ = phase::kActive;
    return doReadHeader();
  }
  lowest().expires_at(read_deadline_);
  stream_.async_read_some(
      buffer_.prepare(kIdleChunk),
      beast::bind_front_handler(&httpSession::onFirstBytes, this->shared_from_this()));
}

template <class Stream>
void httpSession<Stream>::doReadHeader() {
  std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
  const auto end = data.find("\r\n\r\n", from);
  // A header with bare LF line ends never shows the CRLF pair that ends it: refused at once
  // rather than waited for until the read time-out.
  if (findBareLf(data, scanned_, end == std::string_view::npos ? data.size() : end) !=
      std::string_view::npos) {
    scanned_ = 0;
    write_deadline_ = Clock::now() + kWriteTimeout;
    return refuse(400, "400 Bad Request: bare LF in request header");
  }
  if (end != std::string_view::npos) {
    scanned_ = 0;
    return onHeader({}, end + 4);
  }
  scanned_ = data.size();
  if (data.size() >= kHeaderLimit) {
    scanned_ = 0;
    return onHeader(asio::error::not_found, 0);
  }
  lowest().expires_at(read_deadline_);
  stream_.async_read_some(buffer_.prepare(std::min(kReadChunk, kHeaderLimit - data.size())),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->buffer_.commit(n);
                            if (ec) {
                              self->scanned_ = 0;
                              return self->onHeader(ec, 0);
                            }
                            self->doReadHeader();
                          });
}

template <class Stream>
void httpSession<Stream>::doReadBody() {
  // The body is read in pieces as large as the buffer's room: not the idle buffer's few KiB.
  buffer_.reserve(kReadChunk);
  lowest().expires_at(read_deadline_);
  bhttp::async_read(stream_, buffer_, *parser_,
                    beast::bind_front_handler(&httpSession::onBody, this->shared_from_this()));
}

}  // namespace pelorn::server
