#include "tasks/process_events.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/queries/queries.h"
#include "db/queries/records.h"
#include "server/handler/handler.h"
#include "server/http/http.h"
#include "support/test_support.h"
#include "support/vcsim.h"
#include "tasks/job_fixture.h"
#include "vcenter/hostile_vcenter.h"

namespace pelorn::tasks {
namespace {

using namespace std::chrono_literals;
using pelorn::testing::Vcsim;
using pelorn::testing::VcsimVm;
using queries::NullableFloat64;
using queries::NullableInt64;
using queries::NullableString;

constexpr int64_t kGiB = int64_t{1} << 30;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One simulator for the whole suite, shaped so that every column of the row has a case:
//   DC0_H0_VM0      disks 10 GiB + 512 MiB, folder /vm/Apps/Web, 4 vCPUs, 8192 MiB, powered off
//   DC0_H0_VM1      disks 40 GiB + 1.5 GiB + (1 GiB - 1 B), SRM placeholder (by extension key)
//   DC0_H0_VM2      no disks, 0 vCPUs, the SRM text only in the managed-by type
//   DC0_C0_RP0_VM0  a template (no resource pool)
//   DC0_C0_RP0_VM1  no config at all
class ProcessEventsTest : public pelorn::testing::SimulatorJobTest<ProcessEventsTest> {
 protected:
  static void SetUpTestSuite() {
    StartSimulator({
        "-vm=3",
        "-disks=DC0_H0_VM0=" + std::to_string(10 * kGiB) + ":" + std::to_string(512 << 20),
        "-place=DC0_H0_VM0=Apps/Web",
        "-hw=DC0_H0_VM0=4:8192",
        "-off=DC0_H0_VM0",
        "-disks=DC0_H0_VM1=" + std::to_string(40 * kGiB) + ":" + std::to_string(kGiB * 3 / 2) +
            ":" + std::to_string(kGiB - 1),
        "-managed-by=DC0_H0_VM1=com.vmware.vcDr:placeholderVm",
        "-hw=DC0_H0_VM1=2:4096",
        "-disks=DC0_H0_VM2=",
        "-hw=DC0_H0_VM2=0:1024",
        "-managed-by=DC0_H0_VM2=com.example.backup:com.vmware.vcDr",
        "-template=DC0_C0_RP0_VM0",
        "-no-config=DC0_C0_RP0_VM1",
    });
  }

  const VcsimVm& vm(std::string_view name) {
    const VcsimVm* v = sim_->Vm(name);
    EXPECT_NE(v, nullptr) << name;
    static const VcsimVm kNone;
    return v ? *v : kNone;
  }

  // Stores a VM-created event for `v` as the intake handler would.
  queries::Events addEvent(const VcsimVm& v, std::string cloud_id, int64_t age_seconds = 60,
                           std::string source = "") {
    queries::CreateEventParams p;
    p.CloudId = std::move(cloud_id);
    p.Source = source.empty() ? sim_->Url() : source;
    p.EventTime = {nowUnix() - age_seconds, true};
    p.ChainId = "77";
    p.VmId = queries::StringOrNull(v.moref);
    p.VmName = {"name-in-event", true};
    p.EventKey = {"812", true};
    p.DatacenterId = queries::StringOrNull(v.datacenter);
    p.DatacenterName = queries::StringOrNull(v.datacenter_name);
    p.ComputeResourceId = {"domain-c1", true};
    p.ComputeResourceName = queries::StringOrNull(v.cluster);
    p.UserName = {"admin", true};
    auto e = Q().CreateEvent(Context::Background(), p);
    EXPECT_TRUE(e.has_value()) << e.error().Text();
    return e.value_or(queries::Events{});
  }

  void run(const Context& ctx = Context::Background()) {
    CronTask task{&log_.Logger(), db_.get()};
    EXPECT_OK(task.RunVmCheck(ctx, log_.Logger()));
  }

  int64_t processed(const queries::Events& e) {
    return sql_->Int("select Processed from Events where Eid = " + std::to_string(e.Eid));
  }
  int64_t rowsFor(const queries::Events& e) {
    return sql_->Int("select count(*) from Inventory where CloudId = '" + e.CloudId + "'");
  }
  queries::Inventory rowOf(const queries::Events& e) {
    auto r = Q().GetInventoryVmId(Context::Background(), {e.VmId, e.DatacenterName});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(queries::Inventory{});
  }
  // A job that keeps its pauses from run to run, on a clock the test sets.
  struct ClockedJob {
    std::shared_ptr<std::chrono::system_clock::time_point> clock =
        std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
    std::chrono::system_clock::time_point start = *clock;
    std::unique_ptr<CronTask> task;
    log::Logger* logger = nullptr;
    // One run at `start` + `offset`.
    void RunAt(std::chrono::seconds offset) {
      *clock = start + offset;
      EXPECT_OK(task->RunVmCheck(Context::Background(), *logger));
    }
  };
  ClockedJob clockedJob(int64_t page_size = 500) {
    ClockedJob job;
    job.logger = &log_.Logger();
    job.task = std::make_unique<CronTask>(
        &log_.Logger(), db_.get(),
        CronOptions{
            .interval = 60s, .now = [c = job.clock] { return *c; }, .page_size = page_size});
    return job;
  }

  int64_t simRequests() {
    auto n = sim_->Requests();
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n.value_or(-1);
  }
};

// The whole road: every column of each row comes from the simulator or the event, values of one
// event never reach the next one's row, and a second run adds nothing.
TEST_F(ProcessEventsTest, EventBecomesOneInventoryRow) {
  const struct {
    std::string vm;
    NullableFloat64 disk;
    std::optional<NullableInt64> vcpus;  // nullopt: the simulator's default
    std::optional<NullableInt64> ram;
    int64_t srm;
    int64_t is_template;
    int64_t power;
    NullableString folder;
    bool has_pool;
  } cases[] = {
      {"DC0_H0_VM0",
       {10, true},
       NullableInt64{4, true},
       NullableInt64{8192, true},
       0,
       0,
       0,
       {"/vm/Apps/Web", true},
       true},
      {"DC0_H0_VM1",
       {41, true},
       NullableInt64{2, true},
       NullableInt64{4096, true},
       1,
       0,
       1,
       {"/vm", true},
       true},
      // Right after the SRM VM with three disks: nothing of it may carry over.
      {"DC0_H0_VM2", {}, NullableInt64{}, NullableInt64{1024, true}, 0, 0, 1, {"/vm", true}, true},
      {"DC0_C0_RP0_VM0", {10, true}, std::nullopt, std::nullopt, 0, 1, -1, {"/vm", true}, false},
  };
  std::vector<queries::Events> events;
  for (const auto& c : cases) events.push_back(addEvent(vm(c.vm), "ce-" + c.vm));

  run();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& e = events[i];
    const VcsimVm& v = vm(c.vm);
    SCOPED_TRACE(c.vm);
    EXPECT_EQ(processed(e), 1);
    ASSERT_EQ(rowsFor(e), 1);
    const queries::Inventory row = rowOf(e);
    EXPECT_EQ(row.Name, v.name);
    EXPECT_NE(row.Name, "name-in-event");
    EXPECT_EQ(row.Vcenter, sim_->Url());
    EXPECT_EQ(row.VmId, (NullableString{v.moref, true}));
    EXPECT_EQ(row.EventKey, (NullableString{"812", true}));
    EXPECT_EQ(row.CloudId, (NullableString{"ce-" + c.vm, true}));
    EXPECT_EQ(row.CreationTime, e.EventTime);
    EXPECT_EQ(row.DeletionTime, NullableInt64{});
    if (c.has_pool) {
      EXPECT_EQ(row.ResourcePool, (NullableString{v.resource_pool, true}));
      EXPECT_FALSE(v.resource_pool.empty());
    } else {
      EXPECT_EQ(row.ResourcePool, NullableString{});
    }
    EXPECT_EQ(row.VmType, NullableString{});
    EXPECT_EQ(row.Datacenter, (NullableString{v.datacenter_name, true}));
    EXPECT_EQ(row.Cluster, (NullableString{v.cluster, true}));
    EXPECT_EQ(row.Folder, c.folder);
    EXPECT_EQ(row.ProvisionedDisk, c.disk);
    EXPECT_EQ(row.InitialVcpus, c.vcpus.value_or(NullableInt64{v.num_cpu, true}));
    EXPECT_EQ(row.InitialRam, c.ram.value_or(NullableInt64{v.memory_mb, true}));
    EXPECT_EQ(row.SrmPlaceholder, (NullableInt64{c.srm, true}));
    EXPECT_EQ(row.IsTemplate, (NullableInt64{c.is_template, true}));
    const int64_t power = c.power >= 0 ? c.power : (v.power_state == "poweredOn" ? 1 : 0);
    EXPECT_EQ(row.PowerState, (NullableInt64{power, true}));
  }
  EXPECT_EQ(vm("DC0_H0_VM0").power_state, "poweredOff");
  EXPECT_EQ(log_.With({"VM has runtime data", "poweredOff"}).size(), 1u);
  EXPECT_EQ(log_.Count("VM ManagedBy indicates managed by SRM"), 1u);

  const int64_t before = simRequests();
  run();
  for (const auto& e : events) EXPECT_EQ(rowsFor(e), 1) << e.CloudId;
  EXPECT_EQ(simRequests(), before) << "a processed event is not looked up again";
}

// Events that cannot be completed stay unprocessed and are retried at the next run, while the
// events around them are written.
TEST_F(ProcessEventsTest, IncompleteEventsStayUnprocessed) {
  const auto before = addEvent(vm("DC0_H0_VM1"), "ce-before");
  const auto no_config = addEvent(vm("DC0_C0_RP0_VM1"), "ce-no-config");
  VcsimVm unknown = vm("DC0_H0_VM1");
  unknown.moref = "vm-999999";
  const auto missing = addEvent(unknown, "ce-missing");
  const auto after = addEvent(vm("DC0_H0_VM2"), "ce-after");

  run();
  EXPECT_EQ(processed(before), 1);
  EXPECT_EQ(processed(after), 1);
  for (const auto& e : {no_config, missing}) {
    SCOPED_TRACE(e.CloudId);
    EXPECT_EQ(processed(e), 0);
    EXPECT_EQ(rowsFor(e), 0);
  }
  EXPECT_EQ(log_.Count("Empty VM config"), 1u);
  EXPECT_EQ(log_.With({"didn't find VM", "vm-999999"}).size(), 1u);

  run();
  EXPECT_EQ(log_.Count("Empty VM config"), 2u) << "retried at the next run";
  EXPECT_EQ(log_.With({"didn't find VM", "vm-999999"}).size(), 2u);
  EXPECT_EQ(rowsFor(before), 1);
}

// A login the vCenter refuses, a source outside VCENTER_ALLOWED_HOSTS and a source that is no
// address at all each skip their event; the process and the run go on.
TEST_F(ProcessEventsTest, UnreachableVcenterSkipsEvent) {
  ::setenv("VCENTER_USERNAME", "", 1);  // the simulator refuses an empty user
  const auto refused = addEvent(vm("DC0_H0_VM0"), "ce-refused");
  run();
  EXPECT_EQ(processed(refused), 0);
  EXPECT_EQ(rowsFor(refused), 0);
  EXPECT_GE(log_.Count("Unable to connect to vCenter"), 1u);

  ::setenv("VCENTER_USERNAME", "user", 1);
  ::setenv("VCENTER_ALLOWED_HOSTS", "vcenter.example.com", 1);
  const int64_t requests = simRequests();
  run();
  EXPECT_EQ(processed(refused), 0);
  EXPECT_EQ(simRequests(), requests) << "a host outside the allowed list is never contacted";

  ::setenv("VCENTER_ALLOWED_HOSTS", ("http://" + sim_->HostPort()).c_str(), 1);
  const auto bad_source = addEvent(vm("DC0_H0_VM1"), "ce-bad-source", 120, "https://[::1/sdk");
  run();
  EXPECT_EQ(processed(bad_source), 0);
  EXPECT_EQ(processed(refused), 1) << "allowed again, and the bad source before it did not stop"
                                      " the run";
  EXPECT_EQ(rowsFor(refused), 1);
}

// Within one run a source whose login fails is asked once: its later events are skipped and
// counted in one line at the end, and the events of a reachable source between them are written.
TEST_F(ProcessEventsTest, RefusedSourceIsAskedOncePerRun) {
  const std::string forbidden = "https://vcenter.example.com/sdk";
  std::vector<queries::Events> good;
  std::vector<queries::Events> bad;
  bad.push_back(addEvent(vm("DC0_H0_VM0"), "ce-bad-1", 70, forbidden));
  good.push_back(addEvent(vm("DC0_H0_VM0"), "ce-good-1", 69));
  bad.push_back(addEvent(vm("DC0_H0_VM1"), "ce-bad-2", 68, forbidden));
  bad.push_back(addEvent(vm("DC0_H0_VM2"), "ce-bad-3", 67, forbidden));
  good.push_back(addEvent(vm("DC0_H0_VM1"), "ce-good-2", 66));
  run();
  for (const auto& e : good) EXPECT_EQ(processed(e), 1) << e.CloudId;
  for (const auto& e : bad) EXPECT_EQ(processed(e), 0) << e.CloudId;
  EXPECT_EQ(log_.Count("vCenter address is not in VCENTER_ALLOWED_HOSTS"), 1u);
  EXPECT_EQ(log_.With({"skipped events of unreachable vCenter", "\"source\":\"" + forbidden + "\"",
                       "\"skipped\":2"})
                .size(),
            1u);

  // A vCenter that refuses the login: one try, not one per event. (A VM without a row yet: one
  // that has its row is not looked up at all.)
  ::setenv("VCENTER_USERNAME", "", 1);
  for (int i = 0; i < 3; ++i) addEvent(vm("DC0_H0_VM2"), "ce-refused-" + std::to_string(i), 60 - i);
  run();
  EXPECT_EQ(log_.Count("Unable to connect to vCenter"), 1u);
  EXPECT_EQ(
      log_.With({"skipped events of unreachable vCenter", sim_->Url(), "\"skipped\":2"}).size(),
      1u);
}

// A vCenter that takes the login and then stops answering costs one dialogue per run too: its
// other events are skipped, not each held for the whole dialogue deadline.
TEST_F(ProcessEventsTest, SourceThatStopsAnsweringIsAskedOncePerRun) {
  vcenter::vctest::HostileVcenter hung("drip", {"--on", "RetrievePropertiesEx", "--drip", "30"});
  ::setenv("VCENTER_ALLOWED_HOSTS", ("http://" + hung.HostPort()).c_str(), 1);
  ::setenv("VCENTER_CALL_TIMEOUT", "1s", 1);
  ::setenv("VCENTER_SESSION_TIMEOUT", "2s", 1);
  for (int i = 0; i < 3; ++i)
    addEvent(vm("DC0_H0_VM0"), "ce-hung-" + std::to_string(i), 60 - i, hung.Url());
  run();
  ::unsetenv("VCENTER_CALL_TIMEOUT");
  ::unsetenv("VCENTER_SESSION_TIMEOUT");
  EXPECT_EQ(log_.Count("Checking event"), 1u);
  EXPECT_EQ(log_.With({"skipped events of unreachable vCenter", "\"skipped\":2"}).size(), 1u);
}

// The same failure from the same source is written once per run, the repeats counted in one
// line at the end of the run.
TEST_F(ProcessEventsTest, RepeatedFailureIsSummarisedPerSource) {
  for (int i = 0; i < 4; ++i) addEvent(vm("DC0_C0_RP0_VM1"), "ce-no-config-" + std::to_string(i));
  run();
  EXPECT_EQ(log_.With({"\"msg\":\"Empty VM config\""}).size(), 1u);
  EXPECT_EQ(log_.With({"failure repeated for more events", sim_->Url(),
                       "\"cause\":\"Empty VM config\"", "\"count\":3"})
                .size(),
            1u);
  EXPECT_EQ(log_.Count("Not adding to Inventory due to missing vcenter config property"), 4u)
      << "every event is still tried";
}

// A failed event is not tried at the next run but once its pause has passed, the pause doubling
// with each failure; a refused source waits out its pause the same way, with its events.
TEST_F(ProcessEventsTest, FailedWorkWaitsOutItsPause) {
  auto job = clockedJob();
  addEvent(vm("DC0_C0_RP0_VM1"), "ce-no-config");
  const struct {
    std::chrono::seconds at;
    std::size_t tries;
  } runs[] = {{0s, 1}, {60s, 1}, {61s, 2}, {181s, 2}, {182s, 3}, {422s, 3}, {423s, 4}};
  std::size_t tried = 0;
  for (const auto& r : runs) {
    SCOPED_TRACE(r.at.count());
    const int64_t requests = simRequests();
    job.RunAt(r.at);
    EXPECT_EQ(log_.Count("Empty VM config"), r.tries);
    if (r.tries == tried) {
      EXPECT_EQ(simRequests(), requests) << "a waiting event costs nothing";
    }
    tried = r.tries;
  }

  auto refused_job = clockedJob();
  ::setenv("VCENTER_USERNAME", "", 1);
  const auto e = addEvent(vm("DC0_H0_VM0"), "ce-refused");
  refused_job.RunAt(0s);
  EXPECT_EQ(log_.Count("Unable to connect to vCenter"), 1u);
  ::setenv("VCENTER_USERNAME", "user", 1);
  refused_job.RunAt(60s);
  EXPECT_EQ(processed(e), 0) << "the source waits out its pause";
  refused_job.RunAt(61s);
  EXPECT_EQ(processed(e), 1);
  EXPECT_EQ(rowsFor(e), 1);
}

// The pause starts at one interval, doubles per failure up to an hour (or one interval when that
// is longer) but never past the event's day, and ends with the event's success.
TEST(RetryPauses, DoublesUpToAnHour) {
  using Clock = std::chrono::system_clock;
  const struct {
    std::chrono::nanoseconds interval;
    std::vector<std::chrono::seconds> pauses;
  } cases[] = {
      {60s, {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s}},
      {10min, {600s, 1200s, 2400s, 3600s, 3600s}},
      {2h, {7200s, 7200s}},
  };
  queries::Events event;
  event.Eid = 7;
  event.Source = "https://vc/sdk";
  event.EventTime = {Clock::to_time_t(Clock::now()), true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.count());
    RetryPauses pauses(c.interval);
    Clock::time_point t = Clock::now();
    EXPECT_TRUE(pauses.Due(event, t));
    for (const auto pause : c.pauses) {
      pauses.EventFailed(event, t);
      EXPECT_FALSE(pauses.Due(event, t + pause));
      t += pause + 1s;
      EXPECT_TRUE(pauses.Due(event, t));
    }
    pauses.EventDone(event);
    pauses.SourceFailed(event.Source, t);
    EXPECT_FALSE(pauses.Due(event, t + c.pauses[0]));
    EXPECT_TRUE(pauses.Due(event, t + c.pauses[0] + 1s));
    pauses.SourceFailed(event.Source, t);
    pauses.SourceReachable(event.Source);
    EXPECT_TRUE(pauses.Due(event, t));
    pauses.EventFailed(event, t);
    pauses.Forget(event.EventTime.Int64, t);
    EXPECT_TRUE(pauses.Due(event, t)) << "out of the window: forgotten";
  }

  // Half an hour before the event leaves its day an hour's pause is cut to end two intervals
  // before that.
  RetryPauses pauses(60s);
  const Clock::time_point t = Clock::now();
  event.EventTime = {Clock::to_time_t(t) - 24 * 3600 + 1800, true};
  for (int i = 0; i < 8; ++i) pauses.EventFailed(event, t);
  EXPECT_FALSE(pauses.Due(event, t + 1500s));
  EXPECT_TRUE(pauses.Due(event, t + 1680s));
}

// Pages of two over events of one and the same time: each is worked on once. Five VMs, so that
// each event gets a row of its own.
TEST_F(ProcessEventsTest, PagesCoverEqualTimesOnce) {
  auto job = clockedJob(2);
  std::vector<queries::Events> events;
  for (const char* name :
       {"DC0_H0_VM0", "DC0_H0_VM1", "DC0_H0_VM2", "DC0_C0_RP0_VM0", "DC0_C0_RP0_VM2"}) {
    events.push_back(addEvent(vm(name), "ce-page-" + std::to_string(events.size())));
  }
  sql_->Exec("update Events set EventTime = " + std::to_string(nowUnix() - 30));
  job.RunAt(0s);
  for (const auto& e : events) {
    EXPECT_EQ(processed(e), 1) << e.CloudId;
    EXPECT_EQ(rowsFor(e), 1) << e.CloudId;
  }
  EXPECT_EQ(log_.Count("Checking event"), events.size());
}

// Only the last calendar day is listed: an event 25 hours old is left alone for good, one of 23
// hours is still tried.
TEST_F(ProcessEventsTest, OneDayCutOff) {
  const auto old_event = addEvent(vm("DC0_H0_VM0"), "ce-25h", 25 * 3600);
  const auto recent = addEvent(vm("DC0_H0_VM0"), "ce-23h", 23 * 3600);
  run();
  EXPECT_EQ(processed(old_event), 0);
  EXPECT_EQ(rowsFor(old_event), 0);
  EXPECT_EQ(processed(recent), 1);
  EXPECT_EQ(rowsFor(recent), 1);
}

// Shutdown cancels the run's context: no event is started after that, nothing is written.
TEST_F(ProcessEventsTest, CancelledContextEndsRunWithoutWriting) {
  const auto e1 = addEvent(vm("DC0_H0_VM0"), "ce-1");
  const auto e2 = addEvent(vm("DC0_H0_VM1"), "ce-2");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  const int64_t requests = simRequests();
  run(ctx);
  EXPECT_EQ(simRequests(), requests);
  for (const auto& e : {e1, e2}) {
    EXPECT_EQ(processed(e), 0);
    EXPECT_EQ(rowsFor(e), 0);
  }
  EXPECT_EQ(sql_->Int("select count(*) from Inventory"), 0);
}

// The row and the processed mark commit together: when marking fails the row is gone as well,
// so the retry writes the only row; when the insert fails nothing is marked.
TEST_F(ProcessEventsTest, RowAndMarkCommitTogether) {
  const auto e = addEvent(vm("DC0_H0_VM0"), "ce-tx");
  sql_->Exec(
      "create trigger no_mark before update on Events begin select raise(abort, 'mark refused'); "
      "end;");
  run();
  EXPECT_EQ(log_.With({"Unable to mark this event as processed", "mark refused"}).size(), 1u);
  EXPECT_EQ(processed(e), 0);
  EXPECT_EQ(rowsFor(e), 0) << "the insert was rolled back with the failed mark";

  sql_->Exec("drop trigger no_mark;");
  sql_->Exec(
      "create trigger no_insert before insert on Inventory begin select raise(abort, 'insert "
      "refused'); end;");
  run();
  EXPECT_EQ(log_.With({"unable to perform database insert", "insert refused"}).size(), 1u);
  EXPECT_EQ(processed(e), 0);
  EXPECT_EQ(rowsFor(e), 0);

  sql_->Exec("drop trigger no_insert;");
  run();
  run();
  EXPECT_EQ(processed(e), 1);
  EXPECT_EQ(rowsFor(e), 1);
  EXPECT_EQ(log_.Count("Marked event as processed"), 1u);
}

// The row the job writes for a created VM gets its 'create' entry in the same transaction: the
// event's identity, key, chain, VM and user, the row's creation time, recorded by the job's
// clock. A refused entry takes the row and the processed mark with it; a later run, and an event
// of a VM already stored, write none.
TEST_F(ProcessEventsTest, CreatedRowHasItsLedgerEntryInItsTransaction) {
  const auto e = addEvent(vm("DC0_H0_VM0"), "ce-ledger");
  sql_->Exec(
      "create trigger no_entry before insert on Ledger begin select raise(abort, 'entry "
      "refused'); end;");
  run();
  EXPECT_EQ(log_.With({"unable to perform database insert", "entry refused"}).size(), 1u);
  EXPECT_EQ(processed(e), 0);
  EXPECT_EQ(rowsFor(e), 0);
  EXPECT_TRUE(sql_->Ledger().empty());

  sql_->Exec("drop trigger no_entry;");
  ClockedJob job = clockedJob();
  job.RunAt(1h);
  ASSERT_EQ(processed(e), 1);
  queries::Ledger want;
  want.Lid = 1;
  want.RecordedTime = std::chrono::system_clock::to_time_t(job.start + 1h);
  want.Kind = "create";
  want.EventTime = e.EventTime;
  want.CloudId = {"ce-ledger", true};
  want.Source = {sim_->Url(), true};
  want.EventKey = {"812", true};
  want.ChainId = {"77", true};
  want.VmId = {vm("DC0_H0_VM0").moref, true};
  want.UserName = {"admin", true};
  want.EventId = {e.Eid, true};
  want.InventoryId = {rowOf(e).Iid, true};
  EXPECT_EQ(sql_->Ledger(), std::vector<queries::Ledger>{want});

  const auto again = addEvent(vm("DC0_H0_VM0"), "ce-powered-on");
  job.RunAt(1h + 1min);
  job.RunAt(1h + 2min);
  EXPECT_EQ(processed(again), 1);
  EXPECT_EQ(sql_->Ledger(), std::vector<queries::Ledger>{want});
}

// An event with an empty cloud id stores NULL there; the job reads the VM by its reference, not
// by the name in the event.
TEST_F(ProcessEventsTest, EmptyCloudIdIsNull) {
  const auto e = addEvent(vm("DC0_H0_VM1"), "");
  run();
  EXPECT_EQ(processed(e), 1);
  EXPECT_EQ(rowOf(e).CloudId, NullableString{});
}

// A VM that already has its live row (no deletion time) from the event's vCenter gets no second
// one: the event is marked processed without a vCenter dialogue, and the row it matched logged.
// A row from another vCenter, or a deleted one, is no match.
TEST_F(ProcessEventsTest, LiveRowIsNotWrittenTwice) {
  const auto created = addEvent(vm("DC0_H0_VM0"), "ce-created", 120);
  run();
  ASSERT_EQ(rowsFor(created), 1);
  const int64_t iid = rowOf(created).Iid;

  const auto again = addEvent(vm("DC0_H0_VM0"), "ce-powered-on");
  const int64_t requests = simRequests();
  run();
  EXPECT_EQ(processed(again), 1);
  EXPECT_EQ(rowsFor(again), 0);
  EXPECT_EQ(simRequests(), requests) << "no vCenter dialogue for a VM already stored";
  EXPECT_EQ(log_.With({R"("level":"INFO")", R"("event_id":)" + std::to_string(again.Eid),
                       R"("iid":)" + std::to_string(iid) + ",",
                       R"("vm_id":")" + vm("DC0_H0_VM0").moref + "\"",
                       R"("vcenter":")" + sim_->Url() + "\""})
                .size(),
            1u);

  // The same VM reference known only from another vCenter, and a VM whose row was stamped
  // deleted: each gets its row.
  queries::CreateInventoryParams elsewhere;
  elsewhere.Name = "other";
  elsewhere.Vcenter = "https://vcenter.example.com/sdk";
  elsewhere.VmId = {vm("DC0_H0_VM1").moref, true};
  ASSERT_TRUE(Q().CreateInventory(Context::Background(), elsewhere).has_value());
  sql_->Exec("update Inventory set DeletionTime = 1 where Iid = " + std::to_string(iid));
  const auto other_vcenter = addEvent(vm("DC0_H0_VM1"), "ce-other-vcenter");
  const auto recreated = addEvent(vm("DC0_H0_VM0"), "ce-recreated");
  run();
  EXPECT_EQ(rowsFor(other_vcenter), 1);
  EXPECT_EQ(rowsFor(recreated), 1);
  EXPECT_EQ(sql_->Int("select count(*) from Inventory where DeletionTime is null and VmId = '" +
                      vm("DC0_H0_VM0").moref + "'"),
            1);
}

// The simulator of ProcessEventsTest with every property retrieval slowed down, so that a test can
// write between the job's first look at the inventory and the end of its vCenter dialogue.
class SlowLookupTest : public ProcessEventsTest {
 protected:
  static void SetUpTestSuite() {
    StartSimulator({"-vm=1", "-method-delay", "RetrievePropertiesEx=300"});
  }
};

// A row that an import stores for the VM while the job is in its vCenter dialogue is found again
// when the job stores: the event is marked processed, and the imported row stays the only one.
TEST_F(SlowLookupTest, RowStoredDuringTheDialogueIsNotWrittenTwice) {
  const auto e = addEvent(vm("DC0_H0_VM0"), "ce-raced");
  std::thread job([&] { run(); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (log_.Count("connecting to vcenter") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  queries::CreateInventoryParams imported;
  imported.Name = "imported";
  imported.Vcenter = sim_->Url();
  imported.VmId = e.VmId;
  auto row = Q().CreateInventory(Context::Background(), imported);
  job.join();
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(log_.Count("found VM"), 1u) << "the dialogue ran after the first look";
  EXPECT_EQ(processed(e), 1);
  EXPECT_EQ(sql_->Int("select count(*) from Inventory where VmId = '" + e.VmId.String + "'"), 1);
  EXPECT_EQ(log_.With({R"("level":"INFO")", R"("iid":)" + std::to_string(row->Iid) + ","}).size(),
            1u);
}

// An unprocessed event that leaves the one-day window is warned about once, with its Eid, VM id
// and source, however many runs and restarts follow, and the status page counts it. Processed
// and in-window events are not warned about.
TEST_F(ProcessEventsTest, AgedOutEventIsWarnedOnceAndCounted) {
  const std::string kWarn = "event left the processing window unprocessed";
  const auto aged = addEvent(vm("DC0_H0_VM0"), "ce-aged", 25 * 3600);
  const auto done = addEvent(vm("DC0_H0_VM1"), "ce-done", 25 * 3600);
  ASSERT_OK(Q().UpdateEventsProcessed(Context::Background(), done.Eid));
  const auto failing = addEvent(vm("DC0_C0_RP0_VM1"), "ce-no-config");

  const auto warnings = [&](const queries::Events& e) {
    return log_
        .With({R"("level":"WARN")", kWarn, R"("event_id":)" + std::to_string(e.Eid) + ",",
               R"("vm_id":")" + e.VmId.String + "\"", R"("source":")" + e.Source + "\""})
        .size();
  };
  // Each run on a CronTask of its own, as after a restart.
  run();
  run();
  EXPECT_EQ(warnings(aged), 1u);
  EXPECT_EQ(log_.Count(kWarn), 1u);
  EXPECT_EQ(processed(aged), 0) << "given up, not processed";
  EXPECT_EQ(log_.Count("Empty VM config"), 2u) << "the event in the window is still tried";

  // 25 hours later, and a minute after that, the failing event has left the window too.
  ClockedJob last = clockedJob();
  EXPECT_EQ(last.task->AgedOutCount(), std::nullopt) << "not read yet";
  for (const auto offset : {90000s, 90060s}) last.RunAt(offset);
  EXPECT_EQ(warnings(failing), 1u);
  EXPECT_EQ(log_.Count(kWarn), 2u);
  EXPECT_EQ(last.task->AgedOutCount(), 2);

  // The page shows the job's count; it reads nothing itself.
  handler::Handler home{&log_.Logger(), db_.get(), "t", "sha", "rt",
                        [&] { return last.task->AgedOutCount(); }};
  http::Request r;
  r.path = "/";
  http::ResponseWriter w;
  home.Home(w, r);
  EXPECT_EQ(w.Status(), 200u);
  EXPECT_NE(w.Body().find("<strong>Events aged out unprocessed:</strong> 2</p>"), std::string::npos)
      << w.Body();
}

}  // namespace
}  // namespace pelorn::tasks
