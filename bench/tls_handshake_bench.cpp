// New TLS connections per second into the real service and its CPU time per handshake, beside
// `openssl speed rsa4096` measured in the same run. Every connection is a full handshake (no
// session is ever offered back) signed with the service's 4096-bit RSA key, so one RSA
// signature per handshake bounds what one CPU second can do; the goal is 90% of the sign/s
// figure per CPU second of the service. Clients offer OpenSSL's default groups, as curl or a
// forwarder would, so the group is the one the server picks. Not a test: it prints figures.
// Arguments: [seconds per protocol] (default 5) [client threads] (default 8).
#include <atomic>
#include <cstdlib>
#include <regex>

#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "perf_support.h"

namespace {

using namespace pelorn;
using namespace pelorn::bench;

constexpr double kGoalShare = 0.90;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// op/s of one ECDH derivation on `curve` (e.g. "ecdhp521") for one core; 0 when unreadable.
double opensslEcdhPerSecond(const std::string& curve) {
  const std::string out = Shell("openssl speed -seconds 1 " + curve);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(bits ecdh \(\S+\)\s+\S+\s+([0-9.]+))"))) return 0;
  return std::stod(m[1]);
}

// sign/s of one core, as `openssl speed` prints it; 0 when its output cannot be read.
double opensslSignsPerSecond(std::string* verify) {
  const std::string out = Shell("openssl speed -seconds 3 rsa4096");
  std::smatch m;
  if (!std::regex_search(out, m,
                         std::regex(R"(rsa 4096 bits\s+\S+\s+\S+\s+([0-9.]+)\s+([0-9.]+))"))) {
    std::cout << "openssl speed gave no figure:\n" << out << "\n";
    return 0;
  }
  *verify = m[2];
  return std::stod(m[1]);
}

int connectTcp(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Negotiated {
  std::string cipher;
  std::string group;
};

// One connection: handshake, close_notify, then read until the server closes too, so its side
// of the connection is finished before the next one starts and its CPU time is all counted.
bool handshakeOnce(SSL_CTX* ctx, unsigned short port, Negotiated* seen) {
  const int fd = connectTcp(port);
  if (fd < 0) return false;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  const bool ok = SSL_connect(ssl.get()) == 1;
  if (ok) {
    if (seen != nullptr) {
      seen->cipher = SSL_get_cipher_name(ssl.get());
      EVP_PKEY* tmp = nullptr;
      if (SSL_get_peer_tmp_key(ssl.get(), &tmp) == 1) {
        char name[80] = {0};
        size_t len = 0;
        if (EVP_PKEY_get_group_name(tmp, name, sizeof name, &len) == 1) seen->group = name;
        EVP_PKEY_free(tmp);
      }
    }
    SSL_shutdown(ssl.get());
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ERR_clear_error();
  ssl.reset();
  ::close(fd);
  return ok;
}

// `groups`: the client's offer; nullptr keeps OpenSSL's default list.
void runProtocol(const char* label, int version, const char* groups, unsigned short port,
                 pid_t service, int seconds, int threads, double signs_per_second) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (groups != nullptr) SSL_CTX_set1_groups_list(ctx.get(), groups);
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // No session is kept, so none can be offered for resumption.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);

  Negotiated seen;
  if (!handshakeOnce(ctx.get(), port, &seen)) {
    std::cout << label << ": handshake failed\n";
    return;
  }

  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const double cpu_before = CpuSeconds(service);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (handshakeOnce(ctx.get(), port, nullptr)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds(service) - cpu_before;

  const long n = done.load();
  const double per_cpu_second = cpu > 0 ? static_cast<double>(n) / cpu : 0;
  const double share = signs_per_second > 0 ? per_cpu_second / signs_per_second : 0;
  std::printf(
      "%-8s %-28s %-10s %7.1f handshakes/s  %6.2f ms CPU/handshake  %7.1f per CPU second"
      "  = %5.1f%% of sign/s (goal >= %.0f%%: %s)%s\n",
      label, seen.cipher.c_str(), seen.group.empty() ? "-" : seen.group.c_str(),
      static_cast<double>(n) / elapsed, n > 0 ? cpu * 1000.0 / static_cast<double>(n) : 0.0,
      per_cpu_second, share * 100.0, kGoalShare * 100.0, share >= kGoalShare ? "met" : "MISSED",
      failed.load() > 0 ? (" [" + std::to_string(failed.load()) + " failed]").c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  // Figures show as they come, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  ::signal(SIGPIPE, SIG_IGN);

  ServiceDir dir("tls_handshake_bench");
  if (!dir.Prepare()) return 1;
  std::cout << "tls_handshake_bench: full handshakes (no resumption) with the 4096-bit RSA key, "
            << threads << " client threads, " << seconds << " s per protocol, on " << Machine()
            << "\n";

  std::string verify;
  const double signs = opensslSignsPerSecond(&verify);
  std::printf(
      "openssl speed -seconds 3 rsa4096: %.1f sign/s, %s verify/s (one core; one "
      "signature per full handshake is the limit)\n",
      signs, verify.c_str());

  // The profile prefers P-521, so a server handshake also pays an ephemeral key and one
  // derivation on it; this is the bound with those two beside the signature.
  const double p521 = opensslEcdhPerSecond("ecdhp521");
  if (signs > 0 && p521 > 0) {
    std::printf(
        "openssl speed ecdhp521: %.1f op/s; one signature plus two P-521 operations "
        "bound a P-521 handshake at %.1f per CPU second (%.1f%% of sign/s)\n",
        p521, 1.0 / (1.0 / signs + 2.0 / p521), 100.0 / (1.0 + 2.0 * signs / p521));
  }

  const unsigned short port = testing::FreePort();
  auto service = dir.Start(port, true, 60s, "error");
  if (!service) return 1;
  runProtocol("TLSv1.3", TLS1_3_VERSION, nullptr, port, service->pid(), seconds, threads, signs);
  runProtocol("TLSv1.2", TLS1_2_VERSION, nullptr, port, service->pid(), seconds, threads, signs);
  std::cout << "the same with a client that offers only P-256 (the cheapest group allowed):\n";
  runProtocol("TLSv1.3", TLS1_3_VERSION, "P-256", port, service->pid(), seconds, threads, signs);
  runProtocol("TLSv1.2", TLS1_2_VERSION, "P-256", port, service->pid(), seconds, threads, signs);
  ServiceDir::Stop(*service);

  // What OpenSSL's own server spends on the same handshakes: the part of the gap to sign/s that
  // is the library's (key exchange, hashing, record layer, allocation) and not the service's.
  const unsigned short ref_port = testing::FreePort();
  testing::ProcessOptions ref;
  ref.exe = "/usr/bin/openssl";
  ref.cwd = dir.Path();
  const std::string accept = "127.0.0.1:" + std::to_string(ref_port);
  ref.args = {"s_server", "-quiet",      "-www",    "-accept",          accept, "-cert", "cert.pem",
              "-key",     "privkey.pem", "-groups", "P-521:P-384:P-256"};
  testing::Process s_server(ref);
  bool up = CanConnect(ref_port);
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(50ms);
    up = CanConnect(ref_port);
  }
  if (!up) {
    std::cout << "openssl s_server did not start:\n" << s_server.Stderr() << "\n";
    return 0;
  }
  std::cout << "openssl s_server with the same key and groups (one thread), the same clients:\n";
  runProtocol("TLSv1.3", TLS1_3_VERSION, nullptr, ref_port, s_server.pid(), seconds, threads,
              signs);
  runProtocol("TLSv1.3", TLS1_3_VERSION, "P-256", ref_port, s_server.pid(), seconds, threads,
              signs);
  s_server.Signal(SIGTERM);
  (void)s_server.Wait(10s);
  return 0;
}
