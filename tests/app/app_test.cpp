#include "app/app.h"

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/database.h"
#include "db/local.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/raw_db.h"
#include "support/test_support.h"
#include "support/vcsim.h"

// The service as a child process: a scratch directory with the executable in bin/ (linked, so
// that its own directory is the scratch one) and the working directory in work/.
namespace pelorn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kStartTimeout = 60s;
constexpr auto kExitTimeout = 30s;

// Every variable the service reads; the child gets only what a test sets.
const std::set<std::string> kConfigVars = {"LOG_LEVEL",
                                           "LOG_OUTPUT",
                                           "BIND_IP",
                                           "BIND_PORT",
                                           "BIND_DISABLE_TLS",
                                           "TLS_CERT_FILE",
                                           "TLS_KEY_FILE",
                                           "VCENTER_POLLING_SECONDS",
                                           "VCENTER_INSECURE",
                                           "VCENTER_USERNAME",
                                           "VCENTER_PASSWORD",
                                           "VCENTER_ALLOWED_HOSTS",
                                           "VCENTER_CONNECT_TIMEOUT",
                                           "VCENTER_CALL_TIMEOUT",
                                           "VCENTER_SESSION_TIMEOUT",
                                           "VCENTER_CREDENTIALS_FILE",
                                           "VCENTER_CA_FILE",
                                           "VCENTER_SETTLE_SECONDS",
                                           "API_TOKEN",
                                           "MAX_BODY_BYTES",
                                           "RECONCILE_INTERVAL"};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The index of the first line at or after `from` holding `needle`, or -1.
int findLine(const std::vector<std::string>& ls, std::string_view needle, int from = 0) {
  for (int i = std::max(from, 0); i < static_cast<int>(ls.size()); ++i) {
    if (ls[i].find(needle) != std::string::npos) return i;
  }
  return -1;
}

// `needles` appear on lines in this order.
void expectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  const auto ls = lines(text);
  int at = 0;
  for (const auto& n : needles) {
    const int found = findLine(ls, n, at);
    ASSERT_GE(found, 0) << "missing after line " << at << ": " << n << "\n" << text;
    at = found + 1;
  }
}

std::string hostName() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  ::gethostname(buf.data(), buf.size() - 1);
  return buf.data();
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(work_);
    const fs::path built = testing::BinaryDir() / "pelorn";
    std::error_code ec;
    fs::create_hard_link(built, exe_, ec);
    if (ec) fs::copy_file(built, exe_);
    port_ = testing::FreePort();
  }

  // A small throw-away certificate, so that start-up does not spend seconds on RSA 4096.
  void placeCertificate(const fs::path& where) {
    const auto r = testing::RunCommand(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=test", "-days",
         "1", "-keyout", (where / "privkey.pem").string(), "-out", (where / "cert.pem").string()},
        60s, true);
    ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.out;
  }

  // A .env that makes a quiet, fast, loopback-only service.
  std::string baseEnv() const {
    return "BIND_IP=127.0.0.1\nBIND_PORT=" + std::to_string(port_) +
           "\nVCENTER_ALLOWED_HOSTS=vc.invalid\nAPI_TOKEN=tok-secret-4711\n";
  }

  std::unique_ptr<testing::Process> start(std::map<std::string, std::string> env = {}) {
    testing::ProcessOptions o;
    o.exe = exe_;
    o.cwd = work_;
    o.unset = kConfigVars;
    o.env = std::move(env);
    o.stdout_path = dir_.path() / "stdout.txt";
    o.stderr_path = dir_.path() / "stderr.txt";
    return std::make_unique<testing::Process>(o);
  }

  // Waits for the serving loop to listen for SIGINT, sends it, and expects status 0.
  void interruptAndExpectZero(testing::Process& p) {
    ASSERT_TRUE(p.WaitSignalCaught(SIGINT, kStartTimeout)) << "stdout:\n"
                                                           << p.Stdout() << "\nstderr:\n"
                                                           << p.Stderr();
    ASSERT_TRUE(p.Signal(SIGINT));
    const auto st = p.Wait(kExitTimeout);
    ASSERT_TRUE(st.has_value()) << "still running after SIGINT";
    EXPECT_TRUE(st->exited) << "killed by signal " << st->signal;
    EXPECT_EQ(st->code, 0) << "stdout:\n" << p.Stdout() << "\nstderr:\n" << p.Stderr();
  }

  testing::ExitStatus expectExit(testing::Process& p) {
    const auto st = p.Wait(kExitTimeout);
    EXPECT_TRUE(st.has_value()) << "still running";
    return st.value_or(testing::ExitStatus{});
  }

  testing::TempDir dir_;
  const fs::path bin_ = dir_.path() / "bin";
  const fs::path work_ = dir_.path() / "work";
  const fs::path exe_ = bin_ / "pelorn";
  unsigned short port_ = 0;
};

TEST_F(AppTest, TextStartUpInOrderAndSigintEndsWithZero) {
  placeCertificate(work_);
  testing::WriteFile(work_ / ".env", baseEnv() +
                                         "LOG_LEVEL=debug\nVCENTER_POLLING_SECONDS=2m\n"
                                         "VCENTER_PASSWORD=pw-secret-0815\n");
  auto p = start();
  // Serving starts on its own task; an interrupt before it logs would reorder the lines below.
  ASSERT_TRUE(p->WaitForStdout("starting TLS server", kStartTimeout)) << p->Stdout();
  interruptAndExpectZero(*p);

  const std::string out = p->Stdout();
  const std::string err = p->Stderr();
  expectInOrder(out, {
                         "level=DEBUG source=",
                         R"(msg="Setting VM polling cronjob frequency to" frequency=2m0s)",
                         R"(msg="Created event processing cron job" job=)",
                         R"(msg="Created vcenter polling cron job" job=)",
                         "msg=\"starting TLS server\" port=127.0.0.1:" + std::to_string(port_) +
                             " cert=./cert.pem key=./privkey.pem",
                         R"(msg="runing cron shutdown")",
                         R"(msg="runing cancel")",
                         R"(msg="shutting down")",
                         "Shutting database",
                     });
  const std::regex job(R"(job=[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)");
  for (const auto& l : lines(out)) {
    if (l.find("cron job\"") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(l, job)) << l;
    }
    if (l.rfind("time=", 0) == 0) {
      EXPECT_TRUE(std::regex_search(
          l, std::regex(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=)")))
          << l;
    }
  }
  // Certificates present, token and allowed hosts set: none of the start-up warnings.
  EXPECT_THAT(out, Not(HasSubstr("level=WARN")));
  EXPECT_THAT(out + err, Not(HasSubstr("tok-secret-4711")));
  EXPECT_THAT(out + err, Not(HasSubstr("pw-secret-0815")));
  // .env was found where the service runs; the database was not, so it lives beside the binary.
  EXPECT_THAT(err, Not(HasSubstr("filename=.env")));
  EXPECT_THAT(err, HasSubstr(" INFO File not found, searching in same directory as binary "
                             "filename=db.sqlite3\n"));
  EXPECT_TRUE(fs::exists(bin_ / "db.sqlite3"));
  EXPECT_FALSE(fs::exists(work_ / "db.sqlite3"));
}

TEST_F(AppTest, JsonStartUpLines) {
  placeCertificate(work_);
  testing::WriteFile(work_ / ".env", baseEnv() + "LOG_LEVEL=debug\nLOG_OUTPUT=json\n");
  auto p = start();
  ASSERT_TRUE(p->WaitForStdout("starting TLS server", kStartTimeout)) << p->Stdout();
  interruptAndExpectZero(*p);

  std::vector<std::string> msgs;
  for (const auto& l : lines(p->Stdout())) {
    if (l == "Shutting database") continue;  // the database's own plain line
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(l, ec);
    ASSERT_FALSE(ec) << l;
    const auto& o = v.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    ASSERT_GE(keys.size(), 4u) << l;
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"time", "level", "source", "msg"}))
        << l;
    const auto& source = o.at("source").as_object();
    EXPECT_TRUE(source.at("function").is_string() && source.at("file").is_string() &&
                source.at("line").is_int64())
        << l;
    const std::string msg(o.at("msg").as_string());
    msgs.push_back(msg);
    if (msg == "Setting VM polling cronjob frequency to") {
      EXPECT_EQ(o.at("frequency").as_int64(), 60'000'000'000) << l;
    }
    if (msg == "Created event processing cron job" || msg == "Created vcenter polling cron job") {
      EXPECT_EQ(o.at("job").as_string().size(), 36u) << l;
    }
  }
  std::string joined;
  for (const auto& m : msgs) joined += m + "\n";
  expectInOrder(joined,
                {"Setting pragma", "Setting VM polling cronjob frequency to",
                 "Created event processing cron job", "Created vcenter polling cron job",
                 "starting TLS server", "runing cron shutdown", "runing cancel", "shutting down"});
}

TEST_F(AppTest, MissingCertificatesAreGeneratedEvenWithTlsOff) {
  testing::WriteFile(work_ / ".env", baseEnv() + "LOG_LEVEL=error\nBIND_DISABLE_TLS=true\n");
  auto p = start();
  interruptAndExpectZero(*p);

  const std::string out = p->Stdout();
  const std::string err = p->Stderr();
  // At error level neither the DEBUG lines nor the certificate WARN are written.
  EXPECT_THAT(out, Not(HasSubstr("level=DEBUG")));
  EXPECT_THAT(out, Not(HasSubstr("level=WARN")));
  expectInOrder(err, {" GenerateCerts relative path for file creation is '.'", " wrote ./cert.pem",
                      " wrote ./privkey.pem"});
  EXPECT_THAT(err, Not(HasSubstr("Certificate path does not exist")));

  const auto text = testing::RunCommand(
      {"openssl", "x509", "-in", (work_ / "cert.pem").string(), "-noout", "-text"}, 30s, true);
  ASSERT_EQ(text.status.code, 0) << text.out;
  for (const std::string& want : std::vector<std::string>{
           "Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption", "Issuer: O = TARVIK",
           "Subject: O = TARVIK\n", "Public-Key: (4096 bit)", "Exponent: 65537 (0x10001)",
           "X509v3 Key Usage: critical\n"
           "                Digital Signature, Key Encipherment, Certificate Sign",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
           "X509v3 Basic Constraints: critical\n                CA:TRUE\n",
           "X509v3 Subject Key Identifier:",
           "X509v3 Subject Alternative Name: \n"
           "                DNS:" +
               hostName()}) {
    EXPECT_THAT(text.out, HasSubstr(want));
  }
  EXPECT_THAT(text.out, Not(HasSubstr("Authority Key Identifier")));
  EXPECT_THAT(text.out, Not(HasSubstr("IP Address:127.")));

  const std::string key = testing::ReadFile(work_ / "privkey.pem");
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << key.substr(0, 40);
  const auto parsed = testing::RunCommand(
      {"openssl", "pkey", "-in", (work_ / "privkey.pem").string(), "-noout", "-passin", "pass:"},
      30s, true);
  EXPECT_EQ(parsed.status.code, 0) << parsed.out;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((work_ / "privkey.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);
}

TEST_F(AppTest, NoEnvFileAnywhereEndsWithStatusTwo) {
  // Even with everything set in the environment.
  auto p = start({{"BIND_IP", "127.0.0.1"}, {"BIND_PORT", std::to_string(port_)}});
  const auto st = expectExit(*p);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 2);
  // The lookup beside the binary is told first, then the failure, bare.
  const auto err = lines(p->Stderr());
  ASSERT_EQ(err.size(), 2u) << p->Stderr();
  EXPECT_THAT(err[0],
              ::testing::EndsWith(
                  " INFO File not found, searching in same directory as binary filename=.env"));
  EXPECT_EQ(err[1], "Error loading .env file");
  EXPECT_EQ(p->Stdout(), "");
}

TEST_F(AppTest, MalformedEnvFileEndsWithStatusTwo) {
  testing::WriteFile(work_ / ".env", baseEnv() + "NOT A LINE\n");
  auto p = start();
  const auto st = expectExit(*p);
  EXPECT_EQ(st.code, 2);
  EXPECT_THAT(p->Stderr(), HasSubstr("Error loading .env file\n"));
}

TEST_F(AppTest, EnvFileBesideTheExecutableIsUsed) {
  placeCertificate(work_);
  // A zero interval ends start-up right after the jobs: proof enough that the file was read.
  testing::WriteFile(bin_ / ".env", baseEnv() + "LOG_LEVEL=debug\nVCENTER_POLLING_SECONDS=0\n");
  auto p = start();
  const auto st = expectExit(*p);
  EXPECT_EQ(st.code, 1);
  EXPECT_THAT(p->Stderr(), HasSubstr(" INFO File not found, searching in same directory as "
                                     "binary filename=.env\n"));
  EXPECT_THAT(p->Stdout(), HasSubstr("level=DEBUG"));
  EXPECT_THAT(p->Stdout(), HasSubstr(R"(msg="failed to start cron jobs" error=)"));
}

TEST_F(AppTest, TheEnvironmentBeatsTheFile) {
  placeCertificate(work_);
  testing::WriteFile(
      work_ / ".env",
      "BIND_IP=127.0.0.1\nBIND_PORT=1\nLOG_LEVEL=error\nVCENTER_POLLING_SECONDS=0\n");
  auto p = start({{"BIND_PORT", std::to_string(port_)},
                  {"LOG_LEVEL", "debug"},
                  {"VCENTER_POLLING_SECONDS", "2m"}});
  ASSERT_TRUE(p->WaitForStdout("starting TLS server", kStartTimeout)) << p->Stdout();
  interruptAndExpectZero(*p);
  const std::string out = p->Stdout();
  EXPECT_THAT(out, HasSubstr("frequency=2m0s"));
  EXPECT_THAT(out, HasSubstr("port=127.0.0.1:" + std::to_string(port_) + " "));
}

TEST_F(AppTest, PollingValueWithoutUnitFallsBackToSixtySeconds) {
  placeCertificate(work_);
  testing::WriteFile(
      work_ / ".env",
      baseEnv() + "LOG_LEVEL=debug\nVCENTER_POLLING_SECONDS=60\nMAX_BODY_BYTES=lots\n");
  auto p = start();
  interruptAndExpectZero(*p);
  const std::string err = p->Stderr();
  EXPECT_THAT(err, HasSubstr(" ERROR Can't convert VCENTER_POLLING_SECONDS value to time duration. "
                             "Defaulting to 60s value=60 error=\"time: missing unit in duration "
                             "\\\"60\\\"\"\n"));
  EXPECT_THAT(err, HasSubstr(" ERROR Can't convert MAX_BODY_BYTES value"));
  EXPECT_THAT(p->Stdout(), HasSubstr("frequency=1m0s"));
}

TEST_F(AppTest, NonPositivePollingIntervalsStopStartUp) {
  placeCertificate(work_);
  for (const char* value : {"0", "-1m"}) {
    SCOPED_TRACE(value);
    testing::WriteFile(work_ / ".env",
                       baseEnv() + "VCENTER_POLLING_SECONDS=" + std::string(value) + "\n");
    auto p = start();
    const auto st = expectExit(*p);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1);
    EXPECT_THAT(p->Stdout(), HasSubstr(R"(level=ERROR source=)"));
    EXPECT_THAT(p->Stdout(), HasSubstr(R"(msg="failed to start cron jobs" error=)"));
    EXPECT_THAT(p->Stdout(), Not(HasSubstr("Shutting database")));
  }
}

// The shutdown entries and the lines after them, without their times.
std::vector<std::string> shutdownLines(const std::string& out) {
  std::vector<std::string> got;
  for (const auto& l : lines(out)) {
    if (got.empty() && l.find("msg=\"runing cron shutdown\"") == std::string::npos) continue;
    got.push_back(l.starts_with("time=") ? l.substr(l.find(' ') + 1) : l);
  }
  return got;
}

// What a container runtime or service manager sends is an interrupt like any other.
TEST_F(AppTest, SigtermShutsDownLikeSigint) {
  placeCertificate(work_);
  testing::WriteFile(work_ / ".env", baseEnv() + "BIND_DISABLE_TLS=true\n");
  std::map<int, std::vector<std::string>> shutdowns;
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto p = start();
    ASSERT_TRUE(p->WaitForStdout("starting server", kStartTimeout)) << p->Stdout();
    ASSERT_TRUE(p->WaitSignalCaught(sig, kStartTimeout)) << p->Stdout();
    ASSERT_TRUE(p->Signal(sig));
    const auto st = expectExit(*p);
    EXPECT_TRUE(st.exited) << "killed by signal " << st.signal;
    EXPECT_EQ(st.code, 0) << p->Stdout();
    shutdowns[sig] = shutdownLines(p->Stdout());
  }
  EXPECT_EQ(shutdowns[SIGINT].size(), 4u) << ::testing::PrintToString(shutdowns[SIGINT]);
  EXPECT_EQ(shutdowns[SIGTERM], shutdowns[SIGINT]);
}

// A service that cannot listen must not look healthy: the WARN, then an ERROR naming the
// setting to check, the usual shutdown, and status 1.
TEST_F(AppTest, ListenerThatCannotStartEndsWithStatusOne) {
  placeCertificate(work_);
  const auto other = testing::RunCommand(
      {"openssl", "genrsa", "-out", (work_ / "other.pem").string(), "2048"}, 60s, true);
  ASSERT_EQ(other.status.code, 0) << other.out;
  testing::WriteFile(work_ / "garbage.pem", "not a key\n");
  fs::create_symlink("loop.pem", work_ / "loop.pem");
  // The port in use is held by a bare socket of the test.
  const testing::TakenPort holder;
  const std::string taken = std::to_string(holder.Port());

  const std::string plain = "BIND_DISABLE_TLS=true\n";
  const struct {
    std::string name;
    std::string env;  // after baseEnv(), whose settings it overrides
    std::string setting;
    std::string error;
  } cases[] = {
      {"port in use", plain + "BIND_PORT=" + taken + "\n", "BIND_PORT",
       "bind: address already in use"},
      {"port out of range", plain + "BIND_PORT=99999\n", "BIND_PORT", "invalid port"},
      {"port not a number", plain + "BIND_PORT=none\n", "BIND_PORT", "lookup 127.0.0.1"},
      {"IPv6 address without brackets", plain + "BIND_IP=::1\n", "BIND_IP",
       "too many colons in address"},
      {"certificate that cannot be opened", "TLS_CERT_FILE=loop.pem\n", "TLS_CERT_FILE",
       "open loop.pem: Too many levels of symbolic links"},
      {"key that is no key", "TLS_KEY_FILE=garbage.pem\n", "TLS_KEY_FILE",
       "failed to find any PEM data in key input"},
      {"key of another certificate", "TLS_KEY_FILE=other.pem\n",
       "\"TLS_CERT_FILE or TLS_KEY_FILE\"", "private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The later of two assignments counts.
    testing::WriteFile(work_ / ".env", baseEnv() + c.env);
    auto p = start();
    const auto st = expectExit(*p);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1) << p->Stdout();
    const std::string out = p->Stdout();
    const std::string error_entry =
        "msg=\"cannot serve: check the setting\" setting=" + c.setting + " error=";
    expectInOrder(
        out, {"msg=\"failed to start server\" error=", error_entry, "msg=\"runing cron shutdown\"",
              "msg=\"runing cancel\"", "msg=\"shutting down\"", "Shutting database"});
    const auto ls = lines(out);
    const int warn = findLine(ls, "msg=\"failed to start server\"");
    const int error = findLine(ls, error_entry);
    ASSERT_TRUE(warn >= 0 && error >= 0) << out;
    EXPECT_THAT(ls[warn], AllOf(HasSubstr(" level=WARN "), HasSubstr(c.error)));
    EXPECT_THAT(ls[error], AllOf(HasSubstr(" level=ERROR "), HasSubstr(c.error)));
  }
}

TEST_F(AppTest, OpenApiAndNoAllowedHostsAreWarnedAbout) {
  placeCertificate(work_);
  testing::WriteFile(work_ / ".env", "BIND_IP=127.0.0.1\nBIND_PORT=" + std::to_string(port_) +
                                         "\nBIND_DISABLE_TLS=true\n");
  auto p = start();
  ASSERT_TRUE(p->WaitForStdout("starting server", kStartTimeout)) << p->Stdout();
  interruptAndExpectZero(*p);
  const std::string out = p->Stdout();
  EXPECT_THAT(out, HasSubstr("level=WARN"));
  EXPECT_THAT(out, HasSubstr("API token not set"));
  EXPECT_THAT(out, HasSubstr("VCENTER_ALLOWED_HOSTS not set"));
  EXPECT_THAT(out, HasSubstr("msg=\"starting server\" port=127.0.0.1:" + std::to_string(port_)));
  EXPECT_THAT(out, Not(HasSubstr("failed to start server")));
}

TEST_F(AppTest, EveryPlainHttpVcenterEntryIsWarnedAbout) {
  placeCertificate(work_);
  testing::WriteFile(
      work_ / ".env",
      "BIND_IP=127.0.0.1\nBIND_PORT=" + std::to_string(port_) +
          "\nBIND_DISABLE_TLS=true\nVCENTER_ALLOWED_HOSTS=vc.example.com,"
          "https://vc2.example.com,http://lab.example.com:8080,HTTP://old.example\n");
  auto p = start();
  ASSERT_TRUE(p->WaitForStdout("starting server", kStartTimeout)) << p->Stdout();
  interruptAndExpectZero(*p);
  const std::string out = p->Stdout();
  EXPECT_THAT(out,
              HasSubstr("logins to it travel unencrypted\" entry=http://lab.example.com:8080"));
  EXPECT_THAT(out, HasSubstr("entry=HTTP://old.example"));
  EXPECT_THAT(out, Not(HasSubstr("entry=vc.example.com")));
  EXPECT_THAT(out, Not(HasSubstr("entry=https://vc2.example.com")));
  EXPECT_THAT(out, Not(HasSubstr("VCENTER_ALLOWED_HOSTS not set")));
}

// A credentials file that others may read, that is no JSON, or whose entry is malformed stops
// the start with status 1 and an ERROR that names the file and the fault, never a password.
TEST_F(AppTest, RefusedCredentialsFileStopsStartUp) {
  placeCertificate(work_);
  const std::string secret = "Pa55-never-shown";
  const struct {
    std::string name;
    std::string text;
    fs::perms mode;
    std::string want;
  } cases[] = {
      {"readable by others",
       R"({"vc.example.com": {"username": "u", "password": ")" + secret + R"("}})",
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
           fs::perms::others_read,
       "chmod 600"},
      {"not JSON", R"({"vc.example.com": {"username": "u", "password": ")" + secret + R"(")",
       fs::perms::owner_read, "not valid JSON"},
      {"malformed entry", R"({"vc.example.com": {"user": "u", "password": ")" + secret + R"("}})",
       fs::perms::owner_read | fs::perms::owner_write, R"(entry \"vc.example.com\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / "vcenters.json";
    fs::remove(file);
    testing::WriteFile(file, c.text);
    fs::permissions(file, c.mode);
    testing::WriteFile(work_ / ".env",
                       baseEnv() + "VCENTER_CREDENTIALS_FILE=" + file.string() + "\n");
    auto p = start();
    const auto st = expectExit(*p);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1);
    const std::string out = p->Stdout();
    const auto ls = lines(out);
    const int error = findLine(ls, "VCENTER_CREDENTIALS_FILE is not usable");
    ASSERT_GE(error, 0) << out;
    EXPECT_THAT(ls[error],
                AllOf(HasSubstr("level=ERROR"), HasSubstr(file.string()), HasSubstr(c.want)));
    EXPECT_THAT(out + p->Stderr(), Not(HasSubstr(secret)));
    EXPECT_THAT(out, Not(HasSubstr("starting TLS server")));
  }
}

// A usable file is taken: its hosts count as allowed (no warning that none is), and its plain
// http keys are warned about like those of VCENTER_ALLOWED_HOSTS.
TEST_F(AppTest, CredentialsFileHostsAreAllowedAndPlainHttpKeysWarned) {
  placeCertificate(work_);
  const fs::path file = dir_.path() / "vcenters.json";
  testing::WriteFile(file, R"({"vc.example.com": {"username": "u", "password": "p1"},
                               "http://lab.example.com:8080": {"username": "u", "password": "p2"}})");
  fs::permissions(file, fs::perms::owner_read);
  testing::WriteFile(work_ / ".env", "BIND_IP=127.0.0.1\nBIND_PORT=" + std::to_string(port_) +
                                         "\nBIND_DISABLE_TLS=true\nVCENTER_CREDENTIALS_FILE=" +
                                         file.string() + "\n");
  auto p = start();
  ASSERT_TRUE(p->WaitForStdout("starting server", kStartTimeout)) << p->Stdout();
  interruptAndExpectZero(*p);
  const std::string out = p->Stdout();
  EXPECT_THAT(out, HasSubstr("VCENTER_CREDENTIALS_FILE entry allows plain http: vCenter logins to "
                             "it travel unencrypted\" entry=http://lab.example.com:8080"));
  EXPECT_THAT(out, Not(HasSubstr("entry=vc.example.com")));
  EXPECT_THAT(out, Not(HasSubstr("VCENTER_ALLOWED_HOSTS not set")));
}

TEST_F(AppTest, UnusableDatabaseFileStopsStartUp) {
  placeCertificate(work_);
  fs::create_directory(work_ / "db.sqlite3");
  testing::WriteFile(work_ / ".env", baseEnv());
  auto p = start();
  const auto st = expectExit(*p);
  EXPECT_EQ(st.code, 1);
  EXPECT_THAT(p->Stdout(), HasSubstr(R"(level=ERROR source=)"));
  EXPECT_THAT(p->Stdout(), HasSubstr(R"(msg="Failed to create database" error=)"));
}

// A database the service cannot keep data in: it says which file and why, and does not start
// (before, it started, and the first event was lost or answered with an error).
TEST_F(AppTest, ReadOnlyOrDamagedDatabaseFileStopsStartUp) {
  placeCertificate(work_);
  testing::WriteFile(work_ / ".env", baseEnv() + "BIND_DISABLE_TLS=true\n");
  const fs::path db = work_ / "db.sqlite3";
  const bool root = ::geteuid() == 0;
  const struct {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  } cases[] = {
      {"read-only file",
       [&] {
         // Permission bits do not stop root; the immutable flag does.
         if (root) {
           ASSERT_EQ(testing::RunCommand({"chattr", "+i", db.string()}, 10s).status.code, 0);
         } else {
           fs::permissions(db, fs::perms::owner_read | fs::perms::group_read);
         }
       },
       "cannot write the database"},
      {"damaged pages",
       [&] {
         // Enough rows for pages of their own at the end of the file, then garbage over them.
         sqlite3* raw = nullptr;
         ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(raw,
                                R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
                                   LIMIT 2000)
                                   INSERT INTO "Events" (CloudId, Source, ChainId)
                                   SELECT printf('%0200d', i), 'src', '0' FROM n)",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         ASSERT_EQ(sqlite3_close(raw), SQLITE_OK);
         const auto pages = fs::file_size(db) / 4096;
         ASSERT_GT(pages, 40u);
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>((pages - 30) * 4096));
         const std::string garbage(20 * 4096, '\xa5');
         f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
       },
       "quick_check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    testing::WriteFile(db, "");  // else the one beside the executable is used
    auto first = start();
    interruptAndExpectZero(*first);
    c.spoil();
    auto p = start();
    const auto st = expectExit(*p);
    if (root) (void)testing::RunCommand({"chattr", "-i", db.string()}, 10s);
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(st.code, 1);
    const auto ls = lines(p->Stdout());
    const int at = findLine(ls, R"(msg="database file is not usable")");
    ASSERT_GE(at, 0) << p->Stdout();
    EXPECT_THAT(ls[at], HasSubstr("level=ERROR"));
    EXPECT_THAT(ls[at], HasSubstr(" file=db.sqlite3 error="));
    EXPECT_THAT(ls[at], HasSubstr(c.error));
    EXPECT_THAT(p->Stdout(), Not(HasSubstr("starting server")));
  }
}

// A file of an older build is copied beside itself before it is migrated, and the service
// starts; a file that a newer build migrated stops start-up with status 1 and stays as it was.
TEST_F(AppTest, OlderDatabaseIsBackedUpAndNewerOneRefused) {
  placeCertificate(work_);
  testing::WriteFile(work_ / ".env", baseEnv() + "BIND_DISABLE_TLS=true\n");
  const fs::path db = work_ / "db.sqlite3";
  {
    // As a build before the service's own migrations left it.
    testing::LogCapture lines;
    log::Logger quiet(log::Level::kError, log::Logger::Format::kText, lines.Writer());
    auto old = db::New(quiet, db.string());
    ASSERT_TRUE(old.has_value());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE((*old)->Migrate().has_value());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE((*old)->Close().has_value());
  }
  testing::RawDb(db.string())
      .Exec(R"(INSERT INTO "Events" (CloudId, Source, ChainId) VALUES ('kept', 's', '1'))");
  auto upgraded = start();
  interruptAndExpectZero(*upgraded);
  const fs::path copy = db.string() + ".bak-20240916045259";
  EXPECT_THAT(upgraded->Stdout(),
              HasSubstr("msg=\"database backed up before migrating\" file=db.sqlite3 "
                        "backup=db.sqlite3.bak-20240916045259"));
  ASSERT_TRUE(fs::exists(copy)) << upgraded->Stdout();
  constexpr const char* kKept = R"(SELECT count(*) FROM "Events" WHERE CloudId = 'kept')";
  constexpr const char* kOwnTable =
      "SELECT count(*) FROM sqlite_schema WHERE name = 'pelorn_db_version'";
  EXPECT_EQ(testing::RawDb(copy.string()).Int(kKept), 1);
  EXPECT_EQ(testing::RawDb(copy.string()).Int(kOwnTable), 0);
  testing::RawDb file(db.string());
  EXPECT_EQ(file.Int(kKept), 1);
  EXPECT_GT(file.Int("SELECT count(*) FROM pelorn_db_version"), 1);

  file.Exec("INSERT INTO pelorn_db_version (version_id, is_applied) VALUES (29991231000000, 1)");
  constexpr const char* kState =
      "SELECT (SELECT count(*) FROM pelorn_db_version) * 1000 + (SELECT count(*) FROM "
      "sqlite_schema)";
  const int64_t before = file.Int(kState);
  auto refused = start();
  EXPECT_EQ(expectExit(*refused).code, 1);
  const auto ls = lines(refused->Stdout());
  const int at = findLine(ls, R"(msg="database not migrated")");
  ASSERT_GE(at, 0) << refused->Stdout();
  EXPECT_THAT(ls[at], AllOf(HasSubstr("level=ERROR"), HasSubstr("newer build"),
                            HasSubstr("29991231000000")));
  EXPECT_THAT(refused->Stdout(), Not(HasSubstr("starting server")));
  EXPECT_EQ(file.Int(kState), before);
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(work_)) {
    if (e.path().filename().string().starts_with("db.sqlite3.bak")) {
      beside.insert(e.path().filename().string());
    }
  }
  EXPECT_EQ(beside, std::set<std::string>{copy.filename().string()});
}

// The database file removed, or replaced by another, while the service runs: every later
// create is refused with 503 instead of answered 200 and lost, and the cause is logged once.
TEST_F(AppTest, DatabaseFileRemovedOrReplacedWhileRunningIsRefused) {
  placeCertificate(work_);
  testing::WriteFile(work_ / ".env", baseEnv() + "BIND_DISABLE_TLS=true\n");
  testing::WriteFile(work_ / "event.json",
                     R"({"cloudEvent":{"id":"c1","source":"src","data":{"Key":1}}})");
  const fs::path db = work_ / "db.sqlite3";
  const auto create = [&] {
    const auto r = testing::RunCommand(
        {"curl", "-s", "--max-time", "20", "-o", "-", "-w", "\n%{http_code} %header{retry-after}",
         "-H", "Authorization: Bearer tok-secret-4711", "--data-binary",
         "@" + (work_ / "event.json").string(),
         "http://127.0.0.1:" + std::to_string(port_) + "/api/event/vm/create"},
        30s);
    return r.out;
  };
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    testing::WriteFile(db, "");  // else the one beside the executable is used
    auto p = start();
    ASSERT_TRUE(p->WaitSignalCaught(SIGINT, kStartTimeout)) << p->Stdout();
    EXPECT_THAT(create(), HasSubstr("\n200 "));
    if (replaced) {
      const fs::path other = work_ / "other.sqlite3";
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(other.c_str(), &raw), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
      fs::rename(other, db);
    } else {
      fs::remove(db);
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(create(), "database file unavailable, retry later\n\n503 60");
    }
    interruptAndExpectZero(*p);
    const auto ls = lines(p->Stdout());
    int logged = 0;
    for (const auto& l : ls) {
      if (l.find("database file removed or replaced") == std::string::npos) continue;
      ++logged;
      EXPECT_THAT(l, HasSubstr("level=ERROR"));
      EXPECT_THAT(l, HasSubstr(replaced ? "replaced by another file" : "was removed"));
    }
    EXPECT_EQ(logged, 1) << p->Stdout();
  }
}

TEST_F(AppTest, InvalidReconcileIntervalStopsStartUp) {
  placeCertificate(work_);
  for (const char* value : {"6", "soon", "0s", "-1h"}) {
    SCOPED_TRACE(value);
    testing::WriteFile(work_ / ".env", baseEnv() + "RECONCILE_INTERVAL=" + value + "\n");
    auto p = start();
    const auto st = expectExit(*p);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1);
    EXPECT_THAT(p->Stdout(), HasSubstr("level=ERROR"));
    EXPECT_THAT(p->Stdout(), HasSubstr("invalid RECONCILE_INTERVAL"));
  }
}

// The whole service: a sweep asked for over HTTP runs on its own and stores the simulator's VMs.
TEST_F(AppTest, PostedReconcileSweepsTheAllowedVcenter) {
  auto sim = testing::Vcsim::Start();
  ASSERT_TRUE(sim.has_value()) << sim.error().Text();
  placeCertificate(work_);
  testing::WriteFile(work_ / ".env",
                     "BIND_IP=127.0.0.1\nBIND_PORT=" + std::to_string(port_) +
                         "\nBIND_DISABLE_TLS=true\nAPI_TOKEN=tok-secret-4711\n"
                         "RECONCILE_INTERVAL=24h\nVCENTER_USERNAME=user\nVCENTER_PASSWORD=pass\n"
                         "VCENTER_ALLOWED_HOSTS=http://" +
                         (*sim)->HostPort() + "\n");
  auto p = start();
  ASSERT_TRUE(p->WaitSignalCaught(SIGINT, kStartTimeout)) << p->Stdout();
  const auto call = [&](const char* method) {
    return testing::RunCommand({"curl", "-s", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}",
                                "-X", method, "-H", "Authorization: Bearer tok-secret-4711",
                                "http://127.0.0.1:" + std::to_string(port_) + "/api/reconcile"},
                               30s)
        .out;
  };
  EXPECT_EQ(call("POST"), "{\"started\":true}\n\n202");
  boost::json::value sweeps;
  for (int i = 0; i < 300; ++i) {
    const std::string got = call("GET");
    const auto body = boost::json::parse(got.substr(0, got.rfind('\n')));
    if (!body.at("running").as_bool() && !body.at("sweeps").as_array().empty()) {
      sweeps = body.at("sweeps");
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(sweeps.is_array()) << p->Stdout();
  ASSERT_EQ(sweeps.as_array().size(), 1u);
  EXPECT_TRUE(sweeps.as_array()[0].at("error").is_null()) << sweeps;
  EXPECT_EQ(sweeps.as_array()[0].at("added").as_int64(),
            static_cast<int64_t>((*sim)->Vms().size()));
  interruptAndExpectZero(*p);
  EXPECT_THAT(p->Stdout(), HasSubstr("msg=\"reconciliation sweep done\""));
}

}  // namespace
}  // namespace pelorn::app
