/*
 * Instantiates onBodyRoom() for TLS, giving other units a definition to link to.
 */
#include "server/http_session_continue.h"
#include "server/tls_session.h"

namespace pelorn::server {

template void httpSession<tlsStream>::onBodyRoom();

}  // namespace pelorn::server
