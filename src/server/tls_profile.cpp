#include "server/tls_profile.h"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/posix_io.h"
#include "utils/openssl.h"

namespace pelorn::server {

const Error kBadCertificate{"bad certificate"};
const Error kBadKey{"bad private key"};

namespace {

using utils::Bio;
using utils::OpensslError;
using utils::X509Cert;

constexpr const char* kGroups = "P-521:P-384:P-256";
constexpr const char* kTls12Suites =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA";
constexpr std::string_view kHttp11 = "http/1.1";

// HTTP/2 is never offered: a client listing "http/1.1" gets it, any other client gets no ALPN.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == kHttp11) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Never prompts on the terminal for a pass phrase: encrypted keys are refused.
int noPassphrase(char*, int, int, void*) { return -1; }

// A file that opens but cannot be read (a directory) counts as empty, so its error is the PEM
// parser's "no PEM data" rather than a read error.
Result<std::string> readWholeFile(const std::string& path) {
  auto data = ReadFile(path);
  if (data) return std::move(*data);
  if (data.error().op != "open") return std::string();
  return Error("open " + path + ": " + std::strerror(data.error().err));
}

bool hasPemBlock(std::string_view pem, std::string_view label) {
  return pem.find("-----BEGIN " + std::string(label) + "-----") != std::string_view::npos;
}

bool hasPrivateKeyBlock(std::string_view pem) {
  for (std::size_t at = pem.find("-----BEGIN "); at != std::string_view::npos;
       at = pem.find("-----BEGIN ", at + 1)) {
    const auto end = pem.find("-----", at + 11);
    if (end != std::string_view::npos && pem.substr(at, end - at).ends_with("PRIVATE KEY")) {
      return true;
    }
  }
  return false;
}

}  // namespace

Status applyTlsProfile(boost::asio::ssl::context& ctx) {
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                             SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) {
    return Error(OpensslError("tls: minimum version"));
  }
  if (SSL_CTX_set1_groups_list(c, kGroups) != 1) return Error(OpensslError("tls: groups"));
  if (SSL_CTX_set_cipher_list(c, kTls12Suites) != 1) {
    return Error(OpensslError("tls: cipher suites"));
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // The chain sent is the one in the certificate file. Left on, OpenSSL would try to complete
  // it from a certificate store (which the server never loads) on every handshake.
  SSL_CTX_set_mode(c, SSL_MODE_NO_AUTO_CHAIN);
  // An idle connection holds no record buffers (about 34 KiB each otherwise): thousands of
  // kept-alive clients would keep them all.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(c, &selectAlpn, nullptr);
  return Ok();
}

Status loadKeyPair(boost::asio::ssl::context& ctx, const std::string& cert_file,
                   const std::string& key_file) {
  const auto certFault = [](std::string text) {
    return Error::WithCause(std::move(text), kBadCertificate);
  };
  const auto keyFault = [](std::string text) { return Error::WithCause(std::move(text), kBadKey); };
  auto cert_pem = readWholeFile(cert_file);
  if (!cert_pem) return certFault(cert_pem.error().Text());
  auto key_pem = readWholeFile(key_file);
  if (!key_pem) return keyFault(key_pem.error().Text());

  if (!hasPemBlock(*cert_pem, "CERTIFICATE")) {
    if (hasPrivateKeyBlock(*cert_pem)) {
      return certFault(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return certFault("tls: failed to find any PEM data in certificate input");
  }
  if (!hasPrivateKeyBlock(*key_pem)) {
    if (hasPemBlock(*key_pem, "CERTIFICATE")) {
      return keyFault("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return keyFault("tls: failed to find any PEM data in key input");
  }

  ERR_clear_error();
  Bio cert_bio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  if (!cert_bio) return Error(OpensslError("tls: out of memory"));
  X509Cert leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, &noPassphrase, nullptr));
  if (!leaf) return certFault(OpensslError("tls: failed to parse certificate"));
  std::vector<X509Cert> chain;
  for (;;) {
    X509Cert next(PEM_read_bio_X509(cert_bio.get(), nullptr, &noPassphrase, nullptr));
    if (!next) break;
    chain.push_back(std::move(next));
  }
  ERR_clear_error();

  Bio key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  if (!key_bio) return Error(OpensslError("tls: out of memory"));
  utils::EvpPkey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, &noPassphrase, nullptr));
  if (!key) return keyFault(OpensslError("tls: failed to parse private key"));

  SSL_CTX* c = ctx.native_handle();
  if (SSL_CTX_use_certificate(c, leaf.get()) != 1) {
    return certFault(OpensslError("tls: failed to use certificate"));
  }
  SSL_CTX_clear_chain_certs(c);
  for (auto& extra : chain) {
    if (SSL_CTX_add1_chain_cert(c, extra.get()) != 1) {
      return certFault(OpensslError("tls: failed to use certificate chain"));
    }
  }
  if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return Ok();
}

}  // namespace pelorn::server
