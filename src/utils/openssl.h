// The OpenSSL handles and the error text shared by the certificate writer and the TLS loader.
#pragma once

#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/c_handle.h"

namespace pelorn::utils {

using Bio = CHandle<BIO, BIO_free_all>;
using X509Cert = CHandle<X509, X509_free>;
using EvpPkey = CHandle<EVP_PKEY, EVP_PKEY_free>;

// "<context>: <reason>", the reason being the newest error queued on this thread in OpenSSL's
// words: the outermost call's, which names what was being done. With nothing queued,
// "<context>: <if_none>", or `context` alone when `if_none` is empty. The queue is emptied, so
// the next failure is not told with this one's reason.
std::string OpensslError(std::string_view context, std::string_view if_none = {});

}  // namespace pelorn::utils
