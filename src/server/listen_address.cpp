/*
 * Turns the configured address text into a listening socket in three steps. splitHostPort cuts the
 * text, resolveListenAddress makes an endpoint of it, going to the resolver only when the host is
 * no literal address or the port no number, and listenOn opens, binds and listens. Failures come
 * back as values, with kBadPort as the cause where the port is to blame.
 */
#include "server/listen_address.h"

#include <cctype>
#include <charconv>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace pelorn::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const Error kBadPort{"bad port"};

namespace {

Error addrError(const std::string& addr, std::string_view why) {
  return Error("listen tcp: address " + addr + ": " + std::string(why));
}

// Go prints system errors in lower case ("address already in use").
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Result<hostPort> splitHostPort(const std::string& addr) {
  const auto i = addr.rfind(':');
  if (i == std::string::npos) return addrError(addr, "missing port in address");
  std::string host;
  std::size_t j = 0;
  // Where the searches for stray brackets start: j moves past a leading '[' and k past its
  // matching ']', so only further ones are refused.
  std::size_t k = 0;
  if (!addr.empty() && addr[0] == '[') {
    const auto end = addr.find(']');
    if (end == std::string::npos) return addrError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return addrError(addr, "missing port in address");
    // The port's colon must directly follow the bracket. In "[::1]:80:90" the bracket is at 4 and
    // the last colon at 8, so there are too many colons; in "[::1]80" the last colon is inside the
    // brackets, so the port is missing.
    if (end + 1 != i) {
      if (addr[end + 1] == ':') return addrError(addr, "too many colons in address");
      return addrError(addr, "missing port in address");
    }
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, i);
    if (host.find(':') != std::string::npos) return addrError(addr, "too many colons in address");
  }
  if (addr.find('[', j) != std::string::npos) return addrError(addr, "unexpected '[' in address");
  if (addr.find(']', k) != std::string::npos) return addrError(addr, "unexpected ']' in address");
  return hostPort{std::move(host), addr.substr(i + 1)};
}

Result<tcp::endpoint> resolveListenAddress(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();

  unsigned short port = 0;
  bool numeric_port = true;
  if (!hp->port.empty()) {
    unsigned value = 0;
    const char* first = hp->port.data();
    const char* last = first + hp->port.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    // The whole text must be digits: "80a" stops at the 'a' and is left to the resolver as a
    // service name, while "70000" parses and is refused below.
    numeric_port = ec == std::errc() && ptr == last;
    if (numeric_port) {
      if (value > 65535) {
        return Error::WithCause(addrError(addr, "invalid port").Text(), kBadPort);
      }
      port = static_cast<unsigned short>(value);
    }
  }

  boost::system::error_code ec;
  // An empty port keeps numeric_port true and port 0, which lets the system pick a free one.
  if (hp->host.empty() && numeric_port) return tcp::endpoint(tcp::v6(), port);
  if (numeric_port) {
    const auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) return tcp::endpoint(ip, port);
  }

  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    const std::string what = hp->host.empty() ? "tcp/" + hp->port : hp->host;
    Error err("listen tcp: lookup " + what + ": " +
              (ec ? lowerFirst(ec.message()) : std::string("no such host")));
    // With no host in the lookup, only the service name can have failed.
    if (hp->host.empty() || ec == asio::error::service_not_found) {
      return Error::WithCause(err.Text(), kBadPort);
    }
    return err;
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

Status listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& addr) {
  boost::system::error_code ec;
  // Reads ec by reference, so it reports the step that just failed; the close has its own error
  // code to keep that one intact.
  const auto fail = [&](std::string_view step) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    std::string text =
        "listen tcp " + addr + ": " + std::string(step) + ": " + lowerFirst(ec.message());
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
      return Error::WithCause(std::move(text), kBadPort);
    }
    return Error(std::move(text));
  };
  tcp::endpoint ep = endpoint;
  acceptor.open(ep.protocol(), ec);
  // Only the wildcard address falls back to IPv4; a specific IPv6 address fails instead of
  // listening somewhere else.
  if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    // No IPv6 on this host: every IPv4 address instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  if (ep.address().is_v6() && ep.address().is_unspecified()) {
    // Lets the IPv6 wildcard socket take IPv4 clients too. It has to precede bind, and a refusal
    // is dropped so that listening goes on.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  // Set before bind, so that a restart can take the port while old connections linger in
  // TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return Ok();
}

}  // namespace pelorn::server
