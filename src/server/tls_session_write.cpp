/*
 * Instantiates send() for TLS.
 */
#include "server/http_session_write.h"
#include "server/tls_session.h"

namespace pelorn::server {

// The parameter types must match the member's declaration, or this does not compile.
template void httpSession<tlsStream>::send(http::ResponseWriter& w, bool keep_alive, bool head,
                                           unsigned version);

}  // namespace pelorn::server
