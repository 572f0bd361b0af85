/*
 * Instantiates the TLS session's header and body reads, which other units only link to.
 */
#include "server/http_session_read.h"
#include "server/tls_session.h"

namespace pelorn::server {

template void httpSession<tlsStream>::doRead();
template void httpSession<tlsStream>::doReadHeader();
template void httpSession<tlsStream>::doReadBody();

}  // namespace pelorn::server
