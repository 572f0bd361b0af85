// The TLS session's stream, and the members of its session that units of their own instantiate,
// one per path (tls_session_handshake.cpp, tls_session_read.cpp, tls_session_continue.cpp,
// tls_session_write.cpp): each path's Beast operations over TLS take about as long to compile as
// the rest of the session, so the paths compile side by side and no other unit repeats them. The
// two writes of a message have a unit each: every message type instantiates Beast's serializer
// and the TLS stream's write operations anew.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "server/http_session.h"

namespace pelorn::server {

using tlsStream = beast::ssl_stream<beast::tcp_stream>;

// tls_session_handshake.cpp
extern template void httpSession<tlsStream>::doDetect();
extern template void httpSession<tlsStream>::onDetect(beast::error_code ec, std::size_t n);
extern template void httpSession<tlsStream>::doHandshake();
extern template void httpSession<tlsStream>::closeGracefully();
extern template void httpSession<tlsStream>::doTlsDrain();

// tls_session_read.cpp
extern template void httpSession<tlsStream>::doRead();
extern template void httpSession<tlsStream>::doReadHeader();
extern template void httpSession<tlsStream>::doReadBody();

// tls_session_continue.cpp
extern template void httpSession<tlsStream>::onBodyRoom();

// tls_session_write.cpp
extern template void httpSession<tlsStream>::send(http::ResponseWriter& w, bool keep_alive,
                                                  bool head, unsigned version);

}  // namespace pelorn::server
