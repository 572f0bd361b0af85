// The TLS profile as real clients see it: openssl s_client for the handshake details, curl for
// requests, raw sockets for plain HTTP on the TLS port.
#include "server/server.h"

#include <string>

#include <gtest/gtest.h>

#include "server/server_harness.h"

namespace pelorn::server {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::RunningServer;
using testing::ServerOptions;
using testing::Shell;

void hello(http::ResponseWriter& w, const http::Request& r) {
  // The method in the body lets a client check that its request was understood; a GET yields
  // "hello over GET" and a newline.
  w.Write("hello over " + std::string(r.Method()) + "\n");
}

// All tests of the suite share one running server, as starting one per handshake test would gain
// nothing. They must therefore leave it running, and its log keeps growing from test to test.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RunningServer({.tls = true, .handler = hello}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // One handshake with s_client; its output, and whether it succeeded.
  static std::string handshake(const std::string& args, bool* ok) {
    // s_client gets one line and then the end of its input, so it quits after the handshake, and
    // `timeout` ends a run that hangs. The exit status alone does not decide: the report must also
    // name a new session and must not show an empty cipher.
    int status = 0;
    // The client's own security level is lowered so that only the server's choices decide.
    const std::string out = Shell(
        "echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server_->port()) +
            " -servername localhost " + args,
        &status);
    *ok = status == 0 && out.find("Cipher is (NONE)") == std::string::npos &&
          out.find("New, ") != std::string::npos;
    return out;
  }

  // One s_client run per case: whether the handshake succeeds and, when it does, a text that
  // its report shows.
  struct HandshakeCase {
    std::string args;
    bool ok;
    // Looked at only when `ok` is true; refused cases leave it empty.
    std::string want;
  };
  // Taking the array by reference keeps its length, so a table can grow without a count to update.
  template <std::size_t N>
  static void expectHandshakes(const HandshakeCase (&cases)[N]) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args);
      bool ok = false;
      const std::string out = handshake(c.args, &ok);
      // The expectations do not stop the loop, so one run reports every case that fails, each with
      // its arguments and the full s_client output.
      EXPECT_EQ(ok, c.ok) << out;
      if (c.ok) {
        EXPECT_NE(out.find(c.want), std::string::npos) << out;
      }
    }
  }

  // Static because it is set up before the first test object exists.
  static RunningServer* server_;
};

RunningServer* Tls::server_ = nullptr;

TEST_F(Tls, StartLogsAddressAndKeyPair) {
  ASSERT_NE(server_->port(), 0);
  const auto lines = server_->log().WithMsg("starting TLS server");
  ASSERT_EQ(lines.size(), 1u);
  // A single search for all three attributes also fixes their order. The logged address is the
  // configured one, still with port 0, and not the port the system picked.
  EXPECT_NE(lines[0].find(" port=127.0.0.1:0 cert=" + testing::TestCerts().cert +
                          " key=" + testing::TestCerts().key),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(server_->log().WithMsg("failed to start server").empty());
}

TEST_F(Tls, ProtocolVersionsAndSuites) {
  // Most TLS 1.2 rows offer a single suite, so the outcome shows whether the server accepts that
  // suite. `-cipher` governs TLS 1.2 and below and `-ciphersuites` TLS 1.3, which is why AES-128
  // and ChaCha20 can be refused in one version and accepted in the other.
  const HandshakeCase cases[] = {
      {"-tls1 -cipher DEFAULT:@SECLEVEL=0", false, ""},
      {"-tls1_1 -cipher DEFAULT:@SECLEVEL=0", false, ""},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384:@SECLEVEL=0", true,
       "Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA:@SECLEVEL=0", true, "Cipher is ECDHE-RSA-AES256-SHA"},
      {"-tls1_2 -cipher AES256-GCM-SHA384:@SECLEVEL=0", true, "Cipher is AES256-GCM-SHA384"},
      {"-tls1_2 -cipher AES256-SHA:@SECLEVEL=0", true, "Cipher is AES256-SHA"},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", false, ""},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:@SECLEVEL=0", false, ""},
      {"-tls1_2 -cipher AES128-SHA:@SECLEVEL=0", false, ""},
      // The server's order wins over the client's.
      {"-tls1_2 -cipher AES256-SHA:AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:@SECLEVEL=0", true,
       "Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
      {"-tls1_3", true, "Cipher is TLS_AES_256_GCM_SHA384"},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", true,
       "Cipher is TLS_CHACHA20_POLY1305_SHA256"},
      {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", true, "Cipher is TLS_AES_128_GCM_SHA256"},
  };
  expectHandshakes(cases);
}

TEST_F(Tls, OnlyTheNistGroupsInTheServersOrder) {
  // A client that offers only X25519 or X448 shares no group with the server and fails. The TLS
  // 1.2 refusal row pins an ECDHE suite, because a plain RSA key exchange needs no group and could
  // succeed. Where P-521 is offered last it still wins, and s_client reports it as secp521r1;
  // P-256 appears as prime256v1.
  const HandshakeCase cases[] = {
      {"-tls1_3 -groups X25519", false, ""},
      {"-tls1_3 -groups X25519:X448", false, ""},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384 -groups X25519", false, ""},
      {"-tls1_3 -groups X25519:P-256:P-384:P-521", true, "Server Temp Key: ECDH, secp521r1"},
      {"-tls1_2 -groups P-256:P-384:P-521", true, "Server Temp Key: ECDH, secp521r1"},
      {"-tls1_3 -groups P-256", true, "Server Temp Key: ECDH, prime256v1"},
      {"-tls1_3 -groups P-384", true, "Server Temp Key: ECDH, secp384r1"},
  };
  expectHandshakes(cases);
}

TEST_F(Tls, AlpnNeverSelectsHttp2) {
  // There is no field for the outcome because every handshake must succeed: a client that offers
  // only h2 is not refused, it just gets no protocol selected.
  const struct {
    std::string args;
    std::string want;
  } cases[] = {
      {"-alpn h2,http/1.1", "ALPN protocol: http/1.1"},
      {"-alpn http/1.1", "ALPN protocol: http/1.1"},
      {"-alpn h2", "No ALPN negotiated"},
      {"", "No ALPN negotiated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    bool ok = false;
    const std::string out = handshake(c.args, &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}

TEST_F(Tls, NoClientCertificateIsAskedFor) {
  bool ok = false;
  const std::string out = handshake("", &ok);
  EXPECT_TRUE(ok);
  // s_client prints this line when the server has sent no list of authorities for client
  // certificates.
  EXPECT_NE(out.find("No client certificate CA names sent"), std::string::npos) << out;
}

TEST_F(Tls, CurlGetsAnswersOverHttp11AndHttp10) {
  // With --http2 curl also offers http/1.1 in the handshake, so it falls back to that and the
  // request still succeeds.
  for (const std::string flag : {"--http1.1", "--http1.0", "--http2"}) {
    SCOPED_TRACE(flag);
    int status = 0;
    // -k skips the check of the test certificate, and -i puts the response headers into the
    // output, where the status line can be compared.
    const std::string out = Shell("curl -sS -k -i --max-time 10 " + flag +
                                      " https://127.0.0.1:" + std::to_string(server_->port()) + "/",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(
        out.starts_with(flag == "--http1.0" ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n"))
        << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nhello over GET\n")) << out;
  }
}

TEST_F(Tls, PlainHttpOnTheTlsPortIsTurnedAway) {
  // A path is added only where the entry does not already end in one: "GET /" stays as it is,
  // while "OPTIONS" becomes "OPTIONS /".
  for (const std::string method : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIONS"}) {
    SCOPED_TRACE(method);
    RawConn c(server_->port());
    ASSERT_TRUE(
        c.Send(method + (method.ends_with("/") ? "" : " /") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    const std::string got = c.ReadAll(10s, &closed);
    EXPECT_TRUE(closed);
    // The whole stream is compared, so no TLS alert may come before the plain-text answer and no
    // header may be added to it.
    EXPECT_EQ(got,
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  }
  // Anything else that is not a handshake is just dropped.
  RawConn c(server_->port());
  // A TLS handshake record starts with the byte 0x16, and none of these request methods starts
  // with 0x01. Six bytes are enough to fill the five-byte record header.
  c.Send("\x01\x02\x03\x04\x05\x06");
  bool closed = false;
  EXPECT_EQ(c.ReadAll(10s, &closed), "");
  EXPECT_TRUE(closed);
}

TEST(TlsStart, KeyPairFailuresWarnAfterTheStartLine) {
  pelorn::testing::TempDir dir;
  pelorn::testing::WriteFile(dir.File("garbage.pem"), "not a certificate\n");
  const std::string other_key = dir.File("other.pem");
  // A well-formed key that belongs to no certificate here, so the last case gets past the parsing
  // and fails only when the two are compared.
  ASSERT_EQ(system(("openssl genrsa -out " + other_key + " 2048 2>/dev/null").c_str()), 0);
  const auto& certs = testing::TestCerts();
  const struct {
    std::string cert;
    std::string key;
    std::string error;
  } cases[] = {
      {dir.File("missing.pem"), certs.key,
       "error=\"open " + dir.File("missing.pem") + ": No such file or directory\""},
      {dir.File("garbage.pem"), certs.key,
       "error=\"tls: failed to find any PEM data in certificate input\""},
      {certs.cert, dir.File("garbage.pem"),
       "error=\"tls: failed to find any PEM data in key input\""},
      {certs.key, certs.key,
       "error=\"tls: failed to find certificate PEM data in certificate input, but did find a "
       "private key; PEM inputs may have been switched\""},
      {certs.cert, certs.cert,
       "error=\"tls: found a certificate rather than a key in the PEM for the private key\""},
      {certs.cert, other_key, "error=\"tls: private key does not match public key\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    RunningServer s({.tls = true, .handler = hello, .cert = c.cert, .key = c.key});
    // Port 0 is how the harness shows that the server never came to listen.
    EXPECT_EQ(s.port(), 0);
    const auto lines = s.log().Lines();
    // Exactly two lines: the start line is written before the key pair is loaded, and the failure
    // is reported once. It is an ASSERT because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("msg=\"starting TLS server\""), std::string::npos);
    EXPECT_NE(lines[1].find("level=WARN"), std::string::npos);
    // The error text is joined to the message, so it must be the first attribute after it.
    EXPECT_NE(lines[1].find("msg=\"failed to start server\" " + c.error), std::string::npos)
        << lines[1];
  }
}

TEST(TlsStart, KeyPairIsReadWhenServingStarts) {
  pelorn::testing::TempDir dir;
  const auto& certs = testing::TestCerts();
  testing::LogCapture log;
  testing::FakeScheduler cron;
  // Built directly and not through RunningServer, because the test needs a gap between
  // construction and start in which to write the files. `log` and `cron` come first so that they
  // outlive the server.
  Server s(log.Logger(), cron.Stop(), [] {}, "127.0.0.1:0",
           {.handler = hello,
            .tls_cert_filename = dir.File("cert.pem"),
            .tls_key_filename = dir.File("key.pem")});
  // The files appear only after the server was built.
  pelorn::testing::WriteFile(dir.File("cert.pem"), pelorn::testing::ReadFile(certs.cert));
  pelorn::testing::WriteFile(dir.File("key.pem"), pelorn::testing::ReadFile(certs.key));
  s.Start();
  // A nonzero port shows that the key pair was found; had the paths been read at construction, the
  // start would have failed.
  ASSERT_NE(s.WaitListening(), 0);
  int status = 0;
  const std::string out = Shell(
      "curl -sS -k --max-time 10 https://127.0.0.1:" + std::to_string(s.WaitListening()) + "/",
      &status);
  EXPECT_EQ(out, "hello over GET\n");
  s.Shutdown();
}

TEST(TlsStart, SendsTheCertificateFileChainAsItIs) {
  pelorn::testing::TempDir dir;
  const std::string d = std::string(dir.path()) + "/";
  // A CA and a leaf it signed; the CA is in no store the server could search.
  const std::string make =
      "cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=test-ca 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout "
      "leaf.key -out leaf.csr -subj /CN=localhost 2>/dev/null && openssl x509 -req -in leaf.csr "
      "-CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out leaf.pem 2>/dev/null && cat "
      "leaf.pem ca.pem > chain.pem";
  // The steps are joined with &&, so a failure in any of them makes the whole command fail here
  // and not as a puzzling certificate count later.
  ASSERT_EQ(system(make.c_str()), 0);
  // Both files are served with the same leaf key. leaf.pem must yield one certificate, as the
  // server may not add the CA by itself, and chain.pem must yield two.
  for (const auto& [file, want] : {std::pair{"leaf.pem", 1u}, std::pair{"chain.pem", 2u}}) {
    SCOPED_TRACE(file);
    RunningServer s({.tls = true, .handler = hello, .cert = d + file, .key = d + "leaf.key"});
    ASSERT_NE(s.port(), 0);
    const std::string out = Shell(
        "echo | timeout 20 openssl s_client -showcerts -connect "
        "127.0.0.1:" +
        std::to_string(s.port()) + " 2>/dev/null");
    // With -showcerts the client prints each certificate it received as a PEM block, so counting
    // the opening markers counts what was sent. Searching on from `at + 1` steps past the marker
    // just found.
    unsigned sent = 0;
    for (auto at = out.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = out.find("BEGIN CERTIFICATE", at + 1)) {
      ++sent;
    }
    EXPECT_EQ(sent, want) << out;
  }
}

}  // namespace
}  // namespace pelorn::server
