// One connection's HTTP/1 session over a plain or a TLS stream. The members that start an
// operation on the stream are defined in headers of their own, one per path: handshake and
// closing (http_session_handshake.h), reading a request (http_session_read.h), going on once the
// body has room (http_session_continue.h), writing an answer (http_session_write.h) and streaming
// one as its producer makes it (http_session_stream.h). Each path
// instantiates its own Beast composed operations, which over TLS are most of the build's time;
// the TLS session instantiates each path in a unit of its own (tls_session*.cpp), so that they
// compile side by side. The plain session, lighter, takes them all in plain_session.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/session.h"

namespace pelorn::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kReadChunk = 16 * 1024;
// What a connection waiting for its next request holds for it: most requests of this service
// fit, and thousands of idle clients do not each pin a full read chunk.
inline constexpr std::size_t kIdleChunk = 4 * 1024;
// How long a closing connection may take to say goodbye (TLS close_notify, or the client's
// last bytes drained so that our answer is not lost to a reset).
inline constexpr std::chrono::milliseconds kLinger{500};
inline constexpr std::size_t kLingerBytes = 256 * 1024;
inline constexpr std::string_view kHttpToHttps =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
// A body this large, once freed, is worth handing back to the system.
inline constexpr std::uint64_t kReliefBodyBytes = 1u << 20;
// How often a request waiting for room for its body looks again.
inline constexpr std::chrono::milliseconds kBodyRoomPoll{20};
inline constexpr std::string_view kRetryAfterSeconds = "5";
// A streamed answer is written in pieces of this size: small ones are gathered first, so that
// neither a write (and over TLS a record) per row nor a large buffer is paid for. With its
// framing ("fff8\r\n" before, "\r\n" after) a chunk is 64 KiB, four whole TLS records: a few
// bytes more would cost a fifth record, and its write, per chunk.
inline constexpr std::size_t kStreamChunk = 64 * 1024 - 8;

// The position of the first LF not preceded by CR in data[from, to), or npos.
std::size_t findBareLf(std::string_view data, std::size_t from, std::size_t to);

// RFC 9112 6.3: a request body is framed by chunked as the final transfer coding or by nothing;
// any other coding leaves its length unknown.
bool finalCodingIsChunked(const bhttp::request_header<>& req);

// True when `ec` ends the connection rather than describing a malformed request.
bool isIoEnd(const beast::error_code& ec);

// The longest field name or value that Beast's fields store; they throw on a longer one.
inline constexpr std::size_t kFieldMax = 65535;

// Moves the fields of `header` (a whole request header, up to its empty line) whose name or
// value is longer than kFieldMax into `out`, and gives the header without them; nullopt when
// there was none. A field stays for the parser to refuse when it must read it itself (framing,
// connection, Host, Expect), when it is folded over several lines, or when its text is not a
// valid field.
std::optional<std::string> takeLongFields(std::string_view header,
                                          std::vector<std::pair<std::string, std::string>>& out);

// The first bytes of a TLS record header that are really the start of an HTTP request.
bool looksLikeHttp(std::string_view hdr);

std::string httpDate(std::chrono::system_clock::time_point t);

// The status line's reason phrase where the one this service has always sent, and that its
// clients may match on, differs from Beast's; empty where Beast's stands.
std::string_view statusReason(unsigned status);

template <class Stream>
class httpSession final : public sessionBase,
                          public std::enable_shared_from_this<httpSession<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  httpSession(serveCore& core, tcp::socket&& socket)
      : core_(core), remote_(remoteOf(socket)), stream_(makeStream(core, std::move(socket))) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  ~httpSession() override {
    cancel_();
    releaseBody();
    core_.remove(this);
  }

  void run() override {
    core_.add(this, this->weak_from_this());
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&httpSession::start, this->shared_from_this()));
  }

  void closeIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->phase_.load() == phase::kIdle) self->closeNow();
    });
  }

  void abandon() override {
    cancel_();
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->closeNow(); });
  }

 private:
  enum class phase { kIdle, kActive, kClosed };

  static std::string remoteOf(const tcp::socket& socket) {
    beast::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    return ec ? std::string() : formatRemote(ep);
  }

  static Stream makeStream(serveCore& core, tcp::socket&& socket) {
    if constexpr (kTls) {
      return Stream(beast::tcp_stream(std::move(socket)), core.ssl);
    } else {
      return Stream(std::move(socket));
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void start() {
    if (core_.shutting_down.load()) return closeNow();
    if constexpr (kTls) {
      // The handshake counts as reading the first request.
      read_deadline_ = Clock::now() + kReadTimeout;
      doDetect();
    } else {
      doRead();
    }
  }

  // TLS only: a client that speaks plain HTTP gets a readable refusal instead of a handshake.
  void doDetect();
  void onDetect(beast::error_code ec, std::size_t n);
  void doHandshake();

  void onHandshake(beast::error_code ec, std::size_t used) {
    if (ec) return closeNow();
    buffer_.consume(used);
    doRead();
  }

  // Waits for the next request. Until its first byte the connection counts as idle.
  void doRead();

  void onFirstBytes(beast::error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (ec || phase_.load() == phase::kClosed) return closeNow();
    phase_ = phase::kActive;
    doReadHeader();
  }

  // The header is gathered whole before it is parsed: the message stores each field in a
  // fixed width, so the longer ones are set aside before the parser sees them, and the parser
  // throws on one it had to keep, which must become an answer rather than a lost session.
  void doReadHeader();

  void onHeader(beast::error_code ec, std::size_t header_bytes) {
    write_deadline_ = Clock::now() + kWriteTimeout;
    if (ec == asio::error::not_found) return refuse(431, "431 Request Header Fields Too Large");
    if (ec) return closeNow();
    const std::string_view header(static_cast<const char*>(buffer_.data().data()), header_bytes);
    const std::optional<std::string> rest = takeLongFields(header, long_fields_);
    const std::string_view parsed = rest ? std::string_view(*rest) : header;
    try {
      parser_->put(asio::buffer(parsed.data(), parsed.size()), ec);
    } catch (const std::exception&) {
      return refuse(431, "431 Request Header Fields Too Large");
    }
    buffer_.consume(header_bytes);
    if (!ec && !parser_->is_header_done()) ec = bhttp::error::partial_message;
    if (ec == bhttp::error::header_limit) {
      return refuse(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) return refuse(413, "Request body too large");
    if (ec) return refuse(400, "400 Bad Request");

    const auto& req = parser_->get();
    if (req.version() < 10 || req.version() > 19) {
      return refuse(505, "505 HTTP Version Not Supported: unsupported protocol version");
    }
    if (req.version() == 11 && req.find(bhttp::field::host) == req.end()) {
      return refuse(400, "400 Bad Request: missing required Host header");
    }
    if (!splitTarget(req.target(), path_, raw_query_)) {
      return refuse(400, "400 Bad Request: invalid request target");
    }
    if (req.count(bhttp::field::transfer_encoding) > 0) {
      // Two framings, or one we cannot read, would let a peer smuggle a second request past
      // whatever reads the first one differently.
      if (req.count(bhttp::field::content_length) > 0) {
        return refuse(400, "400 Bad Request: both Transfer-Encoding and Content-Length");
      }
      if (!finalCodingIsChunked(req)) {
        return refuse(400, "400 Bad Request: unsupported transfer encoding");
      }
    }
    const auto len = parser_->content_length();
    if (len && *len > core_.body_limit) return refuse(413, "Request body too large");
    // A chunked body's size shows only as it arrives: it is counted at the most it may take.
    body_want_ = len ? *len : (parser_->chunked() ? core_.body_limit : 0);
    admission_deadline_ = Clock::now() + core_.limits.admission_wait;
    doReserveBody();
  }

  // Waits briefly for room for the body among all bodies in flight, then refuses it unread.
  void doReserveBody() {
    if (body_want_ > 0 && !core_.bodies.take(body_want_)) {
      if (Clock::now() >= admission_deadline_) {
        return refuse(503, "503 Service Unavailable: too many request bodies in flight", true);
      }
      wait_.expires_after(kBodyRoomPoll);
      return wait_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (ec || self->phase_.load() == phase::kClosed) return self->closeNow();
        self->doReserveBody();
      });
    }
    body_held_ = body_want_;
    onBodyRoom();
  }

  // A client that waits for "100 Continue" before sending the body gets it first.
  void onBodyRoom();
  void doReadBody();

  void onBody(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::body_limit) return refuse(413, "Request body too large");
    // Closed by the shutdown: nobody is waiting for an answer.
    if (ec && phase_.load() == phase::kClosed) return;
    if (ec) {
      // The handler hears of it and answers as it answers any body it cannot read. A client
      // that sent a malformed body, or half-closed, may still read that answer; one that reset
      // the connection or let the read time-out pass cannot.
      body_error_ = Error(ec.message());
      body_answer_reaches_ = !isIoEnd(ec) || ec == bhttp::error::partial_message;
      unread_input_ = true;
    }
    serve();
  }

  // Hands the request to the workers once a handler slot is free; a request that waited
  // admission_wait for one is answered 503 and never handled.
  void serve() {
    req_ = http::Request();
    req_.msg = parser_->release();
    parser_.reset();
    req_.path = std::move(path_);
    req_.raw_query = std::move(raw_query_);
    req_.remote = remote_;
    req_.ctx = ctx_;
    req_.body_error = std::exchange(body_error_, std::nullopt);
    req_.long_fields = std::move(long_fields_);
    if (!core_.runsOnWorkers(req_.path)) return finish(handle(true));
    core_.ensureWorkers();
    const std::uint64_t ticket = core_.gate.enqueue(
        core_.classOf(req_), [self = this->shared_from_this()] { self->runHandler(); });
    if (ticket == 0) return;
    wait_.expires_after(core_.limits.admission_wait);
    wait_.async_wait([self = this->shared_from_this(), ticket](beast::error_code ec) {
      if (ec || !self->core_.gate.withdraw(ticket)) return;
      http::ResponseWriter w;
      w.Header().set(bhttp::field::retry_after, kRetryAfterSeconds);
      http::Error(w, "503 Service Unavailable: too many requests in progress", 503);
      self->finish(std::move(w));
    });
  }

  // The handler's answer; its exceptions stop here. `whole`: a streamed answer is drained into
  // the body, for the requests served on the strand, where nothing may wait on the client.
  http::ResponseWriter handle(bool whole) {
    http::ResponseWriter w;
    try {
      if (core_.handler) {
        core_.handler(w, req_);
        if (whole) w.Drain();
      } else {
        http::Error(w, "404 page not found", 404);
      }
    } catch (...) {
      w = http::ResponseWriter();
      http::Error(w, "Internal Server Error", 500);
    }
    return w;
  }

  // On a worker: the strand does nothing with the request until finish, posted below.
  void runHandler() {
    http::ResponseWriter w = handle(false);
    // An answer that may have no body is sent as any other, its producer never run.
    if (w.Streaming() && http::StatusHasBody(w.Status())) return runStream(std::move(w));
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), w = std::move(w)]() mutable {
                 self->wait_.cancel();
                 self->finish(std::move(w));
               });
  }

  void finish(http::ResponseWriter w) {
    // After a body that was not read whole, the next request's start is unknown.
    const bool body_failed = req_.body_error.has_value();
    const bool keep_alive = req_.msg.keep_alive() && !body_failed;
    const bool head = req_.msg.method() == bhttp::verb::head;
    const unsigned version = req_.msg.version();
    req_ = http::Request();
    releaseBody();
    if (body_failed && !body_answer_reaches_) return closeNow();
    send(w, keep_alive, head, version);
  }

  void releaseBody() {
    if (body_held_ == 0) return;
    core_.bodies.give(body_held_);
    if (body_held_ >= kReliefBodyBytes) core_.relief.want();
    body_held_ = 0;
  }

  void refuse(unsigned status, std::string_view text, bool retry_later = false) {
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    parser_.reset();
    // The client may still be sending what we refused; reading it before closing keeps the
    // kernel from answering it with a reset that would destroy our answer in flight.
    unread_input_ = true;
    releaseBody();
    http::ResponseWriter w;
    if (retry_later) w.Header().set(bhttp::field::retry_after, kRetryAfterSeconds);
    http::Error(w, text, status);
    send(w, false, false, version == 10 ? 10 : 11);
  }

  // Fills res_ with the answer's status line and header, and for a buffered answer its body;
  // gives whether the connection stays open after it. A streamed answer is chunked on HTTP/1.1
  // and delimited by the close on HTTP/1.0.
  bool fillAnswer(http::ResponseWriter& w, bool keep_alive, bool head, unsigned version,
                  bool streamed) {
    w.Finish();
    // Every part of the last answer is replaced below (fields with the reason, status, version,
    // body), so no fresh message is assigned first: destroying one here is what clang 14 fails
    // to emit in an explicitly instantiated member, and the link breaks.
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

    if (!http::StatusHasBody(w.Status())) {
      res_.body().clear();
      res_.erase(bhttp::field::content_length);
    } else if (streamed) {
      res_.body().clear();
      res_.erase(bhttp::field::content_length);
      if (version >= 11) {
        res_.chunked(true);
      } else {
        keep_alive = false;
      }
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
    return keep_alive;
  }

  void send(http::ResponseWriter& w, bool keep_alive, bool head, unsigned version);

  // On the worker, for an answer whose handler returned it streaming: has the strand send the
  // header, then runs the producer, handing its pieces to the strand one gathered chunk at a
  // time and waiting for each write before the next, so that at most two chunks are held.
  void runStream(http::ResponseWriter w);
  // On the strand: the header of a streamed answer; `body` false for HEAD, whose answer ends
  // with it.
  void beginStream(http::ResponseWriter w, bool body);
  // On the strand: writes what runStream handed over in stream_piece_ (after the header, when
  // it is still to go). Each write has a deadline of its own: a long answer to a client that
  // keeps reading is never cut, one that stops reading is.
  void doStreamWrite();
  void onStreamWrite(beast::error_code ec, std::size_t);
  // On the strand, once the producer returned: `ok` writes the last piece and the body's end,
  // and the connection goes on as after any answer; otherwise it closes, the body unfinished.
  void endStream(bool ok);

  void onWrite(bool keep_alive, beast::error_code ec, std::size_t) {
    if (ec) return closeNow();
    if (!keep_alive) return closeGracefully();
    doRead();
  }

  void closeGracefully();
  void doDrain();

  // TLS has no half-close that leaves the peer's data readable, so the refused input is read
  // (decrypted and dropped) first, bounded in bytes and by the linger deadline.
  void doTlsDrain();

  void closeNow() {
    phase_ = phase::kClosed;
    lowest().close();
  }

  serveCore& core_;
  const std::string remote_;
  Stream stream_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::atomic<phase> phase_{phase::kIdle};
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::vector<std::pair<std::string, std::string>> long_fields_;  // the request's, until serve
  std::optional<Error> body_error_;  // why the body was not read whole, until serve
  bool body_answer_reaches_ = false;
  std::optional<bhttp::response<bhttp::empty_body>> continue_;
  // The request while a worker handles it; untouched by the strand until finish.
  http::Request req_;
  asio::steady_timer wait_{stream_.get_executor()};
  std::uint64_t body_want_ = 0;
  std::uint64_t body_held_ = 0;  // taken from core_.bodies until the request is done
  Clock::time_point admission_deadline_{};
  bhttp::response<bhttp::string_body> res_;
  std::string path_;
  std::string raw_query_;
  Clock::time_point read_deadline_{};
  Clock::time_point write_deadline_{};
  std::size_t drained_ = 0;
  bool unread_input_ = false;
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for the header's end

  // A streamed answer. The worker hands a piece over by filling stream_piece_ while no write is
  // busy, then posting its write; the strand owns the piece until the write's end clears busy.
  std::mutex stream_mu_;
  std::condition_variable stream_cv_;
  bool stream_busy_ = false;
  bool stream_failed_ = false;  // the connection takes no more of the answer
  std::string stream_piece_;
  bool stream_last_ = false;     // the piece that ends the answer
  bool stream_chunked_ = false;  // fixed by beginStream; false: the close ends the body
  bool stream_keep_alive_ = false;
  std::string stream_head_;    // the header, until its write
  char stream_size_[20] = {};  // the chunk's size line
};

}  // namespace pelorn::server
