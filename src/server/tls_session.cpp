#include <boost/beast/ssl/ssl_stream.hpp>

#include "server/http_session.h"

namespace pelorn::server {

void startTlsSession(serveCore& core, tcp::socket socket) {
  std::make_shared<httpSession<beast::ssl_stream<beast::tcp_stream>>>(core, std::move(socket))
      ->run();
}

}  // namespace pelorn::server
