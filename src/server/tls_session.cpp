/*
 * Starts a TLS session that nothing here keeps alive after run() returns.
 */
#include "server/tls_session.h"

namespace pelorn::server {

void startTlsSession(serveCore& core, tcp::socket socket) {
  std::make_shared<httpSession<tlsStream>>(core, std::move(socket))->run();
}

}  // namespace pelorn::server
