/*
 * Drives a Monitor through its reporting calls and checks what comes back in two ways: the text
 * that Scrape renders and the facts that the getters return. The tests each make a Monitor of
 * their own, so no count carries over from one to the next. The scrape tests send reports, render
 * once, then look for whole lines or for the absence of a name. Gauges such as the pending events
 * are handed to Scrape as its argument instead of coming from earlier reports.
 */
#include "monitor/monitor.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelorn::monitor {
namespace {

using namespace std::chrono_literals;

// Whether `text` holds `line` as a whole line.
bool hasLine(const std::string& text, const std::string& line) {
  // The newline put in front lets the first line of the text match, and the one behind `line`
  // rejects a longer value: "pelorn_events_stored_total 3" is not found in
  // "pelorn_events_stored_total 30".
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Whole seconds since the clock's epoch, so the timestamps expected in the text are exact: kT0 +
// 60s reads 1800000060.
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

// What each report adds, line by line as the text format writes it (labels in name order).
TEST(MonitorScrape, EachReportReachesItsFamily) {
  auto m = Monitor::New();
  m->RequestDone("/api/inventory", 200, 3ms);
  m->RequestDone("/api/inventory", 200, 3ms);
  // The code splits the request counter but not the duration histogram: this route ends with 2
  // under 200 and 1 under 503, yet a single duration count of 3.
  m->RequestDone("/api/inventory", 503, 1ms);
  m->RequestDone("other", 404, 1ms);
  // Without an argument one event is counted, so with the 2 below the total is 3.
  m->EventsStored();
  m->EventsStored(2);
  m->JobRunDone({.started = kT0, .took = 2s, .done = 3, .failed = 1, .skipped = 4});
  // The totals add up over both runs (done 3 + 2 = 5), while the last-run timestamp is replaced by
  // this run's start, without its duration added.
  m->JobRunDone({.started = kT0 + 60s, .took = 1s, .done = 2, .failed = 0, .skipped = 0});
  // An empty error text means the login succeeded. The refusal one second later counts as a
  // failure but leaves the last-login timestamp at 1800000000.
  m->VcenterLogin("vc1:443", "", kT0);
  m->VcenterLogin("vc1:443", "login refused", kT0 + 1s);
  m->VcenterLogin("vc2", "timed out", kT0);
  m->SweepDone({.vcenter = "vc1:443",
                .started = kT0,
                .took = 1500ms,
                .seen = 10,
                .added = 1,
                .stamped = 2,
                .updated = 3,
                .error = ""});
  // A sweep that ends in an error still adds its rows (added 1 + 4 = 5), and its 0.5 s and 7 VMs
  // replace the earlier 1.5 s and 10.
  m->SweepDone({.vcenter = "vc1:443",
                .started = kT0 + 60s,
                .took = 500ms,
                .seen = 7,
                .added = 4,
                .stamped = 0,
                .updated = 0,
                .error = "connection reset"});
  const std::string text =
      m->Scrape({.events_pending = 4, .oldest_pending_age_seconds = 90, .database_bytes = 8192});

  for (const char* line : {
           "# TYPE pelorn_http_requests_total counter",
           R"(pelorn_http_requests_total{code="200",route="/api/inventory"} 2)",
           R"(pelorn_http_requests_total{code="503",route="/api/inventory"} 1)",
           R"(pelorn_http_requests_total{code="404",route="other"} 1)",
           "# TYPE pelorn_http_request_duration_seconds histogram",
           R"(pelorn_http_request_duration_seconds_count{route="/api/inventory"} 3)",
           "pelorn_events_stored_total 3",
           "pelorn_events_processed_total 5",
           "pelorn_events_failed_total 1",
           "pelorn_events_skipped_total 4",
           "pelorn_job_runs_total 2",
           "pelorn_job_run_duration_seconds_count 2",
           "pelorn_job_last_run_timestamp_seconds 1800000060",
           R"(pelorn_vcenter_logins_total{outcome="success",vcenter="vc1:443"} 1)",
           R"(pelorn_vcenter_logins_total{outcome="failure",vcenter="vc1:443"} 1)",
           R"(pelorn_vcenter_logins_total{outcome="failure",vcenter="vc2"} 1)",
           R"(pelorn_vcenter_last_login_timestamp_seconds{vcenter="vc1:443"} 1800000000)",
           R"(pelorn_reconcile_sweeps_total{outcome="success",vcenter="vc1:443"} 1)",
           R"(pelorn_reconcile_sweeps_total{outcome="failure",vcenter="vc1:443"} 1)",
           R"(pelorn_reconcile_rows_total{change="added",vcenter="vc1:443"} 5)",
           R"(pelorn_reconcile_rows_total{change="stamped",vcenter="vc1:443"} 2)",
           R"(pelorn_reconcile_rows_total{change="updated",vcenter="vc1:443"} 3)",
           R"(pelorn_reconcile_last_sweep_duration_seconds{vcenter="vc1:443"} 0.5)",
           R"(pelorn_reconcile_last_sweep_vms{vcenter="vc1:443"} 7)",
           "# TYPE pelorn_events_pending gauge",
           "pelorn_events_pending 4",
           "pelorn_events_oldest_pending_age_seconds 90",
           "pelorn_database_size_bytes 8192",
       }) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
  // Searched without a value, so a sample of 0 for a vCenter that had only failures would be
  // caught too.
  EXPECT_EQ(text.find(R"(pelorn_vcenter_last_login_timestamp_seconds{vcenter="vc2"})"),
            std::string::npos)
      << "vc2 never logged in";
  EXPECT_EQ(text.find("pelorn_events_aged_out"), std::string::npos) << "unknown: left out";
}

TEST(MonitorScrape, NothingYetIsNoSample) {
  const std::string text = Monitor::New()->Scrape({});
  EXPECT_TRUE(hasLine(text, "pelorn_job_runs_total 0")) << text;
  EXPECT_TRUE(hasLine(text, "pelorn_events_stored_total 0")) << text;
  // The trailing space or brace ends the name. A "# TYPE" header also has a space after the name,
  // so for the first three not even the header may appear; for the labelled counter just its
  // samples are ruled out.
  for (const char* absent : {"pelorn_job_last_run_timestamp_seconds ", "pelorn_events_pending ",
                             "pelorn_database_size_bytes ", "pelorn_http_requests_total{"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
  EXPECT_NE(text.find("pelorn_build_info{build_time=\""), std::string::npos) << text;
}

// The status page's facts: the last of each, a failed login keeping the last good one.
TEST(MonitorFacts, TheLastOfEach) {
  auto m = Monitor::New();
  EXPECT_FALSE(m->LastJobRun().has_value());
  EXPECT_TRUE(m->Vcenters().empty());
  m->JobRunDone({.started = kT0, .took = 2s, .done = 1, .failed = 0, .skipped = 0});
  m->JobRunDone({.started = kT0 + 60s, .took = 1s, .done = 2, .failed = 0, .skipped = 0});
  m->VcenterLogin("vc2", "", kT0);
  // Reported after vc2 but expected before it below: the list comes back ordered by host, not by
  // arrival.
  m->VcenterLogin("vc1", "", kT0);
  m->VcenterLogin("vc1", "refused", kT0 + 5s);
  m->SweepDone({.vcenter = "vc1", .started = kT0, .seen = 1});
  m->SweepDone({.vcenter = "vc1", .started = kT0 + 1s, .seen = 2});
  // The newest report, yet expected first, as sweeps are ordered by vCenter. The two for vc1 leave
  // one entry, the later with seen 2.
  m->SweepDone({.vcenter = "vc0", .started = kT0, .seen = 3});

  // Stops the test here if there is no run, as the next line dereferences the optional.
  ASSERT_TRUE(m->LastJobRun().has_value());
  EXPECT_EQ(m->LastJobRun()->done, 2);
  const auto vcs = m->Vcenters();
  ASSERT_EQ(vcs.size(), 2u);
  EXPECT_EQ(vcs[0].host, "vc1");
  EXPECT_EQ(vcs[0].last_login, kT0);
  EXPECT_EQ(vcs[0].last_error_at, kT0 + 5s);
  EXPECT_EQ(vcs[0].last_error, "refused");
  EXPECT_EQ(vcs[1].host, "vc2");
  EXPECT_FALSE(vcs[1].last_error_at.has_value());
  const auto sweeps = m->LastSweeps();
  ASSERT_EQ(sweeps.size(), 2u);
  EXPECT_EQ(sweeps[0].vcenter, "vc0");
  EXPECT_EQ(sweeps[1].seen, 2);
  EXPECT_FALSE(m->Listening());
  m->SetListening(true);
  EXPECT_TRUE(m->Listening());
}

// The I/O threads report at once; no count is lost, whichever thread added the route first.
TEST(MonitorScrape, ConcurrentRequestsAllCounted) {
  auto m = Monitor::New();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      // The parity of i picks the route and that of t the code: 4 threads with 500 requests each
      // give 2000 per route and code, and all 8 threads give 4000 durations per route.
      for (int i = 0; i < 1000; ++i) m->RequestDone(i % 2 ? "/a" : "/b", 200 + t % 2, 1ms);
    });
  }
  // Joined before the scrape, so the expected counts are final and not a snapshot of running
  // threads.
  for (auto& t : threads) t.join();
  const std::string text = m->Scrape({});
  for (const char* line : {R"(pelorn_http_requests_total{code="200",route="/a"} 2000)",
                           R"(pelorn_http_requests_total{code="201",route="/b"} 2000)",
                           R"(pelorn_http_request_duration_seconds_count{route="/a"} 4000)"}) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace pelorn::monitor
