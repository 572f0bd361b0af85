// The read routes of the real service over TLS with curl: the token rule, the methods, the
// JSON list and the CSV attachment of a VM imported through the service itself, the history
// that real forwarder payloads posted to the event routes leave, gzip of the pages and assets;
// and the reads' share of the handler slots, over plain HTTP.
#include <chrono>
#include <csignal>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "inventory_data.h"
#include "support/process.h"
#include "support/test_support.h"

namespace pelorn::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "read-wire-token";

struct Reply {
  int status = 0;
  std::string headers;  // lower-cased
  std::string body;
};

class ReadWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.path() / ".env", "");
    WriteFile(dir_.path() / "db.sqlite3", "");
    port_ = FreePort();
    ProcessOptions opts;
    opts.exe = PELORN_EXE;
    opts.cwd = dir_.path();
    opts.env = {{"BIND_IP", "127.0.0.1"},
                {"BIND_PORT", std::to_string(port_)},
                {"LOG_LEVEL", "info"},
                {"VCENTER_POLLING_SECONDS", "1h"},
                {"API_TOKEN", kToken}};
    opts.unset = {"BIND_DISABLE_TLS", "TLS_CERT_FILE", "TLS_KEY_FILE", "LOG_OUTPUT"};
    service_ = std::make_unique<Process>(opts);
    ASSERT_TRUE(service_->WaitForStdout("starting TLS server", 60s)) << service_->Stderr();
    for (int i = 0; i < 100 && call("GET", "/", "", false).status == 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             bool with_token = true, const std::vector<std::string>& curl_args = {}) {
    const std::string headers = dir_.File("headers"), file = dir_.File("body");
    WriteFile(file, body);
    std::vector<std::string> argv = {"curl", "-sk", "--max-time",     "20", "-D",  headers, "-o",
                                     "-",    "-w",  "\n%{http_code}", "-X", method};
    if (method == "HEAD") argv.push_back("-I");
    argv.insert(argv.end(), curl_args.begin(), curl_args.end());
    if (!body.empty()) {
      argv.push_back("--data-binary");
      argv.push_back("@" + file);
    }
    if (with_token) {
      argv.push_back("-H");
      argv.push_back(std::string("Authorization: Bearer ") + kToken);
    }
    argv.push_back("https://127.0.0.1:" + std::to_string(port_) + target);
    const RunResult run = RunCommand(argv, 30s);
    Reply reply;
    const auto nl = run.out.rfind('\n');
    if (nl == std::string::npos) return reply;
    reply.status = std::atoi(run.out.c_str() + nl + 1);
    reply.body = run.out.substr(0, nl);
    reply.headers = ReadFile(headers);
    for (char& c : reply.headers)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return reply;
  }

  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<Process> service_;
};

TEST_F(ReadWireTest, ListsWhatWasImportedUnderTheToken) {
  const std::string vm =
      R"({"Name":"wire, one","Vcenter":"vc1","VmId":"vm-1","Datacenter":"DC","Cluster":"C",)"
      R"("CreationTime":1772366400,"InitialVcpus":4,"InitialRam":2048,"PowerState":1})";
  ASSERT_EQ(call("POST", "/api/import/vm", vm).status, 200);

  Reply r = call("GET", "/api/inventory?cluster=C&sort=-Name");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.headers.find("content-type: application/json; charset=utf-8"), std::string::npos);
  boost::json::object o = boost::json::parse(r.body).as_object();
  EXPECT_EQ(o["total"].as_int64(), 1);
  EXPECT_EQ(o["items"].as_array()[0].at("Name"), boost::json::value("wire, one"));
  EXPECT_EQ(o["items"].as_array()[0].at("Vcpus").as_int64(), 4);

  r = call("GET", "/api/inventory?format=csv&as_of=2026-03-01T12:00:00Z");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("content-disposition: attachment; "
                           "filename=\"inventory-20260301t120000z.csv\""),
            std::string::npos)
      << r.headers;
  EXPECT_NE(r.body.find("\r\n"), std::string::npos);
  EXPECT_NE(r.body.find("\"wire, one\""), std::string::npos) << r.body;

  r = call("GET", "/api/summary?group_by=datacenter");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(boost::json::parse(r.body).at("groups").as_array()[0].at("Vms").as_int64(), 1);
  EXPECT_EQ(call("GET", "/api/events").status, 200);
  EXPECT_EQ(call("HEAD", "/api/inventory").status, 200);

  // The token rule of the API, then the methods, then the parameters.
  EXPECT_EQ(call("GET", "/api/inventory", "", false).status, 401);
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    r = call(method, "/api/inventory");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_NE(r.headers.find("allow: get, head"), std::string::npos) << r.headers;
  }
  r = call("GET", "/api/inventory?limit=-1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(boost::json::parse(r.body).at("error").as_string().find("parameter \"limit\""), 0u);
}

// The value of a lower-cased header line, or "".
std::string headerValue(const std::string& headers, const std::string& name) {
  const auto at = headers.find("\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto begin = at + name.size() + 3;
  return headers.substr(begin, headers.find('\r', begin) - begin);
}

TEST_F(ReadWireTest, PagesAndAssetsGzipOverTls) {
  const Reply page = call("GET", "/");
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> targets = {"/"};
  const std::regex asset(R"re((?:href|src)="(/assets/[^"]+)")re");
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), asset), end; it != end; ++it) {
    targets.push_back((*it)[1].str());
  }
  ASSERT_GE(targets.size(), 3u) << page.body;
  const std::vector<std::string> compressed = {"--compressed"};
  const std::vector<std::string> raw_gzip = {"-H", "Accept-Encoding: gzip"};
  std::size_t plain_bytes = 0, gzip_bytes = 0;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const Reply plain = call("GET", target);
    const Reply gz = call("GET", target, "", true, compressed);
    ASSERT_EQ(plain.status, 200);
    ASSERT_EQ(gz.status, 200);
    EXPECT_EQ(gz.body, plain.body);  // curl undid the gzip
    EXPECT_EQ(headerValue(plain.headers, "content-encoding"), "");
    EXPECT_EQ(headerValue(plain.headers, "vary"), "accept-encoding");
    EXPECT_EQ(headerValue(gz.headers, "vary"), "accept-encoding");
    const bool packed = headerValue(gz.headers, "content-encoding") == "gzip";
    EXPECT_EQ(packed, plain.body.size() > 1024) << plain.body.size();
    // HEAD carries what GET carries, the compressed length among it.
    const Reply head = call("HEAD", target, "", true, raw_gzip);
    const Reply wire = call("GET", target, "", true, raw_gzip);
    for (const char* f : {"content-encoding", "content-length", "etag", "vary", "content-type"}) {
      EXPECT_EQ(headerValue(head.headers, f), headerValue(wire.headers, f)) << f;
    }
    EXPECT_EQ(headerValue(wire.headers, "content-length"), std::to_string(wire.body.size()));
    plain_bytes += plain.body.size();
    gzip_bytes += wire.body.size();
    if (!target.starts_with("/assets/")) continue;
    // The compressed variant revalidates under its own tag.
    const std::string tag = headerValue(gz.headers, "etag");
    ASSERT_NE(tag, "");
    EXPECT_EQ(tag.ends_with("-gzip\""), packed) << tag;
    const Reply again =
        call("GET", target, "", true, {"--compressed", "-H", "If-None-Match: " + tag});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
  }
  std::cout << "status page with its assets: " << plain_bytes << " bytes, " << gzip_bytes
            << " with gzip\n";

  // The API's answers are sent as written, whatever the client accepts.
  const Reply api = call("GET", "/api/inventory?limit=1", "", true, raw_gzip);
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(headerValue(api.headers, "content-encoding"), "");
  EXPECT_EQ(headerValue(api.headers, "vary"), "");
}

TEST_F(ReadWireTest, UsagePageShowsTheApiFigures) {
  // Whole hours over the ten days: 240 VM-hours each, 2 and 3 vCPUs, 2 GiB, 10 GiB, powered on
  // throughout.
  for (const auto& [name, cluster, vcpus] :
       {std::tuple{"u1", "C1", 2}, std::tuple{"u2", "C2", 3}}) {
    const std::string vm = std::string(R"({"Name":")") + name + R"(","Vcenter":"vc1","VmId":")" +
                           name + R"(","Datacenter":"DC","Cluster":")" + cluster +
                           R"(","CreationTime":1769904000,"InitialVcpus":)" +
                           std::to_string(vcpus) +
                           R"(,"InitialRam":2048,"ProvisionedDisk":10,"PowerState":1})";
    ASSERT_EQ(call("POST", "/api/import/vm", vm).status, 200);
  }
  const Reply page =
      call("GET", "/usage?period=custom&from=2026-03-01&to=2026-03-10&group_by=cluster");
  ASSERT_EQ(page.status, 200) << page.body;
  const Reply api =
      call("GET", "/api/usage?from=2026-03-01T00:00:00Z&to=2026-03-11T00:00:00Z&group_by=cluster");
  ASSERT_EQ(api.status, 200);
  const auto groups = boost::json::parse(api.body).at("groups").as_array();
  ASSERT_EQ(groups.size(), 2u);
  // The API's exact figures, and the page's rows rounded for reading.
  const struct {
    const char* group;
    double vcpu_hours;
    const char* row;
  } want[] = {
      {"C1", 480,
       "<tr><td>C1</td><td class=\"pl-num\">240.0</td><td class=\"pl-num\">480.0</td><td "
       "class=\"pl-num\">480.0</td><td class=\"pl-num\">2,400.0</td><td "
       "class=\"pl-num\">240.0</td><td class=\"pl-num\">480.0</td><td "
       "class=\"pl-num\">480.0</td></tr>"},
      {"C2", 720,
       "<tr><td>C2</td><td class=\"pl-num\">240.0</td><td class=\"pl-num\">720.0</td><td "
       "class=\"pl-num\">480.0</td><td class=\"pl-num\">2,400.0</td><td "
       "class=\"pl-num\">240.0</td><td class=\"pl-num\">720.0</td><td "
       "class=\"pl-num\">480.0</td></tr>"},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& o = groups[i].as_object();
    EXPECT_EQ(o.at("Group").as_string(), want[i].group);
    EXPECT_DOUBLE_EQ(o.at("VmHours").to_number<double>(), 240);
    EXPECT_DOUBLE_EQ(o.at("VcpuHours").to_number<double>(), want[i].vcpu_hours);
    EXPECT_DOUBLE_EQ(o.at("RamGiBHours").to_number<double>(), 480);
    EXPECT_DOUBLE_EQ(o.at("DiskGiBHours").to_number<double>(), 2400);
    EXPECT_DOUBLE_EQ(o.at("PoweredOnHours").to_number<double>(), 240);
    EXPECT_DOUBLE_EQ(o.at("OnVcpuHours").to_number<double>(), want[i].vcpu_hours);
    EXPECT_DOUBLE_EQ(o.at("OnRamGiBHours").to_number<double>(), 480);
    EXPECT_NE(page.body.find(want[i].row), std::string::npos) << want[i].row;
  }
  // One bar a day, each the vCPU-hours of both VMs.
  std::size_t days = 0;
  for (auto at = page.body.find("&#34;2026-03-"); at != std::string::npos;
       at = page.body.find("&#34;2026-03-", at + 1)) {
    ++days;
  }
  EXPECT_EQ(days, 10u);
  EXPECT_NE(page.body.find("&#34;data&#34;:[120,120,120,120,120,120,120,120,120,120]"),
            std::string::npos);
  EXPECT_NE(page.body.find("href=\"/api/usage?from=2026-03-01T00%3A00%3A00Z&amp;"
                           "to=2026-03-11T00%3A00%3A00Z&amp;group_by=cluster&amp;format=csv\""),
            std::string::npos);
  // The page takes the API's token, and refuses a bad date in its layout.
  EXPECT_EQ(call("GET", "/usage", "", false).status, 401);
  const Reply bad = call("GET", "/usage?period=custom&from=2026-02-30&to=2026-03-01");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("not a date"), std::string::npos);
}

// The usage and the one-row routes under the same rules: the token, GET and HEAD only, JSON
// errors; the usage CSV as an attachment named after the period.
TEST_F(ReadWireTest, UsageAndOneRowOfAnImportedVm) {
  const std::string vm =
      R"({"Name":"wire02","Vcenter":"vc1","VmId":"vm-2","Datacenter":"DC","Cluster":"C",)"
      R"("CreationTime":1772366400,"InitialVcpus":4,"InitialRam":2048,"ProvisionedDisk":10})";
  ASSERT_EQ(call("POST", "/api/import/vm", vm).status, 200);

  const std::string usage = "/api/usage?from=2026-03-01T12:00:00Z&to=2026-03-01T14:00:00Z";
  Reply r = call("GET", usage + "&group_by=datacenter");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::parse(r.body), boost::json::parse(R"(
    {"from": "2026-03-01T12:00:00Z", "to": "2026-03-01T14:00:00Z", "group_by": "datacenter",
     "groups": [{"Group": "DC", "VmHours": 2, "VcpuHours": 8, "RamGiBHours": 4,
                 "DiskGiBHours": 20, "PoweredOnHours": 0, "OnVcpuHours": 0,
                 "OnRamGiBHours": 0}]})"));
  r = call("GET", usage + "&format=csv");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("content-disposition: attachment; "
                           "filename=\"usage-vm-20260301t120000z-20260301t140000z.csv\""),
            std::string::npos)
      << r.headers;
  EXPECT_EQ(r.body,
            "Group,Iid,Name,VmHours,VcpuHours,RamGiBHours,DiskGiBHours,PoweredOnHours,"
            "OnVcpuHours,OnRamGiBHours\r\n"
            "wire02,1,wire02,2,8,4,20,0,0,0\r\n");

  r = call("GET", "/api/inventory/1");
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::value one = boost::json::parse(r.body);
  EXPECT_EQ(one.at("Item").at("Name"), "wire02");
  EXPECT_EQ(one.at("Timeline").at(0).at("Kind"), "created");
  EXPECT_EQ(one.at("Related"), boost::json::array());
  EXPECT_EQ(call("HEAD", "/api/inventory/1").status, 200);

  r = call("GET", "/api/inventory/2");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.headers.find("content-type: application/json; charset=utf-8"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/inventory/x").status, 400);
  EXPECT_EQ(call("GET", usage, "", false).status, 401);
  EXPECT_EQ(call("GET", "/api/inventory/1", "", false).status, 401);
  r = call("POST", "/api/inventory/1");
  EXPECT_EQ(r.status, 405);
  EXPECT_NE(r.headers.find("allow: get, head"), std::string::npos) << r.headers;
  EXPECT_EQ(call("DELETE", usage).status, 405);
}

// Real forwarder payloads posted over HTTP to VMs imported beforehand: a removal of one, a disk
// reconfiguration of the other, a deployment still waiting for the job. Read back through every
// route: the history with the users the events named, the list as of moments before the
// creation, between it and the removal and after it, the totals and the usage up to the removal.
TEST_F(ReadWireTest, RealPayloadsBecomeTheHistory) {
  const auto sample = [](const char* file) {
    return ReadFile(SourceDir() / "tests/data/samples" / file);
  };
  // 2020-01-01T00:00:00Z, in the sample's datacenter under the sample's VM id.
  ASSERT_EQ(call("POST", "/api/import/vm",
                 R"({"Name":"WIN2019-4","Vcenter":"10.0.0.1","VmId":"vm-56","Datacenter":"testDC",)"
                 R"("Cluster":"cls","CreationTime":1577836800,"InitialVcpus":2,"InitialRam":4096,)"
                 R"("ProvisionedDisk":40,"PowerState":1})")
                .status,
            200);
  ASSERT_EQ(call("POST", "/api/import/vm",
                 R"({"Name":"lab-vm","Vcenter":"vcsa01.lab","VmId":"vm-760","Datacenter":"Lab",)"
                 R"("Cluster":"cls","CreationTime":1577836800,"InitialVcpus":1,"InitialRam":1024})")
                .status,
            200);
  ASSERT_EQ(
      call("POST", "/api/event/vm/delete", sample("VmRemovedEvent.veba-cbc-slack-pr.json")).status,
      200);
  // The disk total is read from the vCenter, which none is allowed here: stored as unknown.
  ASSERT_EQ(call("POST", "/api/event/vm/modify",
                 sample("VmReconfiguredEvent.veba-prefilter-unittest.json"))
                .status,
            200);
  ASSERT_EQ(
      call("POST", "/api/event/vm/create", sample("VmDeployedEvent.veba-cbc-slack-pr.json")).status,
      200);

  Reply r = call("GET", "/api/inventory/1");
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::value one = boost::json::parse(r.body);
  const boost::json::array removed = one.at("Timeline").as_array();
  ASSERT_EQ(removed.size(), 2u) << r.body;
  EXPECT_EQ(removed[0].at("Kind"), "created");
  EXPECT_EQ(removed[0].at("User"), nullptr);  // an import names nobody
  EXPECT_EQ(removed[1], boost::json::parse(R"({"Time": "2020-02-11T21:28:23Z", "Unix": 1581456503,
      "Kind": "deleted", "Changes": [], "User": "VSPHERE.LOCAL\\Administrator",
      "EventType": null})"));
  r = call("GET", "/api/inventory/2");
  ASSERT_EQ(r.status, 200) << r.body;
  one = boost::json::parse(r.body);
  ASSERT_EQ(one.at("Timeline").as_array().size(), 2u) << r.body;
  EXPECT_EQ(one.at("Timeline").at(1), boost::json::parse(R"({"Time": "2020-08-25T16:43:38Z",
      "Unix": 1598373818, "Kind": "updated", "Changes": [], "User": "Administrator",
      "EventType": null})"));

  // Before the creation, between it and the removal, after the removal.
  for (const auto& [as_of, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"2019-12-31T23:59:59Z", {}},
           {"2020-02-11T21:28:22Z", {"lab-vm", "WIN2019-4"}},
           {"2020-02-11T21:28:23Z", {"lab-vm"}}}) {
    SCOPED_TRACE(as_of);
    r = call("GET", "/api/inventory?as_of=" + as_of + "&sort=-Name");
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> listed;
    const boost::json::value list = boost::json::parse(r.body);
    for (const auto& item : list.at("items").as_array()) {
      listed.emplace_back(item.at("Name").as_string());
    }
    EXPECT_EQ(listed, names);
  }
  r = call("GET", "/api/inventory?state=deleted&format=csv");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\r\n1,WIN2019-4,10.0.0.1,vm-56,"), std::string::npos) << r.body;

  r = call("GET", "/api/summary?group_by=datacenter&as_of=2020-02-01T00:00:00Z");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::parse(r.body).at("groups"), boost::json::parse(R"([
      {"Group": "Lab", "Vms": 1, "PoweredOn": 0, "Vcpus": 1, "RamGiB": 1, "DiskGiB": 0},
      {"Group": "testDC", "Vms": 1, "PoweredOn": 1, "Vcpus": 2, "RamGiB": 4, "DiskGiB": 40}])"));

  // February 2020 up to the removal: 10 days, 21 h 28 min 23 s.
  r = call("GET",
           "/api/usage?group_by=datacenter&datacenter=testDC&from=2020-02-01T00:00:00Z"
           "&to=2020-03-01T00:00:00Z");
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::value usage = boost::json::parse(r.body);
  const boost::json::value& hours = usage.at("groups").at(0);
  constexpr double kHours = (1581456503.0 - 1580515200.0) / 3600;
  EXPECT_NEAR(hours.at("VmHours").to_number<double>(), kHours, 1e-6);
  EXPECT_NEAR(hours.at("VcpuHours").to_number<double>(), 2 * kHours, 1e-6);
  EXPECT_NEAR(hours.at("RamGiBHours").to_number<double>(), 4 * kHours, 1e-6);
  EXPECT_NEAR(hours.at("DiskGiBHours").to_number<double>(), 40 * kHours, 1e-6);

  // The deployment waits for the job, which runs once an hour here.
  r = call("GET", "/api/events");
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::array waiting = boost::json::parse(r.body).at("items").as_array();
  ASSERT_EQ(waiting.size(), 1u) << r.body;
  EXPECT_EQ(waiting[0].at("CloudId"), "08179137-b8e0-4973-b05f-8f212bf5003b");
  EXPECT_EQ(waiting[0].at("UserName"), "VSPHERE.LOCAL\\Administrator");
  EXPECT_GT(waiting[0].at("AgeSeconds").as_int64(), 0);
}

// An export held open by a client that reads nothing keeps the reads' one slot for as long as
// it likes; another read is told to come back, and the event intake is answered at once.
TEST(ReadShareTest, AnExportNobodyReadsLeavesTheIntakeItsSlots) {
  TempDir dir;
  WriteFile(dir.path() / ".env", "");
  WriteFile(dir.path() / "db.sqlite3", "");
  const auto start = [&](unsigned short port) {
    ProcessOptions opts;
    opts.exe = PELORN_EXE;
    opts.cwd = dir.path();
    opts.env = {{"BIND_IP", "127.0.0.1"},          {"BIND_PORT", std::to_string(port)},
                {"BIND_DISABLE_TLS", "true"},      {"LOG_LEVEL", "warn"},
                {"VCENTER_POLLING_SECONDS", "1h"}, {"MAX_HANDLERS", "4"},
                {"MAX_READ_HANDLERS", "1"}};
    opts.unset = {"TLS_CERT_FILE", "TLS_KEY_FILE", "LOG_OUTPUT", "API_TOKEN",
                  "MAX_MODIFY_HANDLERS"};
    return std::make_unique<Process>(opts);
  };
  // A first start migrates the file; the inventory is then written beside the service.
  {
    auto migrate = start(FreePort());
    ASSERT_TRUE(migrate->WaitSignalCaught(SIGINT, 60s)) << migrate->Stderr();
    migrate->Signal(SIGINT);
    const auto st = migrate->Wait(30s);
    ASSERT_TRUE(st && st->exited && st->code == 0) << migrate->Stderr();
  }
  // Far more CSV than the socket buffers on both sides hold.
  ASSERT_EQ(bench::GenerateInventory(dir.path() / "db.sqlite3", 100000, 0), "");
  const unsigned short port = FreePort();
  auto service = start(port);
  ASSERT_TRUE(service->WaitSignalCaught(SIGINT, 60s)) << service->Stderr();
  const auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s",        "--max-time", "20",
                                     "-o",   "/dev/null", "-w",         "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, 30s).out;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 100 && curl({base + "/"}) != "200"; ++i) std::this_thread::sleep_for(100ms);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;  // before connecting, so that the window stays small
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string get = "GET /api/inventory?format=csv HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  // Once its first bytes arrive the export holds the slot; it cannot end while nobody reads.
  char first = 0;
  ASSERT_EQ(::recv(fd, &first, 1, 0), 1);

  EXPECT_EQ(curl({base + "/api/summary"}), "503");
  const std::string event =
      R"({"cloudEvent": )" +
      ReadFile(SourceDir() / "fuzz/corpus/decode" / "VmDeployedEvent.veba-cbc-slack-pr.json") + "}";
  WriteFile(dir.path() / "event.json", event);
  EXPECT_EQ(curl({"--data-binary", "@" + (dir.path() / "event.json").string(),
                  base + "/api/event/vm/create"}),
            "200");
  ::close(fd);
  // With the export gone its slot is free again.
  std::string summary;
  for (int i = 0; i < 50 && (summary = curl({base + "/api/summary"})) != "200"; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(summary, "200");
}

}  // namespace
}  // namespace pelorn::testing
