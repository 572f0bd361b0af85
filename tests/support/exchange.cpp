#include "support/exchange.h"

#include "base/ascii.h"

namespace pelorn::testing {

namespace {

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
        HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

http::Request MakeRequest(std::string_view method, std::string_view target, HeaderList headers) {
  http::Request r;
  r.msg.method_string(method);
  r.msg.target(target);
  r.msg.version(11);
  r.msg.set(boost::beast::http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) r.msg.insert(k, v);
  const auto q = target.find('?');
  r.path = percentDecode(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.remote = "127.0.0.1:40000";
  return r;
}

Answer Serve(const http::Handler& handler, const http::Request& request) {
  http::ResponseWriter w;
  handler(w, request);
  w.Finish();
  return Answer{w.Status(), w.Header(), w.Body()};
}

}  // namespace pelorn::testing
