/*
 * Builds requests in memory and runs a handler on them without a socket, returning the finished
 * status, header and body.
 */
#include "support/exchange.h"

#include "server/http/percent_decode.h"

namespace pelorn::testing {

http::Request MakeRequest(std::string_view method, std::string_view target, HeaderList headers) {
  http::Request r;
  r.msg.method_string(method);
  r.msg.target(target);
  r.msg.version(11);
  r.msg.set(boost::beast::http::field::host, "127.0.0.1");
  // insert() adds rather than replaces, so repeated names all stay, and a Host given here joins
  // the default one.
  for (const auto& [k, v] : headers) r.msg.insert(k, v);
  const auto q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target; raw_query then stays unset.
  const std::string_view raw_path = target.substr(0, q);
  r.path = http::PercentDecode(raw_path).value_or(std::string(raw_path));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.remote = "127.0.0.1:40000";
  return r;
}

Answer Serve(const http::Handler& handler, const http::Request& request) {
  http::ResponseWriter w;
  handler(w, request);
  w.Drain();
  w.Finish();
  return Answer{w.Status(), w.Header(), w.Body()};
}

}  // namespace pelorn::testing
