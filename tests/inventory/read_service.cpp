/*
 * Launches one service process for the whole suite, waits until it answers HTTP, and turns each
 * curl run into a Reply. The directory, process and port are static, so the tests share them, and
 * rows stay in the database from one test to the next unless clear() runs. readTable() works on
 * the body file that get() saved, not on the string in the Reply.
 */
#include "read_service.h"

#include <chrono>
#include <thread>

#include "base/ascii.h"

namespace pelorn::testing {

using namespace std::chrono_literals;

TempDir* ReadService::dir_ = nullptr;
Process* ReadService::service_ = nullptr;
unsigned short ReadService::port_ = 0;

std::string Reply::Header(std::string_view name) const {
  std::size_t at = 0;
  while (at < headers.size()) {
    const std::size_t end = headers.find("\r\n", at);
    const std::string_view line(headers.data() + at,
                                (end == std::string::npos ? headers.size() : end) - at);
    const std::size_t colon = line.find(':');
    // Comparing the colon's position with the name's length first rules out longer names, and also
    // the status line and blank line: without a colon, `colon` is npos. For "Content-Type:
    // text/csv" and "content-type" both are 12. The first match wins.
    if (colon == name.size() && AsciiLower(line.substr(0, colon)) == AsciiLower(name)) {
      return std::string(TrimAsciiSpace(line.substr(colon + 1)));
    }
    // An unterminated last line has been examined by now; going on would wrap npos + 2 to 1 and
    // rescan forever.
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return "<none>";
}

boost::json::value Reply::Json() const {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << ec.message() << ": " << body;
  return ec ? boost::json::value() : v;
}

void ReadService::SetUpTestSuite() {
  dir_ = new TempDir();
  WriteFile(dir_->path() / ".env", "");
  // Found in the working directory, so the service does not make one beside the executable.
  WriteFile(dir_->path() / "db.sqlite3", "");
  port_ = FreePort();
  ProcessOptions opts;
  opts.exe = PELORN_EXE;
  opts.cwd = dir_->path();
  opts.env = {{"BIND_IP", "127.0.0.1"},          {"BIND_PORT", std::to_string(port_)},
              {"BIND_DISABLE_TLS", "true"},      {"LOG_LEVEL", "info"},
              {"VCENTER_POLLING_SECONDS", "1h"}, {"API_TOKEN", kReadToken}};
  opts.unset = {"TLS_CERT_FILE", "TLS_KEY_FILE", "LOG_OUTPUT"};
  service_ = new Process(opts);
  ASSERT_TRUE(service_->WaitForStdout("starting server", 60s)) << service_->Stderr();
  // The line comes just before the listener binds.
  for (int i = 0; i < 100; ++i) {
    // Any HTTP status will do, even an error, since 0 means that no response came.
    if (get("/", {}, false).status != 0) break;
    std::this_thread::sleep_for(100ms);
  }
}

void ReadService::TearDownTestSuite() {
  // The process goes before the directory it runs in.
  delete service_;
  service_ = nullptr;
  delete dir_;
  dir_ = nullptr;
}

Reply ReadService::get(const std::string& target, const std::vector<std::string>& headers,
                       bool with_token) {
  static int n = 0;
  Reply reply;
  // The counter never restarts, so a later request leaves an earlier Reply's file intact.
  reply.file = dir_->File("body." + std::to_string(++n));
  const std::string head = dir_->File("head." + std::to_string(n));
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-D",
                                   head,   "-o", reply.file,   "-w", "%{http_code}"};
  if (with_token) {
    argv.push_back("-H");
    argv.push_back(std::string("Authorization: Bearer ") + kReadToken);
  }
  for (const std::string& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port_) + target);
  const RunResult run = RunCommand(argv, 30s);
  // With the body sent to a file, stdout holds just the code; curl prints 000 when there was no
  // response, which becomes 0.
  reply.status = std::atoi(run.out.c_str());
  if (reply.status != 0) {
    reply.headers = ReadFile(head);
    reply.body = ReadFile(reply.file);
  }
  return reply;
}

boost::json::value ReadService::readTable(const Reply& reply, const std::string& form) {
  const RunResult run =
      RunCommand({"/usr/bin/python3", (SourceDir() / "tests/inventory/read_table.py").string(),
                  form, reply.file},
                 30s, true);
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(run.status.exited && run.status.code == 0) << run.out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(run.out, ec);
  EXPECT_FALSE(ec) << run.out;
  return ec ? boost::json::value() : v;
}

void ReadService::clear() {
  db().Exec(R"(DELETE FROM "Ledger"; DELETE FROM "Updates"; DELETE FROM "Inventory";)");
}

}  // namespace pelorn::testing
