/*
 * Checks how OpensslError turns OpenSSL's per-thread error queue into one message: the context,
 * then the newest reason, or the fallback text if the queue is empty. The call also empties the
 * queue, on which the later checks rely.
 */
#include "utils/openssl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace pelorn::utils {
namespace {

TEST(OpensslError, ContextAndTheNewestReason) {
  // An error left by an earlier test would otherwise show up in place of the bare context.
  ERR_clear_error();
  EXPECT_EQ(OpensslError("tls: groups"), "tls: groups");
  EXPECT_EQ(OpensslError("Failed", "unknown OpenSSL error"), "Failed: unknown OpenSSL error");

  // The outermost failure is told, and nothing is left for the next caller.
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  // Raised last, so this is the reason to report; the older one must vanish with it.
  ERR_raise(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
  const std::string text = OpensslError("tls: failed to use certificate", "unknown");
  EXPECT_TRUE(text.starts_with("tls: failed to use certificate: error:")) << text;
  EXPECT_NE(text.find("key values mismatch"), std::string::npos) << text;
  EXPECT_EQ(text.find("no start line"), std::string::npos) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);

  // A real failure, read through the shared handles.
  const std::string junk = "not a certificate";
  const Bio bio(BIO_new_mem_buf(junk.data(), static_cast<int>(junk.size())));
  ASSERT_TRUE(bio);
  const X509Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_FALSE(cert);
  const std::string parsed = OpensslError("tls: failed to parse certificate");
  EXPECT_NE(parsed.find("no start line"), std::string::npos) << parsed;
}

}  // namespace
}  // namespace pelorn::utils
