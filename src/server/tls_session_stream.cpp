/*
 * Emits the TLS session's runStream, so callers elsewhere link against it.
 */
#include "server/http_session_stream.h"
#include "server/tls_session.h"

namespace pelorn::server {

template void httpSession<tlsStream>::runStream(http::ResponseWriter w);

}  // namespace pelorn::server
