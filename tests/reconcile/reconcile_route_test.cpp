// GET and POST /api/reconcile through the whole route table, over a real sweep of the simulator.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "monitor/monitor.h"
#include "reconcile/reconciler.h"
#include "server/router/router.h"
#include "support/exchange.h"
#include "tasks/job_fixture.h"

namespace pelorn::reconcile {
namespace {

using pelorn::testing::Answer;
using namespace std::chrono_literals;

constexpr char kToken[] = "route-token";
// Has to repeat kToken after the scheme word; if the two drift apart, the authorized requests
// below are refused.
constexpr char kBearer[] = "Bearer route-token";

// A POST starts the sweep on a thread of the test's, as the scheduler would run it.
class ReconcileRouteTest : public pelorn::testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    // Each RetrievePropertiesEx waits, so that a sweep is still running when asked again.
    auto sim = pelorn::testing::Vcsim::Start({"-method-delay", "RetrievePropertiesEx=1000"});
    ASSERT_TRUE(sim.has_value()) << sim.error().Text();
    sim_ = std::move(*sim);
    ::setenv("VCENTER_ALLOWED_HOSTS", ("http://" + sim_->HostPort()).c_str(), 1);
    reconciler_ = std::make_unique<Reconciler>(
        log_.Logger(), *db_, *monitor_, Options{.start = [this] {
          // SweepAll runs on its own thread so that the POST can answer while the sweep goes on.
          // Assigning over a thread not yet joined would terminate the program, so a test may
          // start a second sweep only after joining the first.
          sweeper_ = std::thread([this] { (void)reconciler_->SweepAll(Context::Background()); });
        }});
    // The handler gets a bare pointer, so the reconciler has to be built first and outlive the
    // requests.
    handler_ = router::New(log_.Logger(), *db_, "t", "s", "r",
                           {.api_token = kToken, .reconciler = reconciler_.get()});
  }
  void TearDown() override {
    // Joined before the base class tears down, since the sweep uses its database and log. A test
    // may have joined already or started no sweep, hence the check.
    if (sweeper_.joinable()) sweeper_.join();
    JobTest::TearDown();
  }
  Answer serve(std::string_view method, bool token = true) {
    if (!token) return pelorn::testing::Serve(handler_, method, "/api/reconcile");
    return pelorn::testing::Serve(handler_, method, "/api/reconcile", {{"Authorization", kBearer}});
  }

  std::unique_ptr<pelorn::testing::Vcsim> sim_;
  // Declared before the reconciler that is given it, so it is destroyed after it.
  std::unique_ptr<monitor::Monitor> monitor_ = monitor::Monitor::New();
  std::unique_ptr<Reconciler> reconciler_;
  std::thread sweeper_;
  http::Handler handler_;
};

TEST_F(ReconcileRouteTest, PostStartsOneSweepAndGetReportsIt) {
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(serve(method, /*token=*/false).status, 401u);
  }
  // No thread exists, so the POST without a token was turned away before it could start a sweep.
  EXPECT_FALSE(sweeper_.joinable());
  EXPECT_EQ(boost::json::parse(serve("GET").body),
            boost::json::parse(R"({"running":false,"sweeps":[]})"));

  const Answer started = serve("POST");
  EXPECT_EQ(started.status, 202u);
  EXPECT_EQ(started.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(boost::json::parse(started.body), boost::json::parse(R"({"started":true})"));
  // The 202 may arrive before the new thread has entered the sweep, so this polls for up to 10 s
  // (1000 times 10 ms). The simulator's one-second delay then keeps the sweep running for the two
  // requests that follow.
  for (int i = 0; i < 1000 && !reconciler_->Running(); ++i) std::this_thread::sleep_for(10ms);
  const Answer again = serve("POST");
  EXPECT_EQ(again.status, 409u);
  EXPECT_NE(again.body.find("running already"), std::string::npos) << again.body;
  EXPECT_EQ(boost::json::parse(serve("GET").body).at("running"), true);
  // Waits for the sweep to end, so the report read next is the finished one.
  sweeper_.join();

  const Answer report = serve("GET");
  EXPECT_EQ(report.status, 200u);
  const auto body = boost::json::parse(report.body).as_object();
  EXPECT_EQ(body.at("running"), false);
  ASSERT_EQ(body.at("sweeps").as_array().size(), 1u);
  const auto& sweep = body.at("sweeps").as_array()[0].as_object();
  EXPECT_EQ(sweep.at("vcenter"), sim_->HostPort().c_str());
  // The inventory starts empty, so each VM seen is also added, and none is stamped or updated.
  EXPECT_EQ(sweep.at("seen").as_int64(), static_cast<int64_t>(sim_->Vms().size()));
  EXPECT_EQ(sweep.at("added").as_int64(), static_cast<int64_t>(sim_->Vms().size()));
  EXPECT_EQ(sweep.at("stamped").as_int64(), 0);
  EXPECT_EQ(sweep.at("updated").as_int64(), 0);
  EXPECT_TRUE(sweep.at("error").is_null());
  EXPECT_GE(sweep.at("took_seconds").to_number<double>(), 1.0);  // the simulator's own delay
  EXPECT_TRUE(sweep.at("started").as_string().ends_with("Z"));
  EXPECT_EQ(sql_->Inventory().size(), sim_->Vms().size());
}

TEST_F(ReconcileRouteTest, OtherMethodsAndReconciliationOffAreRefused) {
  // Sent with the token, so the answer comes from the method check and not from authorization.
  const Answer put = serve("PUT");
  EXPECT_EQ(put.status, 405u);
  EXPECT_EQ(put.Get("Allow"), "GET, HEAD, POST");

  // Built without Options, so it has no start callback and a POST cannot launch a sweep. The
  // refusal has the same 409 as a sweep already running; the setting named in the body tells the
  // two apart.
  Reconciler off(log_.Logger(), *db_, *monitor_);
  const http::Handler handler =
      router::New(log_.Logger(), *db_, "t", "s", "r", {.api_token = kToken, .reconciler = &off});
  const Answer refused =
      pelorn::testing::Serve(handler, "POST", "/api/reconcile", {{"Authorization", kBearer}});
  EXPECT_EQ(refused.status, 409u);
  EXPECT_NE(refused.body.find("RECONCILE_INTERVAL"), std::string::npos) << refused.body;
  EXPECT_TRUE(sql_->Inventory().empty());
}

}  // namespace
}  // namespace pelorn::reconcile
