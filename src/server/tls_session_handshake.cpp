/*
 * Instantiates the TLS session's detection, handshake and closing steps.
 */
#include "server/http_session_handshake.h"
#include "server/tls_session.h"

namespace pelorn::server {

// Without its line here, a member called from another unit stays unresolved at link time.
template void httpSession<tlsStream>::doDetect();
template void httpSession<tlsStream>::onDetect(beast::error_code ec, std::size_t n);
template void httpSession<tlsStream>::doHandshake();
template void httpSession<tlsStream>::closeGracefully();
template void httpSession<tlsStream>::doTlsDrain();

}  // namespace pelorn::server
