#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "support/process.h"
#include "support/test_support.h"
#include "support/vcsim.h"
#include "tasks/job_fixture.h"
#include "tasks/process_events.h"

namespace pelorn::tasks {
namespace {

using namespace std::chrono_literals;
using pelorn::testing::Process;
using pelorn::testing::ProcessOptions;
using pelorn::testing::RawDb;
using pelorn::testing::TempDir;
using pelorn::testing::CreatedEvent;
using pelorn::testing::Eventually;
using pelorn::testing::Vcsim;
using pelorn::testing::VcsimVm;

// The service started on a database of its own in a fresh directory, with `env` on top of a
// quiet loopback set-up, and the ways these tests talk to it.
class Service {
 public:
  explicit Service(std::map<std::string, std::string> env) {
    pelorn::testing::WriteFile(dir_.path() / ".env", "# settings come from the environment\n");
    // Present in the working directory, so the service does not look beside its executable.
    pelorn::testing::WriteFile(dir_.path() / "db.sqlite3", "");
    port_ = pelorn::testing::FreePort();
    ProcessOptions options;
    options.exe = pelorn::testing::BinaryDir() / "pelorn";
    options.cwd = dir_.path();
    options.unset = {"API_TOKEN",
                     "BIND_DISABLE_TLS",
                     "TLS_CERT_FILE",
                     "TLS_KEY_FILE",
                     "LOG_OUTPUT",
                     "VCENTER_USERNAME",
                     "VCENTER_PASSWORD",
                     "VCENTER_ALLOWED_HOSTS",
                     "VCENTER_CA_FILE",
                     "VCENTER_INSECURE",
                     "VCENTER_CREDENTIALS_FILE",
                     "VCENTER_SETTLE_SECONDS"};
    options.env = {
        {"BIND_IP", "127.0.0.1"}, {"BIND_PORT", std::to_string(port_)}, {"LOG_LEVEL", "debug"}};
    for (auto& [k, v] : env) options.env[k] = v;
    process_ = std::make_unique<Process>(options);
  }
  ~Service() {
    if (process_->Signal(SIGINT)) (void)process_->Wait(30s);
  }

  const TempDir& Dir() const { return dir_; }
  Process& Proc() { return *process_; }
  // The HTTP status of one create event posted; "000" when nothing answered.
  std::string Post(const std::string& body) {
    const auto file = dir_.path() / ("event-" + std::to_string(++posts_) + ".json");
    pelorn::testing::WriteFile(file, body);
    const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/api/event/vm/create";
    return pelorn::testing::RunCommand({"curl", "-sk", "--max-time", "10", "-o", "/dev/null", "-w",
                                        "%{http_code}", "--data-binary", "@" + file.string(), url},
                                       15s)
        .out;
  }
  // How often the log holds `text` so far.
  std::size_t Count(std::string_view text) {
    const std::string out = process_->Stdout();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  std::size_t Runs() { return Count("Started Events processing"); }
  int64_t Processed(const std::string& cloud_id) {
    RawDb sql(dir_.File("db.sqlite3"));
    return sql.Int(R"(select count(*) from "Events" where "Processed" = 1 and "CloudId" = ')" +
                   cloud_id + "'");
  }

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  int posts_ = 0;
  std::unique_ptr<Process> process_;
};

// The whole service against the simulator: create events posted over HTTPS become inventory
// rows at the job's runs, once each; a vCenter outside VCENTER_ALLOWED_HOSTS is never asked.
TEST(ProcessEventsService, PostedEventsBecomeInventoryRows) {
  const auto exe = pelorn::testing::BinaryDir() / "pelorn";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  auto sim = Vcsim::Start({"-vm=1", "-off=DC0_H0_VM0", "-place=DC0_H0_VM0=Team"});
  ASSERT_TRUE(sim.has_value()) << sim.error().Text();
  auto outside = Vcsim::Start({"-vm=1"});
  ASSERT_TRUE(outside.has_value()) << outside.error().Text();

  Service service({{"VCENTER_POLLING_SECONDS", "1s"},
                   {"VCENTER_USERNAME", "user"},
                   {"VCENTER_PASSWORD", "pass"},
                   {"VCENTER_INSECURE", "true"},
                   {"VCENTER_ALLOWED_HOSTS", "http://" + (*sim)->HostPort()}});

  const VcsimVm& off = *(*sim)->Vm("DC0_H0_VM0");
  const VcsimVm& on = *(*sim)->Vm("DC0_C0_RP0_VM0");
  ASSERT_TRUE(Eventually(
      [&] { return service.Post(CreatedEvent(off, "ce-off", (*sim)->Url())) == "200"; }, 60s))
      << service.Proc().Stderr();
  ASSERT_EQ(service.Post(CreatedEvent(on, "ce-on", (*sim)->Url())), "200");
  ASSERT_EQ(
      service.Post(CreatedEvent(*(*outside)->Vm("DC0_H0_VM0"), "ce-outside", (*outside)->Url())),
      "200");

  RawDb sql(service.Dir().File("db.sqlite3"));
  ASSERT_TRUE(Eventually(
      [&] { return sql.Int(R"(select count(*) from "Events" where "Processed" = 1)") == 2; }, 90s))
      << service.Proc().Stdout();
  // A few more runs must neither add rows nor reach the other vCenter.
  const std::size_t seen = service.Runs();
  ASSERT_TRUE(Eventually([&] { return service.Runs() >= seen + 2; }, 60s));

  EXPECT_EQ(sql.Int(R"(select count(*) from "Inventory")"), 2);
  for (const VcsimVm* vm : {&off, &on}) {
    SCOPED_TRACE(vm->name);
    const std::string where = " from \"Inventory\" where \"VmId\" = '" + vm->moref + "'";
    EXPECT_EQ(sql.Int("select count(*)" + where + " and \"Name\" = '" + vm->name +
                      "' and \"Folder\" = '" + vm->folder + "' and \"Vcenter\" = '" +
                      (*sim)->Url() + "' and \"EventKey\" = '4242'"),
              1);
    EXPECT_EQ(sql.Int("select \"PowerState\"" + where), vm->power_state == "poweredOn" ? 1 : 0);
    EXPECT_EQ(sql.Int("select \"InitialVcpus\"" + where), vm->num_cpu);
    EXPECT_EQ(sql.Int("select \"InitialRam\"" + where), vm->memory_mb);
    EXPECT_EQ(sql.Int("select cast(\"ProvisionedDisk\" as integer)" + where), 10);
  }
  EXPECT_EQ(off.folder, "/vm/Team");
  EXPECT_EQ(sql.Int(R"(select "Processed" from "Events" where "CloudId" = 'ce-outside')"), 0);
  auto asked = (*outside)->Requests();
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(*asked, 0);

  ASSERT_TRUE(service.Proc().WaitSignalCaught(SIGINT, 10s));
  ASSERT_TRUE(service.Proc().Signal(SIGINT));
  const auto status = service.Proc().Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

// With an interval of an hour a new create event is still processed within seconds: it wakes
// the job after VCENTER_SETTLE_SECONDS. An event stored while that run works (its lookups are
// slowed down) is not in it, and the wake it makes leads to one more run after it. The vCenter
// takes only the login of the credentials file, and no password reaches the debug log.
TEST(ProcessEventsService, NewEventWakesTheJobAfterTheSettleDelay) {
  auto sim = Vcsim::Start(
      {"-vm=1", "-user=svc", "-pass=svc-Pa55-wake", "-method-delay", "RetrievePropertiesEx=1000"});
  ASSERT_TRUE(sim.has_value()) << sim.error().Text();
  TempDir secrets;
  const std::string file = secrets.File("vcenters.json");
  pelorn::testing::WriteFile(file, R"({"http://)" + (*sim)->HostPort() +
                                       R"(": {"username": "svc", "password": "svc-Pa55-wake"}})");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  Service service({{"VCENTER_POLLING_SECONDS", "1h"},
                   {"VCENTER_SETTLE_SECONDS", "1"},
                   {"VCENTER_CREDENTIALS_FILE", file},
                   {"VCENTER_PASSWORD", "default-Pa55-wake"}});
  // The first planned run comes a few seconds after the start; the next one an hour later.
  ASSERT_TRUE(Eventually([&] { return service.Runs() == 1; }, 60s)) << service.Proc().Stdout();

  const VcsimVm& first = *(*sim)->Vm("DC0_H0_VM0");
  const VcsimVm& second = *(*sim)->Vm("DC0_C0_RP0_VM0");
  ASSERT_EQ(service.Post(CreatedEvent(first, "ce-first", (*sim)->Url())), "200");
  // The woken run is in its slow lookup: the second event comes during it.
  ASSERT_TRUE(Eventually([&] { return service.Count("Checking event") == 1; }, 60s))
      << service.Proc().Stdout();
  ASSERT_EQ(service.Post(CreatedEvent(second, "ce-second", (*sim)->Url())), "200");
  ASSERT_TRUE(Eventually(
      [&] { return service.Processed("ce-first") + service.Processed("ce-second") == 2; }, 90s))
      << service.Proc().Stdout();
  ASSERT_TRUE(Eventually([&] { return service.Count("event run done") == 2; }, 30s));
  EXPECT_EQ(service.Count(R"(msg="event run done" done=1 failed=0 skipped=0)"), 2u)
      << "one run per event: the second came during the first one's run" << service.Proc().Stdout();
  EXPECT_EQ(service.Runs(), 3u);
  auto logins = (*sim)->Logins();
  ASSERT_TRUE(logins.has_value());
  EXPECT_EQ(*logins, 2) << "one per run";

  const std::string all = service.Proc().Stdout() + service.Proc().Stderr();
  EXPECT_EQ(all.find("svc-Pa55-wake"), std::string::npos);
  EXPECT_EQ(all.find("default-Pa55-wake"), std::string::npos);
}

// VCENTER_SETTLE_SECONDS=0: a new event waits for the interval, as before there was a wake.
TEST(ProcessEventsService, NoSettleDelayLeavesEventsToTheInterval) {
  auto sim = Vcsim::Start({"-vm=1"});
  ASSERT_TRUE(sim.has_value()) << sim.error().Text();
  Service service({{"VCENTER_POLLING_SECONDS", "1h"},
                   {"VCENTER_SETTLE_SECONDS", "0"},
                   {"VCENTER_USERNAME", "user"},
                   {"VCENTER_PASSWORD", "pass"},
                   {"VCENTER_ALLOWED_HOSTS", "http://" + (*sim)->HostPort()}});
  ASSERT_TRUE(Eventually([&] { return service.Runs() == 1; }, 60s)) << service.Proc().Stdout();
  ASSERT_EQ(service.Post(CreatedEvent(*(*sim)->Vm("DC0_H0_VM0"), "ce-waits", (*sim)->Url())), "200");
  // Well past the default settle delay of 5 s: no run came for the event.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(service.Runs(), 1u);
  EXPECT_EQ(service.Processed("ce-waits"), 0);
}

}  // namespace
}  // namespace pelorn::tasks
