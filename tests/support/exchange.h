// Drives an http::Handler in-process the way the server does: a request built from a method,
// a target and headers; after the handler returns, a streamed answer drained into the body and
// the writer finished (content sniffing).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "server/http/http.h"

namespace pelorn::testing {

struct Answer {
  unsigned status = 0;
  http::Fields header;
  std::string body;

  // The header's value, or "<none>" when it is absent.
  std::string Get(std::string_view name) const {
    auto it = header.find(name);
    return it == header.end() ? std::string("<none>") : std::string(it->value());
  }
  bool Has(std::string_view name) const { return header.find(name) != header.end(); }
};

using HeaderList = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// `target` as sent on the request line ("/a%20b?x=1"); path percent-decoded as the server does.
http::Request MakeRequest(std::string_view method, std::string_view target,
                          HeaderList headers = {});

Answer Serve(const http::Handler& handler, const http::Request& request);
inline Answer Serve(const http::Handler& handler, std::string_view method, std::string_view target,
                    HeaderList headers = {}) {
  return Serve(handler, MakeRequest(method, target, headers));
}

}  // namespace pelorn::testing
