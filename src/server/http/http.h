// The request and response types that the server hands to the router, the middlewares and the
// handlers. One request and its writer belong to one handler call at a time: no locking.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/context.h"
#include "base/result.h"

namespace pelorn::http {

using Fields = boost::beast::http::fields;
using Message = boost::beast::http::request<boost::beast::http::string_body>;

struct Request {
  Message msg;             // method, target, headers and the whole body
  std::string path;        // the target's path, percent-decoded, without the query
  std::string raw_query;   // the text after "?", unchanged; empty when none
  std::string remote;      // the client's address as "host:port"
  Context ctx = Context::Background();  // done once the connection is closing
  // Set when the body could not be read whole (the client went away, a malformed chunk); `msg`
  // then holds the part that arrived. The answer is sent only if the connection can still take
  // it, and the connection closes after it either way.
  std::optional<Error> body_error;
  // The fields whose name or value is longer than `msg` can hold (65535 bytes), as name and
  // value in their order of arrival; they are not in `msg`.
  std::vector<std::pair<std::string, std::string>> long_fields;

  std::string_view Method() const { return msg.method_string(); }
  const std::string& Body() const { return msg.body(); }
};

// Sends one piece of a streamed answer; false once the client is gone or the write failed (the
// producer should then stop; later calls keep returning false).
using ChunkWriter = std::function<bool(std::string_view)>;
using Producer = std::function<void(const ChunkWriter&)>;

// Buffers one answer; the server sends it when the handler returns. Like Go's ResponseWriter:
// the first WriteHeader (or Write, or Stream) fixes the status, later ones are ignored.
class ResponseWriter {
 public:
  Fields& Header() { return header_; }
  void WriteHeader(unsigned status);
  void Write(std::string_view data);

  // Makes the answer streamed: after the handler returns, the status and header are sent
  // (chunked for HTTP/1.1; for HTTP/1.0 no length and the connection closes at the end), then
  // `producer` runs on the handler's thread and writes the body through the writer it is given.
  // A body written with Write() before is sent first. Content-Length must not be set. The
  // request stays valid until the producer returns, so the producer may keep a reference to it.
  // Content-Type is sniffed only from what Write() put before: a streamed answer sets its own.
  // A producer that throws has its answer cut short: the connection closes without the end of
  // the body, so the client cannot take it for whole. The server does not run it for HEAD nor
  // for a status that has no body, except on the routes it drains (below).
  void Stream(std::function<void(const ChunkWriter&)> producer);
  bool Streaming() const { return static_cast<bool>(producer_); }
  // Runs a pending stream into the buffered body (for callers that need the whole answer:
  // tests, the routes served on the connection's own thread).
  void Drain();
  // For the server: hands over the pending producer; the writer is no longer streaming.
  Producer TakeStream() { return std::exchange(producer_, nullptr); }

  bool HeaderWritten() const { return wrote_header_; }
  unsigned Status() const { return status_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  // Before sending: sets Content-Type from the body's first bytes when the handler set none.
  void Finish();

 private:
  Fields header_;
  std::string body_;
  Producer producer_;
  unsigned status_ = 200;
  bool wrote_header_ = false;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// False for the statuses whose answer never has a body: 1xx, 204 and 304.
bool StatusHasBody(unsigned status);

// The plain-text error answer: removes Content-Length, sets "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", writes `status` and `text` followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, unsigned status);

// The MIME sniffing of browsers, for the cases this service answers with: HTML, plain text
// ("text/plain; charset=utf-8"), anything else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace pelorn::http
