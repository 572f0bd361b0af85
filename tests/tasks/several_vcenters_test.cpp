// The event job against several simulators at once, each with a login of its own from one
// credentials file, and a session that serves many events of one vCenter.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "monitor/monitor.h"
#include "support/test_support.h"
#include "support/vcsim.h"
#include "tasks/job_fixture.h"
#include "tasks/process_events.h"
#include "utils/cert_operations.h"
#include "vcenter/credentials.h"

namespace pelorn::tasks {
namespace {

using pelorn::testing::Vcsim;
using pelorn::testing::VcsimVm;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<Vcsim> startSim(std::vector<std::string> flags) {
  auto sim = Vcsim::Start(std::move(flags));
  EXPECT_TRUE(sim.has_value()) << sim.error().Text();
  return sim ? std::move(*sim) : nullptr;
}

int64_t logins(Vcsim& sim) {
  auto n = sim.Logins();
  EXPECT_TRUE(n.has_value()) << n.error().Text();
  return n.value_or(-1);
}

class SeveralVcentersTest : public pelorn::testing::JobTest {
 protected:
  // Stores a VM-created event for `vm` of the vCenter at `source`, as the intake handler would.
  queries::Events addEvent(const VcsimVm& vm, const std::string& source) {
    queries::CreateEventParams p;
    p.CloudId = "ce-" + std::to_string(++events_);
    p.Source = source;
    p.EventTime = {nowUnix() - 60, true};
    p.ChainId = "1";
    p.VmId = queries::StringOrNull(vm.moref);
    p.VmName = queries::StringOrNull(vm.name);
    p.EventKey = {"1", true};
    p.DatacenterId = queries::StringOrNull(vm.datacenter);
    p.DatacenterName = queries::StringOrNull(vm.datacenter_name);
    p.ComputeResourceName = queries::StringOrNull(vm.cluster);
    auto e = Q().CreateEvent(Context::Background(), p);
    EXPECT_TRUE(e.has_value()) << e.error().Text();
    return e.value_or(queries::Events{});
  }
  int64_t processed(const queries::Events& e) {
    return sql_->Int("select Processed from Events where Eid = " + std::to_string(e.Eid));
  }
  int64_t rowsFrom(const Vcsim& sim) {
    return sql_->Int("select count(*) from Inventory where Vcenter = '" + sim.Url() + "'");
  }

  int events_ = 0;
};

// Three vCenters that each take only their own user and password, all named in one file: one
// over plain http, one over TLS verified with its own certificate as ca_file, one over TLS with a
// ca_file that did not sign its certificate. The default VCENTER_* login fits none of them.
// Every event of the first two becomes its row with one login per vCenter for all of them; the
// third fails alone, before any password went out; the monitor hears of each login and of the
// run; no password reaches the log.
TEST_F(SeveralVcentersTest, EachVcenterLogsInWithItsOwnLoginOncePerRun) {
  const std::string good_ca = dir_.File("vc-b.pem");
  const std::string wrong_ca = dir_.File("other-ca.pem");
  utils::GenerateCerts(wrong_ca, dir_.File("other-ca.key"));
  auto a = startSim({"-vm=2", "-user=alice", "-pass=alice-Pa55"});
  auto b = startSim({"-vm=2", "-tls", "-cert-out=" + good_ca, "-user=bob", "-pass=bob-Pa55"});
  auto c = startSim({"-vm=1", "-tls", "-user=carol", "-pass=carol-Pa55"});
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(b->CertFile(), good_ca);

  const std::string file = dir_.File("vcenters.json");
  pelorn::testing::WriteFile(file, R"({"http://)" + a->HostPort() +
                                       R"(": {"username": "alice", "password": "alice-Pa55"},
        ")" + b->HostPort() + R"(": {"username": "bob", "password": "bob-Pa55", "ca_file": ")" +
                                       good_ca + R"("},
        ")" + c->HostPort() + R"(": {"username": "carol", "password": "carol-Pa55",
                                      "ca_file": ")" +
                                       wrong_ca + R"("}})");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto creds = vcenter::Credentials::Load(file);
  ASSERT_TRUE(creds.has_value()) << creds.error().Text();
  // VCENTER_INSECURE stays "true" from the fixture: the file's hosts verify all the same.
  ::setenv("VCENTER_PASSWORD", "default-Pa55", 1);

  std::vector<queries::Events> good;
  for (const Vcsim* sim : {a.get(), b.get()}) {
    for (const VcsimVm& vm : sim->Vms()) good.push_back(addEvent(vm, sim->Url()));
  }
  const queries::Events refused = addEvent(c->Vms().front(), c->Url());
  ASSERT_EQ(good.size(), 8u);

  const auto monitor = monitor::Monitor::New();
  CronTask task(&log_.Logger(), db_.get(), {.monitor = monitor.get(), .credentials = &*creds});
  ASSERT_OK(task.RunVmCheck(Context::Background(), log_.Logger()));

  for (const auto& e : good) EXPECT_EQ(processed(e), 1) << e.Source << " " << e.VmId.String;
  EXPECT_EQ(rowsFrom(*a), 4);
  EXPECT_EQ(rowsFrom(*b), 4);
  EXPECT_EQ(processed(refused), 0);
  EXPECT_EQ(rowsFrom(*c), 0);
  EXPECT_EQ(logins(*a), 1);
  EXPECT_EQ(logins(*b), 1);
  EXPECT_EQ(logins(*c), 0) << "the certificate check failed before the login";

  EXPECT_EQ(log_.With({R"("level":"INFO")", "inventory row written", R"("iid":)",
                       R"("vcenter":")" + b->Url() + "\""})
                .size(),
            4u);
  EXPECT_EQ(log_.With({R"("level":"ERROR")", R"("event_id":)" + std::to_string(refused.Eid),
                       R"("vcenter":")" + c->Url() + "\""})
                .size(),
            1u);
  EXPECT_EQ(log_.With({R"("level":"INFO")", "event run done", R"("done":8)", R"("failed":1)",
                       R"("skipped":0)"})
                .size(),
            1u);

  const auto run = monitor->LastJobRun();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->done, 8);
  EXPECT_EQ(run->failed, 1);
  const auto states = monitor->Vcenters();
  ASSERT_EQ(states.size(), 3u);
  for (const auto& s : states) {
    SCOPED_TRACE(s.host);
    const bool is_c = s.host == c->HostPort();
    EXPECT_TRUE(is_c || s.host == a->HostPort() || s.host == b->HostPort());
    EXPECT_EQ(s.last_login.has_value(), !is_c);
    EXPECT_EQ(s.last_error.empty(), !is_c);
  }

  // A second run: nothing to do for a and b, c is waiting out its pause; the run stays quiet.
  ASSERT_OK(task.RunVmCheck(Context::Background(), log_.Logger()));
  EXPECT_EQ(logins(*a), 1);
  EXPECT_EQ(log_.Count("event run done"), 1u);

  const std::string raw = log_.Raw();
  for (const char* secret : {"alice-Pa55", "bob-Pa55", "carol-Pa55", "default-Pa55"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
}

// One session serves all the events of its vCenter in a run, though together they take longer
// than VCENTER_SESSION_TIMEOUT: the deadline bounds each lookup, not the session. Each lookup
// here takes three calls of 400 ms, well inside the 3 s one lookup may take.
TEST_F(SeveralVcentersTest, ALongSessionIsNotCutOffByOneLookupsDeadline) {
  auto sim = startSim({"-vm=2", "-method-delay", "RetrievePropertiesEx=400"});
  ASSERT_TRUE(sim);
  ::setenv("VCENTER_ALLOWED_HOSTS", ("http://" + sim->HostPort()).c_str(), 1);
  ::setenv("VCENTER_SESSION_TIMEOUT", "3s", 1);
  std::vector<queries::Events> events;
  for (const VcsimVm& vm : sim->Vms()) events.push_back(addEvent(vm, sim->Url()));
  ASSERT_EQ(events.size(), 4u);

  CronTask task(&log_.Logger(), db_.get());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_OK(task.RunVmCheck(Context::Background(), log_.Logger()));
  const auto took = std::chrono::steady_clock::now() - started;
  ::unsetenv("VCENTER_SESSION_TIMEOUT");

  ASSERT_GT(took, std::chrono::seconds(3)) << "the session outlasted one lookup's deadline";
  for (const auto& e : events) EXPECT_EQ(processed(e), 1) << e.VmId.String;
  EXPECT_EQ(logins(*sim), 1);
}

// A vCenter the file does not name is verified with VCENTER_CA_FILE when it is set, and with
// the system's store (which does not know the simulator's certificate) when it is not.
TEST_F(SeveralVcentersTest, VcenterCaFileVerifiesTheOtherVcenters) {
  const std::string ca = dir_.File("vc.pem");
  auto sim = startSim({"-vm=1", "-tls", "-cert-out=" + ca});
  ASSERT_TRUE(sim);
  ::setenv("VCENTER_ALLOWED_HOSTS", sim->HostPort().c_str(), 1);
  ::unsetenv("VCENTER_INSECURE");
  const auto e = addEvent(sim->Vms().front(), sim->Url());

  ::unsetenv("VCENTER_CA_FILE");
  CronTask unverified(&log_.Logger(), db_.get());
  ASSERT_OK(unverified.RunVmCheck(Context::Background(), log_.Logger()));
  EXPECT_EQ(processed(e), 0);
  EXPECT_EQ(logins(*sim), 0);

  ::setenv("VCENTER_CA_FILE", ca.c_str(), 1);
  CronTask verified(&log_.Logger(), db_.get());
  ASSERT_OK(verified.RunVmCheck(Context::Background(), log_.Logger()));
  ::unsetenv("VCENTER_CA_FILE");
  EXPECT_EQ(processed(e), 1);
  EXPECT_EQ(logins(*sim), 1);
}

}  // namespace
}  // namespace pelorn::tasks
