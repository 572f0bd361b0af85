// /metrics, /healthz and /readyz of the real service, driven with curl: one service per suite,
// with an API token, in a scratch directory of its own. The scrape is read by prometheus_client's
// own parser (tests/app/metrics_samples.py), as a Prometheus server would take it.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/process.h"
#include "support/test_support.h"

namespace pelorn::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "monitoring-token";

struct Reply {
  int status = 0;
  std::string type;
  std::string body;
};

// One scrape as the parser read it.
struct Scrape {
  std::map<std::string, std::string> families;  // name (without "_total") to type
  struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
  };
  std::vector<Sample> samples;

  // The value of the one sample with `name` and exactly `labels`; nullopt when there is none.
  std::optional<double> Value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
};

class MonitoringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    WriteFile(dir_->path() / ".env", "");
    WriteFile(dir_->path() / "db.sqlite3", "");
    port_ = FreePort();
    ProcessOptions opts;
    opts.exe = PELORN_EXE;
    opts.cwd = dir_->path();
    opts.env = {{"BIND_IP", "127.0.0.1"},          {"BIND_PORT", std::to_string(port_)},
                {"BIND_DISABLE_TLS", "true"},      {"LOG_LEVEL", "warn"},
                {"VCENTER_POLLING_SECONDS", "1h"}, {"API_TOKEN", kToken}};
    opts.unset = {"TLS_CERT_FILE", "TLS_KEY_FILE", "LOG_OUTPUT", "VCENTER_ALLOWED_HOSTS"};
    service_ = new Process(opts);
    for (int i = 0; i < 200 && get("/healthz").status != 200; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(get("/healthz").status, 200) << service_->Stdout() << service_->Stderr();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // `auth` is the whole Authorization header value; empty sends none.
  static Reply request(const std::string& method, const std::string& path, const std::string& auth,
                       const std::string& body = "") {
    static int n = 0;
    std::vector<std::string> argv = {"curl", "-s",  "--max-time", "20",
                                     "-o",   "-",   "-w",         "\n%{content_type}\n%{http_code}",
                                     "-X",   method};
    if (!body.empty()) {
      const std::string file = dir_->File("body." + std::to_string(++n));
      WriteFile(file, body);
      argv.insert(argv.end(), {"--data-binary", "@" + file});
    }
    if (!auth.empty()) argv.insert(argv.end(), {"-H", "Authorization: " + auth});
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    const RunResult run = RunCommand(argv, 30s);
    Reply reply;
    const auto code_at = run.out.rfind('\n');
    if (code_at == std::string::npos || code_at == 0) return reply;
    const auto type_at = run.out.rfind('\n', code_at - 1);
    if (type_at == std::string::npos) return reply;
    reply.status = std::atoi(run.out.c_str() + code_at + 1);
    reply.type = run.out.substr(type_at + 1, code_at - type_at - 1);
    reply.body = run.out.substr(0, type_at);
    return reply;
  }
  static Reply get(const std::string& path, const std::string& auth = "") {
    return request("GET", path, auth);
  }
  static std::string bearer() { return std::string("Bearer ") + kToken; }

  static Scrape scrape() {
    const Reply r = get("/metrics", bearer());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.type, "text/plain; version=0.0.4; charset=utf-8");
    const std::string file = dir_->File("scrape.txt");
    WriteFile(file, r.body);
    const RunResult parsed = RunCommand(
        {"/usr/bin/python3", (SourceDir() / "tests/app/metrics_samples.py").string(), file}, 30s);
    EXPECT_TRUE(parsed.status.exited && parsed.status.code == 0) << r.body;
    Scrape out;
    if (!parsed.status.exited || parsed.status.code != 0) return out;
    const boost::json::object doc = boost::json::parse(parsed.out).as_object();
    for (const auto& [name, type] : doc.at("families").as_object()) {
      out.families[std::string(name)] = std::string(type.as_string());
    }
    for (const auto& s : doc.at("samples").as_array()) {
      const auto& a = s.as_array();
      Scrape::Sample sample{std::string(a[0].as_string()), {}, a[2].to_number<double>()};
      for (const auto& [k, v] : a[1].as_object()) {
        sample.labels[std::string(k)] = std::string(v.as_string());
      }
      out.samples.push_back(std::move(sample));
    }
    return out;
  }

  // A created-VM event of now, so that the job neither processes it (no vCenter is allowed) nor
  // gives it up while the suite runs.
  static std::string createBody(const std::string& id) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    char time[32];
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return R"({"cloudEvent":{"id":")" + id + R"(","source":"https://vc.example/sdk","time":")" +
           time + R"(","data":{"Key":1,"ChainId":1,"Vm":{"Name":"m1","Vm":{"Value":"vm-)" + id +
           R"("}}}}})";
  }

  static TempDir* dir_;
  static Process* service_;
  static unsigned short port_;
};

TempDir* MonitoringTest::dir_ = nullptr;
Process* MonitoringTest::service_ = nullptr;
unsigned short MonitoringTest::port_ = 0;

TEST_F(MonitoringTest, ScrapeCountsWhatHappened) {
  // The labelled families (requests, logins, sweeps) come with their first sample; the monitor's
  // own test covers those of the job and the reconciliation.
  const Scrape before = scrape();
  const std::map<std::string, std::string> kinds = {
      {"pelorn_events_stored", "counter"},
      {"pelorn_events_processed", "counter"},
      {"pelorn_events_failed", "counter"},
      {"pelorn_events_pending", "gauge"},
      {"pelorn_events_aged_out", "gauge"},
      {"pelorn_job_runs", "counter"},
      {"pelorn_job_run_duration_seconds", "histogram"},
      {"pelorn_database_size_bytes", "gauge"},
      {"pelorn_build_info", "gauge"},
  };
  for (const auto& [name, type] : kinds) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(before.families.contains(name));
    EXPECT_EQ(before.families.at(name), type);
  }
  const auto count = [](const Scrape& s, const std::string& route, const std::string& code) {
    return s.Value("pelorn_http_requests_total", {{"route", route}, {"code", code}}).value_or(0);
  };
  const auto stored = [](const Scrape& s) {
    return s.Value("pelorn_events_stored_total").value_or(-1);
  };

  for (int i = 0; i < 3; ++i) ASSERT_EQ(get("/healthz").status, 200);
  // A first delivery, its repeat, another event, and one refused for want of the token.
  const std::string a = createBody("mon-a");
  ASSERT_EQ(request("POST", "/api/event/vm/create", bearer(), a).status, 200);
  ASSERT_EQ(request("POST", "/api/event/vm/create", bearer(), a).status, 200);
  ASSERT_EQ(request("POST", "/api/event/vm/create", bearer(), createBody("mon-b")).status, 200);
  ASSERT_EQ(request("POST", "/api/event/vm/create", "", createBody("mon-c")).status, 401);
  // Paths that only the status page's catch-all takes, and a redirect, are "other".
  ASSERT_EQ(get("/no/such/page").status, 200);
  ASSERT_EQ(get("/wp-admin/x.php").status, 200);
  ASSERT_EQ(get("/assets").status, 301);

  const Scrape after = scrape();
  EXPECT_EQ(after.families.at("pelorn_http_requests"), "counter");
  EXPECT_EQ(after.families.at("pelorn_http_request_duration_seconds"), "histogram");
  EXPECT_EQ(count(after, "/healthz", "200") - count(before, "/healthz", "200"), 3);
  EXPECT_EQ(
      count(after, "/api/event/vm/create", "200") - count(before, "/api/event/vm/create", "200"),
      3);
  EXPECT_EQ(
      count(after, "/api/event/vm/create", "401") - count(before, "/api/event/vm/create", "401"),
      1);
  EXPECT_EQ(count(after, "other", "200") - count(before, "other", "200"), 2);
  EXPECT_EQ(count(after, "other", "301") - count(before, "other", "301"), 1);
  // The scrape before this one was counted once it was answered.
  EXPECT_GE(count(after, "/metrics", "200"), 1);
  for (const auto& s : after.samples) {
    if (s.name != "pelorn_http_requests_total") continue;
    const std::string& route = s.labels.at("route");
    EXPECT_TRUE(route == "other" || route.starts_with("/")) << route;
    EXPECT_EQ(route.find("wp-admin"), std::string::npos) << "raw paths never become labels";
  }
  const auto latency = [](const Scrape& s) {
    return s.Value("pelorn_http_request_duration_seconds_count", {{"route", "/healthz"}})
        .value_or(0);
  };
  EXPECT_EQ(latency(after) - latency(before), 3);

  EXPECT_EQ(stored(after) - stored(before), 2) << "the repeat stored nothing";
  EXPECT_EQ(after.Value("pelorn_events_pending").value_or(-1) -
                before.Value("pelorn_events_pending").value_or(-1),
            2);
  const auto age = after.Value("pelorn_events_oldest_pending_age_seconds");
  ASSERT_TRUE(age.has_value());
  EXPECT_GE(*age, 0);
  EXPECT_LT(*age, 3600);
  EXPECT_GT(after.Value("pelorn_database_size_bytes").value_or(0), 0);
  bool build = false;
  for (const auto& s : after.samples) {
    if (s.name != "pelorn_build_info") continue;
    build = s.value == 1 && s.labels.at("version") == "dev" && s.labels.contains("revision") &&
            s.labels.contains("runtime") && s.labels.contains("build_time");
  }
  EXPECT_TRUE(build);

  // The status page shows the same pending count.
  const Reply page = get("/", bearer());
  const auto pending = after.Value("pelorn_events_pending").value_or(-1);
  EXPECT_NE(page.body.find("<strong>Events pending:</strong> " +
                           std::to_string(static_cast<int64_t>(pending)) + ", the oldest from "),
            std::string::npos)
      << page.body;
}

// /metrics and /readyz take the token (Bearer, or Basic with it as the password, as the pages
// do); /healthz answers everyone.
TEST_F(MonitoringTest, TokenGuardsMetricsAndReadinessOnly) {
  const std::string basic = "Basic " + std::string("eDptb25pdG9yaW5nLXRva2Vu");  // x:<token>
  const struct {
    const char* path;
    std::string auth;
    int status;
    const char* body;  // the start of the body; nullptr: not looked at
  } cases[] = {
      {"/healthz", "", 200, "ok\n"},          {"/healthz", "Bearer wrong", 200, "ok\n"},
      {"/readyz", "", 401, nullptr},          {"/readyz", "Bearer wrong", 401, nullptr},
      {"/readyz", bearer(), 200, "ready\n"},  {"/readyz", basic, 200, "ready\n"},
      {"/metrics", "", 401, nullptr},         {"/metrics", "Bearer wrong", 401, nullptr},
      {"/metrics", bearer(), 200, "# HELP "}, {"/metrics", basic, 200, "# HELP "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.auth);
    const Reply r = get(c.path, c.auth);
    EXPECT_EQ(r.status, c.status);
    if (c.body != nullptr) {
      EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    }
    EXPECT_EQ(r.body.find(kToken), std::string::npos);
  }
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(request("POST", path, bearer(), "x").status, 405);
  }
}

// Another connection holding the file's write lock makes the service unready, with the reason,
// within the check's bound; once it lets go the service is ready again.
TEST_F(MonitoringTest, ReadinessFollowsTheWriteLock) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir_->File("db.sqlite3").c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(other.get());
  const Reply locked = get("/readyz", bearer());
  EXPECT_EQ(locked.status, 503);
  EXPECT_TRUE(locked.body.starts_with("not ready: cannot write the database: ")) << locked.body;
  EXPECT_EQ(locked.type, "text/plain; charset=utf-8");
  EXPECT_EQ(get("/healthz").status, 200) << "the process still answers";

  ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  const Reply ready = get("/readyz", bearer());
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body, "ready\n");
}

}  // namespace
}  // namespace pelorn::testing
