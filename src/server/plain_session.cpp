/*
 * Builds the session for a plain TCP connection by instantiating the httpSession template over
 * beast::tcp_stream, and hands it out as a shared sessionBase.
 */
#include "server/http_session.h"
#include "server/http_session_continue.h"
#include "server/http_session_handshake.h"
#include "server/http_session_read.h"
#include "server/http_session_stream.h"
#include "server/http_session_write.h"

namespace pelorn::server {

std::shared_ptr<sessionBase> makePlainSession(serveCore& core, tcp::socket socket) {
  return std::make_shared<httpSession<beast::tcp_stream>>(core, std::move(socket));
}

}  // namespace pelorn::server
