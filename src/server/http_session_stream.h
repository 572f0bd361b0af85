// Streaming an answer as its producer makes it: the worker that gathers the producer's pieces
// and waits for each write, and the strand that writes them. Included only by the units that
// instantiate it for a stream.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/write.hpp>

#include "server/http_session.h"

namespace pelorn::server {

template <class Stream>
void httpSession<Stream>::runStream(http::ResponseWriter w) {
  http::Producer produce = w.TakeStream();
  const bool head = req_.msg.method() == bhttp::verb::head;
  // What the producer holds may refer to the request, which the strand drops once it is done.
  if (head) produce = nullptr;
  w.Finish();
  std::string prefix = std::move(w.MutableBody());
  w.MutableBody().clear();
  {
    std::lock_guard lock(stream_mu_);
    stream_busy_ = true;  // until the header is written
    stream_failed_ = false;
  }
  asio::post(stream_.get_executor(),
             [self = this->shared_from_this(), w = std::move(w), head]() mutable {
               self->wait_.cancel();
               self->beginStream(std::move(w), !head);
             });
  // The strand goes on alone from here: it may already be reading the next request.
  if (head) return;

  // False once the connection takes no more: the write failed, timed out, or the session was
  // abandoned while the write was in flight (its piece then stays the strand's).
  const auto idle = [this] {
    std::unique_lock lock(stream_mu_);
    return ctx_.Wait(lock, stream_cv_, [this] { return !stream_busy_; }) && !stream_failed_;
  };
  std::string piece;
  piece.reserve(kStreamChunk);
  // Only this thread sets busy, so the strand stays out of stream_piece_ from idle() on.
  const auto handOver = [&] {
    {
      std::lock_guard lock(stream_mu_);
      stream_piece_.swap(piece);
      stream_busy_ = true;
    }
    piece.clear();
  };
  bool ok = idle();
  const http::ChunkWriter write = [&](std::string_view data) {
    if (ok && (core_.shutting_down.load() || ctx_.Done())) ok = false;
    while (ok && !data.empty()) {
      const std::size_t n = std::min(data.size(), kStreamChunk - piece.size());
      piece.append(data.substr(0, n));
      data.remove_prefix(n);
      if (piece.size() < kStreamChunk) break;
      ok = idle();
      if (!ok) break;
      handOver();
      asio::post(stream_.get_executor(),
                 beast::bind_front_handler(&httpSession::doStreamWrite, this->shared_from_this()));
    }
    return ok;
  };
  if (ok && !prefix.empty()) write(prefix);
  std::string().swap(prefix);
  if (ok) {
    try {
      produce(write);
    } catch (...) {
      ok = false;
    }
  }
  produce = nullptr;
  ok = ok && idle();
  if (ok) handOver();
  asio::post(stream_.get_executor(),
             beast::bind_front_handler(&httpSession::endStream, this->shared_from_this(), ok));
}

template <class Stream>
void httpSession<Stream>::beginStream(http::ResponseWriter w, bool body) {
  const bool body_failed = req_.body_error.has_value();
  const bool keep_alive = req_.msg.keep_alive() && !body_failed;
  const unsigned version = req_.msg.version();
  // Without a body to produce, nothing needs the request any longer.
  if (!body) {
    req_ = http::Request();
    releaseBody();
  }
  stream_last_ = !body;
  stream_chunked_ = version >= 11;
  if (body_failed && !body_answer_reaches_) {
    return onStreamWrite(asio::error::operation_aborted, 0);
  }
  stream_keep_alive_ = fillAnswer(w, keep_alive, !body, version, true);
  // The handler's own time counts against the write time-out, as for a buffered answer.
  if (Clock::now() >= write_deadline_) return onStreamWrite(beast::error::timeout, 0);
  std::ostringstream head;
  head << res_.base();
  stream_head_ = std::move(head).str();
  doStreamWrite();
}

template <class Stream>
void httpSession<Stream>::doStreamWrite() {
  if (phase_.load() == phase::kClosed) return onStreamWrite(asio::error::operation_aborted, 0);
  std::size_t size_len = 0;
  std::string_view tail;
  if (stream_chunked_ && !stream_piece_.empty()) {
    char* end = std::to_chars(stream_size_, stream_size_ + sizeof stream_size_ - 2,
                              stream_piece_.size(), 16)
                    .ptr;
    *end++ = '\r';
    *end++ = '\n';
    size_len = static_cast<std::size_t>(end - stream_size_);
    tail = "\r\n";
  }
  // A HEAD answer ends with its header: no body ends there.
  if (stream_chunked_ && stream_last_ && stream_head_.empty()) {
    tail = stream_piece_.empty() ? std::string_view("0\r\n\r\n") : "\r\n0\r\n\r\n";
  }
  if (stream_head_.empty()) {
    lowest().expires_after(kWriteTimeout);
  } else {
    lowest().expires_at(write_deadline_);
  }
  const std::array<asio::const_buffer, 4> buffers{
      asio::buffer(stream_head_), asio::buffer(stream_size_, size_len), asio::buffer(stream_piece_),
      asio::buffer(tail.data(), tail.size())};
  asio::async_write(
      stream_, buffers,
      beast::bind_front_handler(&httpSession::onStreamWrite, this->shared_from_this()));
}

template <class Stream>
void httpSession<Stream>::onStreamWrite(beast::error_code ec, std::size_t) {
  stream_head_.clear();
  {
    std::lock_guard lock(stream_mu_);
    stream_busy_ = false;
    if (ec) stream_failed_ = true;
  }
  stream_cv_.notify_all();
  if (ec) return closeNow();
  if (!stream_last_) return;
  // The worker is done with the answer: an idle connection keeps no chunk.
  std::string().swap(stream_piece_);
  onWrite(stream_keep_alive_, ec, 0);
}

template <class Stream>
void httpSession<Stream>::endStream(bool ok) {
  req_ = http::Request();
  releaseBody();
  if (!ok) return closeNow();
  stream_last_ = true;
  doStreamWrite();
}

}  // namespace pelorn::server
