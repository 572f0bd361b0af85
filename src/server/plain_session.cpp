#include "server/http_session.h"
#include "server/http_session_continue.h"
#include "server/http_session_handshake.h"
#include "server/http_session_read.h"
#include "server/http_session_stream.h"
#include "server/http_session_write.h"

namespace pelorn::server {

void startPlainSession(serveCore& core, tcp::socket socket) {
  std::make_shared<httpSession<beast::tcp_stream>>(core, std::move(socket))->run();
}

}  // namespace pelorn::server
