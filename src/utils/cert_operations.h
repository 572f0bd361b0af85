// A self-signed certificate and its key, so the service can serve HTTPS out of the box.
#pragma once

#include <string>

namespace pelorn::utils {

// Writes a fresh RSA 4096 self-signed CA certificate (O=TARVIK, 365 days, SAN with the host name
// and every non-loopback IPv4 address) to `tlsCert` and its unencrypted PKCS #8 key to `tlsKey`,
// both PEM, replacing existing files. Creates the certificate's directory when missing. Every
// message goes to the plain logger; any failure ends the process (status 2 when the host name
// cannot be read, 1 otherwise).
void GenerateCerts(const std::string& tlsCert, const std::string& tlsKey);

}  // namespace pelorn::utils
