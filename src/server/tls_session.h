// The TLS session's stream. The members of its session that start an operation on the stream
// are instantiated explicitly, one path per unit (tls_session_handshake.cpp, tls_session_read.cpp,
// tls_session_continue.cpp, tls_session_write.cpp, tls_session_stream.cpp): each path's Beast
// operations over TLS take about as long to compile as the rest of the session, so the paths
// compile side by side. The two writes of a message, and the streamed answer's, have a unit
// each: every message type instantiates Beast's serializer and the TLS stream's write operations
// anew. No unit but its own sees a path's definitions, so none instantiates it again and no
// extern declaration is needed.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "server/http_session.h"

namespace pelorn::server {

using tlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace pelorn::server
