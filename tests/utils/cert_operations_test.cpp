/*
 * Runs GenerateCerts in a temporary directory and takes apart what it wrote: the PEM text, the key
 * pair, the certificate's fields and extensions, the signature and the file modes. Small helpers
 * work out the expected host name, IPv4 addresses and umask from the system itself, so the result
 * is compared with the machine the test runs on. The CHandle aliases free the OpenSSL objects the
 * test owns; pointers from the get0 getters belong to the certificate and end with it. A second
 * test follows the path on which the process exits after only the certificate is written.
 */
#include "utils/cert_operations.h"

#include <array>
#include <climits>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/c_handle.h"
#include "support/test_support.h"

namespace pelorn::utils {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

using X509Cert = CHandle<X509, X509_free>;
using EvpPkey = CHandle<EVP_PKEY, EVP_PKEY_free>;
using Bio = CHandle<BIO, BIO_free_all>;
using Bignum = CHandle<BIGNUM, BN_free>;
using GeneralNames = CHandle<GENERAL_NAMES, GENERAL_NAMES_free>;

// The umask can be read through this call only by replacing it, so it is zeroed for a moment and
// put back. Call this while no other thread creates files, or they would get the wider mode.
mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

std::string hostName() {
  // Zero-filled and one byte longer than the length passed on, so the name ends in a zero byte
  // even if it is cut short.
  std::array<char, HOST_NAME_MAX + 1> buf{};
  ::gethostname(buf.data(), buf.size() - 1);
  return buf.data();
}

// What the operating system lists: every IPv4 address outside 127/8.
std::set<std::string> nonLoopbackIpv4() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  // A failed listing yields an empty set instead of a test failure at this point.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may have no address at all, and the family has to be known before the cast
    // below.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    if (b[0] == 127) continue;
    out.insert(std::string(reinterpret_cast<const char*>(b), 4));
  }
  ::freeifaddrs(list);
  return out;
}

X509Cert readCert(const std::string& pem) {
  // The memory BIO reads the string's own bytes without copying them, so `pem` must outlive it.
  // Text that can't be parsed gives an empty handle, which callers have to test.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Handing over a passphrase argument also keeps OpenSSL from asking for one on the terminal, which
// would stall an unattended run.
EvpPkey readKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // An empty password: an encrypted key would fail here.
  return EvpPkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
}

// One PEM block of `label`, base64 in 64-character lines, no headers.
void expectSinglePemBlock(const std::string& pem, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  std::istringstream in(pem);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // A begin line, at least one body line and an end line; this also guards front() and back()
  // below. A fatal failure returns from this helper only, and the calling test goes on.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), begin);
  EXPECT_EQ(lines.back(), end);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    // Base64 has no colon, so one in the body marks a header line.
    EXPECT_EQ(lines[i].find(':'), std::string::npos) << "a PEM header: " << lines[i];
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << i;
    }
    EXPECT_LE(lines[i].size(), 64u);
  }
}

// False means either not critical or not present, so a caller expecting false needs another check
// that the extension exists. The search start of -1 includes the first extension.
bool extensionCritical(X509* cert, int nid) {
  const int at = X509_get_ext_by_NID(cert, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

using testing::CwdGuard;

TEST(GenerateCerts, WritesTheCertificateTable) {
  testing::TempDir dir;
  const std::string cert_path = dir.File("certs/new/cert.pem");  // certs/ does not exist
  const std::string key_path = dir.File("privkey.pem");
  // Two clock readings enclose the call, so the start of validity can be checked without knowing
  // its exact second.
  const std::time_t before = std::time(nullptr);

  ::testing::internal::CaptureStderr();
  GenerateCerts(cert_path, key_path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::time_t after = std::time(nullptr);

  const std::string cert_dir = dir.File("certs/new");
  EXPECT_THAT(
      err,
      AllOf(HasSubstr(" GenerateCerts relative path for file creation is '" + cert_dir + "'\n"),
            HasSubstr(" Certificate path does not exist, creating " + cert_dir +
                      " before generating certificate\n"),
            HasSubstr(" wrote " + cert_path + "\n"), HasSubstr(" wrote " + key_path + "\n")));

  const std::string cert_pem = testing::ReadFile(cert_path);
  const std::string key_pem = testing::ReadFile(key_path);
  expectSinglePemBlock(cert_pem, "CERTIFICATE");
  expectSinglePemBlock(key_pem, "PRIVATE KEY");

  X509Cert cert = readCert(cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  // Key: RSA 4096, e = 65537, and the private key file holds its other half.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 4096);
  // Must start as null: OpenSSL then allocates the number, and the handle below takes over freeing
  // it.
  BIGNUM* e_raw = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e_raw), 1);
  Bignum e(e_raw);
  EXPECT_EQ(BN_get_word(e.get()), 65537u);
  EvpPkey key = readKey(key_pem);
  ASSERT_TRUE(key);
  // Compares the public halves. Mismatch and error have results other than 1, so the exact value
  // is tested.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pub), 1);

  // Serial: non-negative, below 2^128.
  Bignum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  ASSERT_TRUE(serial);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 128);

  // Subject O=TARVIK alone, issuer the same.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_organizationName);
  const ASN1_STRING* org = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(org)),
                        ASN1_STRING_length(org)),
            "TARVIK");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  // Validity: from now for exactly 365 days.
  int days = 0, secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  // The difference comes split into days and left-over seconds; 365 days and one second would pass
  // the first check alone.
  EXPECT_EQ(days, 365);
  EXPECT_EQ(secs, 0);
  // X509_cmp_time gives -1 for earlier or equal, 1 for later and 0 for an error, so a certificate
  // made in the same second as `after` passes.
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &after), -1);
  // Equal times count as earlier, hence the step back by one second: if both the start and
  // `before` are 100, comparing with 99 gives the wanted 1.
  std::time_t before_minus = before - 1;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &before_minus), 1);

  // Extensions: exactly these five.
  EXPECT_EQ(X509_get_ext_count(cert.get()), 5);
  EXPECT_TRUE(extensionCritical(cert.get(), NID_key_usage));
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  // An absent extension would pass this line too; the usage check that follows proves it is there.
  EXPECT_FALSE(extensionCritical(cert.get(), NID_ext_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_TRUE(extensionCritical(cert.get(), NID_basic_constraints));
  EXPECT_TRUE(X509_get_extension_flags(cert.get()) & EXFLAG_CA);
  // Here -1 means that no path length limit is set.
  EXPECT_EQ(X509_get_pathlen(cert.get()), -1);
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_authority_key_identifier, -1), -1);

  // Subject key id: SHA-1 of the public key's bit string.
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(cert.get());
  ASSERT_NE(skid, nullptr);
  // The digest covers only the contents of the bit string, without its tag, length or count of
  // unused bits.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
  unsigned char sha1[SHA_DIGEST_LENGTH];
  unsigned int sha1_len = 0;
  ASSERT_EQ(EVP_Digest(ASN1_STRING_get0_data(bits), ASN1_STRING_length(bits), sha1, &sha1_len,
                       EVP_sha1(), nullptr),
            1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(skid)),
                        ASN1_STRING_length(skid)),
            std::string(reinterpret_cast<const char*>(sha1), sha1_len));

  // Alternative names: the host name, then the host's non-loopback IPv4 addresses.
  GeneralNames names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  // Null stands for a missing, repeated or undecodable extension alike. Otherwise the result is a
  // decoded copy that the handle must free.
  ASSERT_TRUE(names);
  // A vector for the DNS names, so that a second or repeated name fails; the addresses may come in
  // any order.
  std::vector<std::string> dns;
  std::set<std::string> ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       ASN1_STRING_length(n->d.dNSName));
    } else if (n->type == GEN_IPADD) {
      EXPECT_EQ(ASN1_STRING_length(n->d.iPAddress), 4) << "IPv4 only, in 4 bytes";
      ips.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.iPAddress)),
                  ASN1_STRING_length(n->d.iPAddress));
    } else {
      ADD_FAILURE() << "unexpected name type " << n->type;
    }
  }
  EXPECT_EQ(dns, std::vector<std::string>{hostName()});
  EXPECT_EQ(ips, nonLoopbackIpv4());

  // Signature: SHA-256 with RSA, by its own key.
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  // Checks the signature alone, not dates or trust. Using the certificate's own public key shows
  // that it is self-signed.
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);

  // Creation modes are reduced by the umask, so the expectation follows the environment: 022 gives
  // 0644 for the certificate and 0600 for the key.
  const mode_t mask = currentUmask();
  struct stat st;
  ASSERT_EQ(::stat(cert_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);
}

// The call runs in a child process, as it ends by exiting. Files the child wrote stay on disk,
// which lets the parent inspect them afterwards; the changed working directory gives the relative
// paths their meaning.
TEST(GenerateCertsDeathTest, MissingKeyDirectoryEndsAfterTheCertificate) {
  testing::TempDir dir;
  CwdGuard cwd(dir.path());
  EXPECT_EXIT(
      GenerateCerts("./cert.pem", "nodir/privkey.pem"), ::testing::ExitedWithCode(1),
      AllOf(HasSubstr(" GenerateCerts relative path for file creation is '.'\n"),
            Not(HasSubstr("Certificate path does not exist")), HasSubstr(" wrote ./cert.pem\n"),
            HasSubstr(" Failed to open nodir/privkey.pem for writing: open "
                      "nodir/privkey.pem: no such file or directory\n")));
  // The certificate stays written; the key's directory is never created.
  EXPECT_TRUE(readCert(testing::ReadFile(dir.path() / "cert.pem")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nodir"));
}

}  // namespace
}  // namespace pelorn::utils
