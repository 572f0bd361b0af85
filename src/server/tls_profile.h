// The one TLS profile the service offers, and the loading of its certificate chain and key.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/result.h"

namespace pelorn::server {

// TLS 1.2 minimum; groups P-521, P-384, P-256 in that order and no other; the four TLS 1.2
// suites in the server's order; the standard TLS 1.3 suites; ALPN "http/1.1" only; no client
// certificates.
Status applyTlsProfile(boost::asio::ssl::context& ctx);

// In the cause chain of the loading errors that one file is to blame for; an error caused by
// neither (a key that does not match the certificate) may be either file's.
extern const Error kBadCertificate;
extern const Error kBadKey;

// Loads the PEM chain of `cert_file` and the PEM key of `key_file` into `ctx`. Each error names
// the step that failed and OpenSSL's reason, so an operator can tell a wrong path from a wrong
// file.
Status loadKeyPair(boost::asio::ssl::context& ctx, const std::string& cert_file,
                   const std::string& key_file);

}  // namespace pelorn::server
