#include "server/http_session.h"

namespace pelorn::server {

void startPlainSession(serveCore& core, tcp::socket socket) {
  std::make_shared<httpSession<beast::tcp_stream>>(core, std::move(socket))->run();
}

}  // namespace pelorn::server
