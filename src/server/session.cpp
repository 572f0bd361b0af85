#include "server/session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/ascii.h"

namespace pelorn::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

serveCore::serveCore() : ssl(asio::ssl::context::tls_server) {}

// Below this many connections a wave's end is not worth handing memory back for.
constexpr std::size_t kReliefPeak = 64;

void serveCore::add(sessionBase* s, std::weak_ptr<sessionBase> w) {
  std::lock_guard lock(mu_);
  sessions_.emplace(s, std::move(w));
  peak_ = std::max(peak_, sessions_.size());
}

void serveCore::remove(sessionBase* s) {
  std::function<void()> room;
  {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
    if (sessions_.empty()) cv_.notify_all();
    if (peak_ >= kReliefPeak && sessions_.size() <= peak_ / 2) {
      // Most of a wave of connections is gone: their buffers are free but still held.
      relief.want();
      peak_ = sessions_.size();
    }
    if (room_ && sessions_.size() < limits.max_connections) {
      room = std::move(room_);
      room_ = nullptr;
    }
  }
  if (room) room();
}

bool serveCore::full(std::function<void()> room) {
  std::lock_guard lock(mu_);
  if (sessions_.size() < limits.max_connections) return false;
  room_ = std::move(room);
  return true;
}

void serveCore::startRelief(std::chrono::milliseconds tick) {
  asio::post(relief_timer_.get_executor(), [this, tick] { doRelief(tick); });
}

void serveCore::doRelief(std::chrono::milliseconds tick) {
  relief_timer_.expires_after(tick);
  relief_timer_.async_wait([this, tick](beast::error_code ec) {
    if (ec || shutting_down.load()) return;
    relief.tick();
    doRelief(tick);
  });
}

bool serveCore::runsOnWorkers(const std::string& path) const {
  if (limits.worker_prefixes.empty()) return true;
  return std::any_of(limits.worker_prefixes.begin(), limits.worker_prefixes.end(),
                     [&](const std::string& prefix) { return path.starts_with(prefix); });
}

bool serveCore::isSlow(const std::string& path) const {
  return std::find(limits.slow_paths.begin(), limits.slow_paths.end(), path) !=
         limits.slow_paths.end();
}

std::vector<std::shared_ptr<sessionBase>> serveCore::live() {
  std::vector<std::shared_ptr<sessionBase>> out;
  std::lock_guard lock(mu_);
  out.reserve(sessions_.size());
  for (auto& [raw, weak] : sessions_) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

bool serveCore::waitNoneLive(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return sessions_.empty(); });
}

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  const std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

namespace {

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexDigitValue(in[i + 1]);
    const int lo = HexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

bool splitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  raw_query.clear();
  if (target == "*") {
    path = "*";
    return true;
  }
  std::string_view rest = target;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // Any client may send the absolute form; routing needs only the path after the authority.
    const auto scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (char c : rest.substr(0, scheme_end)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return false;
      }
    }
    rest = rest.substr(scheme_end + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  return percentDecode(rest, path);
}

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// What a connection waiting for its next request holds for it: most requests of this service
// fit, and thousands of idle clients do not each pin a full read chunk.
constexpr std::size_t kIdleChunk = 4 * 1024;
// How long a closing connection may take to say goodbye (TLS close_notify, or the client's
// last bytes drained so that our answer is not lost to a reset).
constexpr std::chrono::milliseconds kLinger{500};
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::string_view kHttpToHttps =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
// A body this large, once freed, is worth handing back to the system.
constexpr std::uint64_t kReliefBodyBytes = 1u << 20;
// How often a request waiting for room for its body looks again.
constexpr std::chrono::milliseconds kBodyRoomPoll{20};
constexpr std::string_view kRetryAfterSeconds = "5";

// The position of the first LF not preceded by CR in data[from, to), or npos.
std::size_t findBareLf(std::string_view data, std::size_t from, std::size_t to) {
  for (std::size_t i = data.find('\n', from); i < to; i = data.find('\n', i + 1)) {
    if (i == 0 || data[i - 1] != '\r') return i;
  }
  return std::string_view::npos;
}

// RFC 9112 6.3: a request body is framed by chunked as the final transfer coding or by nothing;
// any other coding leaves its length unknown.
bool finalCodingIsChunked(const bhttp::request_header<>& req) {
  std::string_view last;
  const auto [first, end] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto f = first; f != end; ++f) {
    for (const auto& coding : bhttp::ext_list(f->value())) last = coding.first;
  }
  return beast::iequals(last, "chunked");
}

bool isIoEnd(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category();
}

// The first bytes of a TLS record header that are really the start of an HTTP request.
bool looksLikeHttp(std::string_view hdr) {
  static constexpr std::array<std::string_view, 5> kStarts = {"GET /", "HEAD ", "POST ", "PUT /",
                                                              "OPTIO"};
  return std::find(kStarts.begin(), kStarts.end(), hdr.substr(0, 5)) != kStarts.end();
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The status line's reason where Go's wording (which clients of this service have seen) differs
// from Beast's, and for codes Beast does not know.
std::string_view goReason(unsigned status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    default:
      return {};
  }
}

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

  void run() {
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
  void doDetect() {
    lowest().expires_at(read_deadline_);
    lowest().async_read_some(
        buffer_.prepare(kReadChunk),
        beast::bind_front_handler(&httpSession::onDetect, this->shared_from_this()));
  }

  void onDetect(beast::error_code ec, std::size_t n) {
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

  void doHandshake() {
    if constexpr (kTls) {
      lowest().expires_at(read_deadline_);
      stream_.async_handshake(
          asio::ssl::stream_base::server, buffer_.data(),
          beast::bind_front_handler(&httpSession::onHandshake, this->shared_from_this()));
    }
  }

  void onHandshake(beast::error_code ec, std::size_t used) {
    if (ec) return closeNow();
    buffer_.consume(used);
    doRead();
  }

  // Waits for the next request. Until its first byte the connection counts as idle.
  void doRead() {
    phase_ = phase::kIdle;
    if (core_.shutting_down.load()) return closeNow();
    read_deadline_ = Clock::now() + kReadTimeout;
    // After a large body the buffer would keep its size for the connection's whole life.
    if (buffer_.capacity() > kIdleChunk) buffer_.shrink_to_fit();
    parser_.emplace();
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

  void onFirstBytes(beast::error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (ec || phase_.load() == phase::kClosed) return closeNow();
    phase_ = phase::kActive;
    doReadHeader();
  }

  // The header is gathered whole before it is parsed: the parser stores each field in a fixed
  // width and throws on a longer one, which must become an answer rather than a lost session.
  void doReadHeader() {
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

  void onHeader(beast::error_code ec, std::size_t header_bytes) {
    write_deadline_ = Clock::now() + kWriteTimeout;
    if (ec == asio::error::not_found) return refuse(431, "431 Request Header Fields Too Large");
    if (ec) return closeNow();
    try {
      parser_->put(asio::buffer(buffer_.data().data(), header_bytes), ec);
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

  void onBodyRoom() {
    const auto& req = parser_->get();
    if (parser_->is_done()) return serve();

    if (req.version() == 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
      continue_.emplace(bhttp::status::continue_, 11);
      lowest().expires_at(write_deadline_);
      return bhttp::async_write(
          stream_, *continue_,
          [self = this->shared_from_this()](beast::error_code wec, std::size_t) {
            if (wec) return self->closeNow();
            self->doReadBody();
          });
    }
    doReadBody();
  }

  void doReadBody() {
    // The body is read in pieces as large as the buffer's room: not the idle buffer's few KiB.
    buffer_.reserve(kReadChunk);
    lowest().expires_at(read_deadline_);
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&httpSession::onBody, this->shared_from_this()));
  }

  void onBody(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::body_limit) return refuse(413, "Request body too large");
    if (ec && isIoEnd(ec)) return closeNow();
    if (ec) return refuse(400, "400 Bad Request");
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
    if (!core_.runsOnWorkers(req_.path)) return finish(handle());
    core_.ensureWorkers();
    const std::uint64_t ticket = core_.gate.enqueue(
        core_.isSlow(req_.path), [self = this->shared_from_this()] { self->runHandler(); });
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

  // The handler's answer; its exceptions stop here.
  http::ResponseWriter handle() {
    http::ResponseWriter w;
    try {
      if (core_.handler) {
        core_.handler(w, req_);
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
    http::ResponseWriter w = handle();
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), w = std::move(w)]() mutable {
                 self->wait_.cancel();
                 self->finish(std::move(w));
               });
  }

  void finish(http::ResponseWriter w) {
    const bool keep_alive = req_.msg.keep_alive();
    const bool head = req_.msg.method() == bhttp::verb::head;
    const unsigned version = req_.msg.version();
    req_ = http::Request();
    releaseBody();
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

  void send(http::ResponseWriter& w, bool keep_alive, bool head, unsigned version) {
    w.Finish();
    res_ = {};
    static_cast<http::Fields&>(res_) = std::move(w.Header());
    res_.result(w.Status());
    if (const auto reason = goReason(w.Status()); !reason.empty()) {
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

  void onWrite(bool keep_alive, beast::error_code ec, std::size_t) {
    if (ec) return closeNow();
    if (!keep_alive) return closeGracefully();
    doRead();
  }

  void closeGracefully() {
    phase_ = phase::kClosed;
    lowest().expires_after(kLinger);
    if constexpr (kTls) {
      if (unread_input_) return doTlsDrain();
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      doDrain();
    }
  }

  void doDrain() {
    buffer_.clear();
    lowest().async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this()](
                                                              beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) return self->closeNow();
      self->doDrain();
    });
  }

  // TLS has no half-close that leaves the peer's data readable, so the refused input is read
  // (decrypted and dropped) first, bounded in bytes and by the linger deadline.
  void doTlsDrain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) {
                                self->unread_input_ = false;
                                if (ec) return self->closeNow();
                                return self->closeGracefully();
                              }
                              self->doTlsDrain();
                            });
  }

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
};

}  // namespace

listener::listener(serveCore& core, tcp::acceptor acceptor)
    : core_(core), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()) {}

void listener::run() {
  asio::dispatch(acceptor_.get_executor(),
                 beast::bind_front_handler(&listener::doAccept, shared_from_this()));
}

void listener::close() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor_.close(ignored);
    self->retry_.cancel();
  });
}

void listener::doAccept() {
  if (!acceptor_.is_open()) return;
  // At the cap, new connections wait in the kernel's backlog until one ends rather than being
  // accepted and closed: a waiting client is served late instead of failing, and an idle
  // connection ends within the read time-out.
  auto room = [weak = weak_from_this(), &core = core_] {
    if (core.shutting_down.load()) return;
    if (auto self = weak.lock()) {
      asio::post(self->acceptor_.get_executor(), [self] { self->doAccept(); });
    }
  };
  if (core_.full(std::move(room))) return;
  acceptor_.async_accept(asio::make_strand(core_.ioc),
                         beast::bind_front_handler(&listener::onAccept, shared_from_this()));
}

void listener::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors or memory, or a connection reset before it was taken: wait and go on.
    backoff_ = std::min(std::max(backoff_ * 2, std::chrono::milliseconds(5)),
                        std::chrono::milliseconds(1000));
    retry_.expires_after(backoff_);
    retry_.async_wait([self = shared_from_this()](beast::error_code wec) {
      if (!wec) self->doAccept();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  if (core_.tls) {
    std::make_shared<httpSession<beast::ssl_stream<beast::tcp_stream>>>(core_, std::move(socket))
        ->run();
  } else {
    std::make_shared<httpSession<beast::tcp_stream>>(core_, std::move(socket))->run();
  }
  doAccept();
}

}  // namespace pelorn::server
