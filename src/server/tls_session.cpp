/*
 * Hides the TLS instantiation of the HTTP session behind a shared sessionBase pointer.
 */
#include "server/tls_session.h"

namespace pelorn::server {

std::shared_ptr<sessionBase> makeTlsSession(serveCore& core, tcp::socket socket) {
  return std::make_shared<httpSession<tlsStream>>(core, std::move(socket));
}

}  // namespace pelorn::server
