// The intake routes of the real service over TLS, driven with curl and openssl s_client: one
// service per suite, with an API token and a small body limit, in a scratch directory of its own.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log/format.h"
#include "support/process.h"
#include "support/raw_db.h"
#include "support/test_support.h"

namespace pelorn::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "intake-wire-token";
constexpr std::size_t kBodyLimit = 65536;

struct Reply {
  int status = 0;
  std::string body;
};

class WireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    WriteFile(dir_->path() / ".env", "");
    // Found in the working directory, so the service does not make one beside the executable.
    WriteFile(dir_->path() / "db.sqlite3", "");
    port_ = FreePort();
    ProcessOptions opts;
    opts.exe = PELORN_EXE;
    opts.cwd = dir_->path();
    opts.env = {{"BIND_IP", "127.0.0.1"},
                {"BIND_PORT", std::to_string(port_)},
                {"LOG_LEVEL", "info"},
                {"VCENTER_POLLING_SECONDS", "1h"},
                {"MAX_BODY_BYTES", std::to_string(kBodyLimit)},
                {"API_TOKEN", kToken}};
    opts.unset = {"BIND_DISABLE_TLS", "TLS_CERT_FILE", "TLS_KEY_FILE", "LOG_OUTPUT"};
    service_ = new Process(opts);
    ASSERT_TRUE(service_->WaitForStdout("starting TLS server", 60s)) << service_->Stderr();
    // The line comes just before the listener binds.
    for (int i = 0; i < 100; ++i) {
      if (post("/", "", false).status != 0) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static Reply post(const std::string& path, const std::string& body, bool with_token = true) {
    static int n = 0;
    const std::string file = dir_->File("body." + std::to_string(++n));
    WriteFile(file, body);
    std::vector<std::string> argv = {
        "curl", "-sk",  "--max-time",    "20",      "-o", "-", "-w", "\n%{http_code}",
        "-X",   "POST", "--data-binary", "@" + file};
    if (with_token) {
      argv.push_back("-H");
      argv.push_back(std::string("Authorization: Bearer ") + kToken);
    }
    argv.push_back("https://127.0.0.1:" + std::to_string(port_) + path);
    const RunResult run = RunCommand(argv, 30s);
    Reply reply;
    const auto nl = run.out.rfind('\n');
    if (nl == std::string::npos) return reply;
    reply.status = std::atoi(run.out.c_str() + nl + 1);
    reply.body = run.out.substr(0, nl);
    return reply;
  }

  // Sends `request` as it is with openssl s_client and gives what came back. With `read_answer`
  // the client reads until the service closes; without, it closes once it has sent everything.
  static std::string sendRaw(const std::string& request, bool read_answer) {
    static int n = 0;
    const std::string file = dir_->File("raw." + std::to_string(++n));
    WriteFile(file, request);
    const std::string client = "openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                               (read_answer ? " -quiet" : "") + " <" + file + " 2>/dev/null";
    return RunCommand({"sh", "-c", read_answer ? client : client + " >/dev/null"}, 30s).out;
  }

  RawDb table() { return RawDb(dir_->File("db.sqlite3")); }

  static TempDir* dir_;
  static Process* service_;
  static unsigned short port_;
};

TempDir* WireTest::dir_ = nullptr;
Process* WireTest::service_ = nullptr;
unsigned short WireTest::port_ = 0;

std::string sample(const std::string& file) {
  return R"({"cloudEvent": )" + ReadFile(SourceDir() / "fuzz/corpus/decode" / file) + "}";
}

TEST_F(WireTest, CreateStoresTheSampleEvent) {
  const std::size_t before = table().Events().size();
  const Reply r =
      post("/api/event/vm/create", sample("VmReconfiguredEvent.veba-prefilter-unittest.json"));
  EXPECT_EQ(r.status, 200);
  const auto rows = table().Events();
  ASSERT_EQ(rows.size(), before + 1);
  EXPECT_EQ(r.body, "Create Request : " + log::GoValue(rows.back()) + "\n");
  EXPECT_EQ(rows.back().CloudId, "1fa118f5-c10e-4cd6-bff8-9f569adf19ad");
  EXPECT_EQ(rows.back().EventKey, (queries::NullableString{"23765556", true}));
}

TEST_F(WireTest, ImportTwiceThenDelete) {
  const std::string body =
      R"({"Name":"wire01","Vcenter":"vc1","VmId":"vm-wire","Datacenter":"DCW","InitialRam":2048})";
  Reply r = post("/api/import/vm", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Import Request (" + std::to_string(body.size()) + "): " + body + "\n");
  r = post("/api/import/vm", body);
  EXPECT_EQ(r.status, 200);
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& row : table().Inventory()) n += row.VmId.String == "vm-wire";
    return n;
  };
  EXPECT_EQ(count(), 1u);

  r = post(
      "/api/event/vm/delete",
      R"({"cloudEvent":{"id":"w1","source":"s","data":{"CreatedTime":"2024-09-16T04:52:59Z","Datacenter":{"Name":"DCW"},"Vm":{"Vm":{"Value":"vm-wire"}}}}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Processed VM Deletion event successfully");
  for (const auto& row : table().Inventory()) {
    if (row.VmId.String == "vm-wire") {
      EXPECT_EQ(row.DeletionTime, (queries::NullableInt64{1726462379, true}));
    }
  }
}

// The one event route in the real service: behind the token, a rename of an imported VM becomes
// its entry, and a kind it does not use is answered 202 with the reason.
TEST_F(WireTest, EventRouteTakesLifecycleEventsByKind) {
  ASSERT_EQ(
      post("/api/import/vm",
           R"({"Name":"ev01","Vcenter":"https://vc-wire/sdk","VmId":"vm-ev","Datacenter":"DCE"})")
          .status,
      200);
  const auto event = [](const std::string& id, const std::string& type) {
    return R"({"id":")" + id + R"(","source":"https://vc-wire/sdk","type":"com.vmware.vsphere.)" +
           type +
           R"(.v0","data":{"CreatedTime":"2024-09-16T04:52:59Z","UserName":"ops",)"
           R"("Datacenter":{"Name":"DCE"},"Vm":{"Name":"ev01","Vm":{"Value":"vm-ev"}},)"
           R"("OldName":"ev01","NewName":"ev02"}})";
  };
  EXPECT_EQ(post("/api/event", event("ev-1", "VmRenamedEvent"), /*with_token=*/false).status, 401);
  Reply r = post("/api/event", event("ev-1", "VmRenamedEvent"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with(": name ev01 -> ev02\n")) << r.body;
  r = post("/api/event", event("ev-2", "VmBeingClonedEvent"));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "event kind VmBeingClonedEvent is not used: nothing stored\n");
  EXPECT_EQ(
      table().Rows(R"(SELECT Field, OldValue, NewValue, ChangeTime, UserName FROM "Changes")"),
      (std::vector<std::string>{"name|ev01|ev02|1726462379|ops"}));
}

TEST_F(WireTest, RefusedRequestsStoreNothing) {
  const std::size_t events = table().Events().size();
  const std::string event = sample("VmDeployedEvent.veba-cbc-slack-pr.json");

  Reply r = post("/api/event/vm/create", "{\"cloudEvent\":");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid JSON body\n");

  r = post("/api/event/vm/create", event, /*with_token=*/false);
  EXPECT_EQ(r.status, 401);

  EXPECT_EQ(table().Events().size(), events);
}

// The refusal must reach the sender even though it is still sending the body.
TEST_F(WireTest, OversizedBodyIs413) {
  const std::size_t events = table().Events().size();
  std::string big = sample("VmDeployedEvent.veba-cbc-slack-pr.json");
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(kBodyLimit, 'x') + "\"");
  const Reply r = post("/api/event/vm/create", big);
  EXPECT_EQ(r.status, 413) << "no answer: the connection was reset";
  EXPECT_EQ(table().Events().size(), events);
}

// A body that cannot be read is logged, and answered when the client can still read it.
TEST_F(WireTest, BodyThatCannotBeReadIsLoggedAndAnswered) {
  const std::size_t events = table().Events().size();
  const std::string head =
      "POST /api/event/vm/create HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
      std::string(kToken) + "\r\n";
  const std::string event = sample("VmDeployedEvent.veba-cbc-slack-pr.json");

  // A chunk longer than its size says.
  const std::string answer =
      sendRaw(head + "Transfer-Encoding: chunked\r\n\r\n5\r\n" + event + "\r\n0\r\n\r\n", true);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nInvalid data received")) << answer;
  // The entry is an ERROR with the read error's text.
  const auto logged = [](const std::string& entry) {
    if (!service_->WaitForStdout(entry, 10s)) return std::string();
    const std::string out = service_->Stdout();
    const auto at = out.find(entry);
    const auto from = out.rfind('\n', at);
    return out.substr(from == std::string::npos ? 0 : from + 1, out.find('\n', at) - from - 1);
  };
  EXPECT_NE(logged(R"(msg="Invalid data received" error="bad chunk")").find(" level=ERROR "),
            std::string::npos)
      << service_->Stdout();

  // The client goes away with half of the body sent.
  sendRaw(head + "Content-Length: " + std::to_string(event.size()) + "\r\n\r\n" +
              event.substr(0, event.size() / 2),
          false);
  EXPECT_NE(logged(R"(msg="Invalid data received" error="partial message")").find(" level=ERROR "),
            std::string::npos)
      << service_->Stdout();

  EXPECT_EQ(table().Events().size(), events);
}

}  // namespace
}  // namespace pelorn::testing
