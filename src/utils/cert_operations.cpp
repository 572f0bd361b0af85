/*
 * Builds an RSA key and a self-signed certificate in memory and stores both as PEM files.
 * GenerateCerts drives it: host name, directory, key, then createCertificate, which fills in the
 * fields and extensions and signs last. The certificate file is finished before the key file is
 * opened. The helpers have no error results: what cannot be done without ends the process through
 * fatal, or through exit in hostname, while a failed interface listing or directory creation lets
 * the work go on.
 */
#include "utils/cert_operations.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/c_handle.h"
#include "base/posix_io.h"
#include "log/logger.h"
#include "utils/openssl.h"
#include "utils/path.h"
#include "utils/sys_error.h"

namespace pelorn::utils {
namespace {

using X509Name = CHandle<X509_NAME, X509_NAME_free>;
using X509Ext = CHandle<X509_EXTENSION, X509_EXTENSION_free>;
using Bignum = CHandle<BIGNUM, BN_free>;
using Asn1Integer = CHandle<ASN1_INTEGER, ASN1_INTEGER_free>;
using GeneralNames = CHandle<GENERAL_NAMES, GENERAL_NAMES_free>;
using IfAddrs = CHandle<ifaddrs, freeifaddrs>;

constexpr int kRsaBits = 4096;
constexpr int kSerialBytes = 16;  // serialNumberLimit = 2^128
constexpr long kValidForSeconds = 365L * 24 * 60 * 60;

// Said of a failure that left no OpenSSL error behind.
constexpr std::string_view kUnknown = "unknown OpenSSL error";

// Callers use their handles without another check after calling this, so Fatal must end the
// process; returning from a [[noreturn]] function is undefined behaviour.
[[noreturn]] void fatal(std::string text) { log::Plain().Fatal(text); }

std::string hostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size()) != 0) {
    const std::string text = "hostname: " + ErrnoText(errno) + "\n";
    (void)WriteAll(STDERR_FILENO, text);
    std::exit(2);
  }
  // POSIX leaves open whether a truncated name is terminated, so the last byte is forced to NUL
  // before the buffer is read as a string.
  buf.back() = '\0';
  return buf.data();
}

// Every non-loopback IPv4 address (IPv4-mapped IPv6 ones included), interface by interface in
// index order, each interface's addresses in the order the system lists them.
std::vector<std::array<unsigned char, 4>> interfaceAddresses() {
  std::vector<std::array<unsigned char, 4>> out;
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    log::Plain().Print("Error enumerating interfaces: getifaddrs: " + ErrnoText(errno));
    // An empty list is a usable result: the certificate then carries the host name alone.
    return out;
  }
  // Owns the whole list from here on; the entries below copy the address bytes, so nothing points
  // into it after the return.
  const IfAddrs list(raw);
  struct Entry {
    unsigned index;
    std::array<unsigned char, 4> ip;
  };
  std::vector<Entry> entries;
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    // getifaddrs leaves the address null for an interface that has none, so this test must come
    // before sa_family is read.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    std::array<unsigned char, 4> ip{};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::memcpy(ip.data(), &in->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      std::memcpy(ip.data(), in6->sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    if (ip[0] == 127) continue;
    entries.push_back({::if_nametoindex(a->ifa_name), ip});
  }
  // The sort must be stable: addresses of one interface share an index and would otherwise lose
  // the system's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return x.index < y.index; });
  for (const Entry& e : entries) out.push_back(e.ip);
  return out;
}

// Appends one extension, given in OpenSSL's text syntax. The certificate stands as both issuer and
// subject in the context because it is self-signed. "hash" is computed from the subject's public
// key, so the key must be set on the certificate before this is called. X509_add_ext stores a
// copy, and the handle frees the original.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    fatal(OpensslError("Failed to create certificate", kUnknown));
  }
}

void addSubjectAltNames(X509* cert, const std::string& host,
                        const std::vector<std::array<unsigned char, 4>>& ips) {
  GeneralNames names(sk_GENERAL_NAME_new_null());
  const auto push = [&](int type, const unsigned char* data, int len) {
    // The ASN.1 type has to fit the kind of name: an IA5String for DNS, an OCTET STRING of raw
    // address bytes for an IP.
    ASN1_STRING* value = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr || value == nullptr || ASN1_STRING_set(value, data, len) != 1) {
      // Until set0_value joins them, name and value are separate allocations and both are freed
      // here; either may be null, which the free functions accept.
      GENERAL_NAME_free(name);
      ASN1_STRING_free(value);
      fatal(OpensslError("Failed to create certificate", kUnknown));
    }
    // The name owns the value from here, so a failed push frees the name alone; after a successful
    // push the list owns both.
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      fatal(OpensslError("Failed to create certificate", kUnknown));
    }
  };
  if (!host.empty()) {
    push(GEN_DNS, reinterpret_cast<const unsigned char*>(host.data()),
         static_cast<int>(host.size()));
  }
  for (const auto& ip : ips) push(GEN_IPADD, ip.data(), 4);
  // RFC 5280 wants at least one entry in this extension, so with no host name and no address it is
  // left out.
  if (sk_GENERAL_NAME_num(names.get()) == 0) return;
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    fatal(OpensslError("Failed to create certificate", kUnknown));
  }
}

// Reads 16 random bytes as one unsigned big-endian number, so the serial is never negative. With
// the top bit set, DER puts a zero byte in front, giving 17 bytes, still within the 20 that RFC
// 5280 allows.
Asn1Integer randomSerial() {
  unsigned char bytes[kSerialBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    fatal(OpensslError("Failed to generate serial number", kUnknown));
  }
  Bignum bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  // A failed BN_bin2bn passes on as a null serial, so the one check below covers both conversions.
  Asn1Integer serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial) fatal(OpensslError("Failed to generate serial number", kUnknown));
  return serial;
}

X509Cert createCertificate(EVP_PKEY* key, const std::string& host) {
  X509Cert cert(X509_new());
  if (!cert) fatal(OpensslError("Failed to create certificate", kUnknown));
  // Read once so that both validity dates count from the same second and lie exactly 31,536,000
  // seconds apart.
  const std::time_t not_before = std::time(nullptr);
  const Asn1Integer serial = randomSerial();

  X509Name name(X509_NAME_new());
  const auto* org = reinterpret_cast<const unsigned char*>("TARVIK");
  // The chain stops at the first failing call. The same name goes in as subject and issuer, which
  // marks the certificate as self-issued; the setters copy name and serial, so the local handles
  // still free theirs.
  if (!name || X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, org, -1, -1, 0) != 1 ||
      X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_before + kValidForSeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    fatal(OpensslError("Failed to create certificate", kUnknown));
  }

  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // "hash" is RFC 5280 method 1: SHA-1 of the subjectPublicKey bit string.
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  addSubjectAltNames(cert.get(), host, interfaceAddresses());

  // The signature covers every field and extension, so this must stay the last change to the
  // certificate. X509_sign returns the signature's size, and 0 means failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    fatal(OpensslError("Failed to create certificate", kUnknown));
  }
  return cert;
}

// The PEM text made by `encode` into a memory BIO; false when encoding failed.
template <class Encode>
bool pemText(std::string& out, Encode encode) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !encode(bio.get())) return false;
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data pointer leads into the BIO's own buffer, which goes away with the BIO on return,
  // hence the copy.
  out.assign(data, static_cast<std::size_t>(len));
  return true;
}

// O_TRUNC empties an existing file at once, before any new content is ready. The mode counts only
// when the file is created, and the umask narrows it.
int openForWriting(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    fatal("Failed to open " + path + " for writing: " + PathErrorText("open", path, errno));
  }
  return fd;
}

// Takes over the descriptor. WriteAll's result is an errno value, with 0 for success. The close is
// checked too, since some file systems report a failed write only then.
void writeAndClose(int fd, const std::string& pem, const std::string& path) {
  if (const int err = WriteAll(fd, pem); err != 0) {
    fatal("Failed to write data to " + path + ": " + PathErrorText("write", path, err));
  }
  if (::close(fd) != 0) fatal("Error closing " + path + ": " + PathErrorText("close", path, errno));
  log::Plain().Print("wrote " + path);
}

}  // namespace

void GenerateCerts(const std::string& tlsCert, const std::string& tlsKey) {
  const std::string host = hostname();

  const std::string relative_path = DirPath(tlsCert);
  log::Plain().Print("GenerateCerts relative path for file creation is '" + relative_path + "'");
  struct stat st;
  // Only a missing directory is created; any other stat failure is left to show when the
  // certificate file is opened.
  if (::stat(relative_path.c_str(), &st) != 0 && errno == ENOENT) {
    log::Plain().Print("Certificate path does not exist, creating " + relative_path +
                       " before generating certificate");
    // A failure here shows when the certificate file is opened.
    std::error_code ignored;
    std::filesystem::create_directories(relative_path, ignored);
  }

  EvpPkey key(EVP_RSA_gen(kRsaBits));
  if (!key) fatal(OpensslError("Failed to generate private key", kUnknown));

  const X509Cert cert = createCertificate(key.get(), host);

  // Opened only once key and certificate exist, so a failure in making either leaves the old files
  // untouched.
  const int cert_fd = openForWriting(tlsCert, O_RDWR, 0666);
  std::string cert_pem;
  if (!pemText(cert_pem, [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; })) {
    fatal(OpensslError("Failed to write data to " + tlsCert, kUnknown));
  }
  writeAndClose(cert_fd, cert_pem, tlsCert);

  const int key_fd = openForWriting(tlsKey, O_WRONLY, 0600);
  std::string key_pem;
  if (!pemText(key_pem, [&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
               1;
      })) {
    fatal(OpensslError("Unable to marshal private key", kUnknown));
  }
  writeAndClose(key_fd, key_pem, tlsKey);
}

}  // namespace pelorn::utils
