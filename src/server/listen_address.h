// Turning the configured "host:port" text into a listening socket. The error texts follow Go's
// net.Listen ("listen tcp 127.0.0.1:9443: bind: address already in use"), which the service's
// operators see in the "failed to start server" entry.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace pelorn::server {

// In the cause chain of the errors below that the port is to blame for (not a number, out of
// range, taken, or reserved for the superuser); every other one is the host's.
extern const Error kBadPort;

struct hostPort {
  std::string host;
  std::string port;
};

// Go's net.SplitHostPort: the last colon separates the port; an IPv6 host is in brackets.
Result<hostPort> splitHostPort(const std::string& addr);

// The endpoint to listen on: an empty host listens on every address, a name is resolved (its
// first IPv4 address preferred), an empty port picks a free one.
Result<boost::asio::ip::tcp::endpoint> resolveListenAddress(const std::string& addr);

// Opens, binds and listens `acceptor` on `endpoint`; `addr` is the configured text, for errors.
Status listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                const boost::asio::ip::tcp::endpoint& endpoint, const std::string& addr);

}  // namespace pelorn::server
