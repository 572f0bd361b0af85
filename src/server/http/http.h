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

// Takes the next piece of a streamed body; false once the client is gone, and the producer
// then stops.
using ChunkWriter = std::function<bool(std::string_view)>;

// Buffers one answer; the server sends it when the handler returns. Like Go's ResponseWriter:
// the first WriteHeader (or Write) fixes the status, later ones are ignored.
class ResponseWriter {
 public:
  Fields& Header() { return header_; }
  void WriteHeader(unsigned status);
  void Write(std::string_view data);

  bool HeaderWritten() const { return wrote_header_; }
  unsigned Status() const { return status_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  // Before sending: sets Content-Type from the body's first bytes when the handler set none.
  void Finish();

  // A body produced piece by piece after the header (status 200 unless one was written):
  // `producer` hands each piece to the ChunkWriter it is given.
  // For now the producer runs at once into the buffered body and every piece is taken.
  void Stream(std::function<void(const ChunkWriter&)> producer);
  // Runs a pending stream into the buffered body; for tests, which read Body() afterwards.
  void Drain();

 private:
  Fields header_;
  std::string body_;
  unsigned status_ = 200;
  bool wrote_header_ = false;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The plain-text error answer: removes Content-Length, sets "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", writes `status` and `text` followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, unsigned status);

// The MIME sniffing of browsers, for the cases this service answers with: HTML, plain text
// ("text/plain; charset=utf-8"), anything else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace pelorn::http
