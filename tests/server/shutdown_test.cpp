// The shutdown sequence: in-process through Shutdown(), and through real signals in a forked
// child so that a wrong signal set-up can only end the child.
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/interrupt.h"
#include "server/server.h"
#include "server/server_harness.h"
#include "support/process.h"

namespace pelorn::server {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::HeaderOf;
using testing::LogCapture;
using testing::RawConn;
using testing::RunningServer;
using testing::StatusOf;

// The messages of `lines`, in order, that belong to the shutdown or report a failure.
std::vector<std::string> shutdownMessages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    for (const char* m :
         {"runing cron shutdown", "error shutting cron", "runing cancel", "shutting down",
          "failed to start server", "cannot serve: check the setting"}) {
      // The leading space and both quotes pin the whole message, so a longer message that merely
      // contains one of these texts is not counted. Lines with other messages drop out, which lets
      // callers compare the result with an exact list.
      if (l.find(std::string(" msg=\"") + m + "\"") != std::string::npos) out.push_back(m);
    }
  }
  return out;
}

// Every call makes a new connection of its own, so the answer reflects the listener now and not a
// connection accepted earlier.
bool connectable(unsigned short port) { return RawConn(port).ok(); }

TEST(Shutdown, RunsItsStepsInOrder) {
  RunningServer s({.handler = [](http::ResponseWriter& w, const http::Request&) { w.Write("x"); }});
  // Port 0 stands for a server that is not listening. Without this check the final probe would
  // pass on a server that never listened at all.
  ASSERT_NE(s.port(), 0);
  s.Shutdown();
  EXPECT_EQ(shutdownMessages(s.log().Lines()),
            (std::vector<std::string>{"runing cron shutdown", "runing cancel", "shutting down"}));
  for (const char* m : {"runing cron shutdown", "runing cancel", "shutting down"}) {
    const auto lines = s.log().WithMsg(m);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=INFO"), std::string::npos);
    // Ending right after the closing quote proves that nothing follows the message on its line.
    EXPECT_TRUE(lines[0].ends_with(std::string("msg=\"") + m + "\"\n")) << "no attributes";
  }
  EXPECT_EQ(s.cron().shutdowns, 1);
  EXPECT_EQ(s.cancels(), 1);
  // The listener is polled instead of probed once: up to 200 tries with 10 ms between them, so
  // about 2 s plus the time of the connection attempts.
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = !connectable(s.port());
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed) << "still listening after the shutdown";
}

TEST(Shutdown, SchedulerErrorIsLoggedAndTheSequenceGoesOn) {
  RunningServer s({});
  // The error has to be in place before Shutdown(), which is when the scheduler's stop function
  // runs and hands it back.
  s.cron().fail_with = Error("scheduler: timed out waiting for running jobs");
  s.Shutdown();
  EXPECT_EQ(shutdownMessages(s.log().Lines()),
            (std::vector<std::string>{"runing cron shutdown", "error shutting cron",
                                      "runing cancel", "shutting down"}));
  const auto err = s.log().WithMsg("error shutting cron");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(err[0].find("error=\"scheduler: timed out waiting for running jobs\""),
            std::string::npos);
  // The cancel step still ran exactly once although the step before it failed.
  EXPECT_EQ(s.cancels(), 1);
}

TEST(Shutdown, ClosesIdleConnectionsAndFinishesActiveRequests) {
  // Written on a server thread and read here, hence atomic. It is declared before the server so
  // that it outlives the handler that refers to it.
  std::atomic<bool> entered{false};
  RunningServer s({.handler = [&](http::ResponseWriter& w, const http::Request& r) {
    if (r.path == "/slow") {
      entered = true;
      std::this_thread::sleep_for(1500ms);
    }
    w.Write("done " + r.path);
  }});
  // Three connections in different states: `kept` is idle after one answer, `silent` has never
  // sent a byte, and `active` has a request inside the handler when the shutdown begins.
  RawConn kept(s.port());
  kept.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(BodyOf(kept.ReadResponse(10s)), "done /fast");
  RawConn silent(s.port());
  RawConn active(s.port());
  active.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);

  // Shutdown() blocks while the slow request runs, so it gets its own thread and this one can
  // watch the connections meanwhile.
  auto done = std::async(std::launch::async, [&] { s.Shutdown(); });
  EXPECT_TRUE(kept.WaitClosed(5s));
  EXPECT_TRUE(silent.WaitClosed(5s));
  const std::string resp = active.ReadResponse(10s);
  EXPECT_EQ(BodyOf(resp), "done /slow");
  // The request asked for nothing of the kind; the header appears because the shutdown began while
  // the handler was still running.
  EXPECT_EQ(HeaderOf(resp, "Connection"), "close");
  EXPECT_TRUE(active.WaitClosed(5s));
  // Waits for Shutdown() to return before the log is read, and passes on an exception it may have
  // thrown.
  done.get();
  // The answer went out before the shutdown moved on to the scheduler.
  EXPECT_EQ(shutdownMessages(s.log().Lines()).front(), "runing cron shutdown");
}

TEST(Shutdown, AbandonsWhatIsStillBusyAtTheDeadline) {
  std::atomic<bool> entered{false};
  // Carries the handler's finding to the test thread. It accepts one value only, so this test must
  // send a single request: a second set_value() would throw.
  std::promise<bool> saw_cancel;
  RunningServer s({.handler = [&](http::ResponseWriter& w, const http::Request& r) {
    entered = true;
    // A limit of the handler's own, so that it ends even if the cancellation never arrives.
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (!r.ctx.Done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    saw_cancel.set_value(r.ctx.Done());
    w.Write("late");
  }});
  RawConn c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);
  const auto t0 = std::chrono::steady_clock::now();
  s.Shutdown();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the busy handler was given close to ten seconds. The upper one lies
  // below the handler's own 40 s, so it shows that the shutdown gave up on the handler and did not
  // wait it out.
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 30s);
  auto f = saw_cancel.get_future();
  // get() on a promise that is never fulfilled would block for good, so the wait with a limit
  // comes first.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(c.WaitClosed(10s));
  // The list is the same as after a clean shutdown: missing the deadline adds none of the watched
  // error messages and skips no step.
  EXPECT_EQ(shutdownMessages(s.log().Lines()),
            (std::vector<std::string>{"runing cron shutdown", "runing cancel", "shutting down"}));
}

// Runs `child` in a fork and gives its wait status; the child is killed after `limit`.
int inChild(const std::function<int()>& child, std::chrono::seconds limit) {
  // Output still buffered here would be copied into the child and printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Stays 1 when `child` throws, so an exception shows up as a failed exit code and never
    // unwinds into the test runner's copy in the child.
    int rc = 1;
    try {
      rc = child();
    } catch (...) {
    }
    // _exit() does not flush stdio, so what the child printed would be lost without this.
    std::fflush(nullptr);
    ::_exit(rc);
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG the call returns 0 as long as the child is running, which lets the loop check the
  // limit between polls.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // On Linux, -1 reads as neither a normal exit nor a death by signal, so a timed-out child
      // fails WIFEXITED and WIFSIGNALED checks alike.
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

bool interruptCaught() {
  struct sigaction sa {};
  ::sigaction(SIGINT, nullptr, &sa);
  // The null action above makes the call a pure query. Anything but the default counts as caught,
  // even an ignored signal.
  return sa.sa_handler != SIG_DFL;
}

// Interrupts again from inside the shutdown sequence.
class InterruptingScheduler : public testing::FakeScheduler {
 public:
  std::function<Status()> Stop() {
    // The closure keeps `this`, so the scheduler must outlive the server that holds the closure.
    return [this] {
      ::kill(::getpid(), SIGINT);
      // Leaves time for the second signal to be noticed while the sequence is still under way.
      std::this_thread::sleep_for(200ms);
      return Shutdown();
    };
  }
};

TEST(GracefulShutdown, FirstInterruptRunsTheSequenceASecondIsIgnored) {
  const int status = inChild(
      [] {
        LogCapture log;
        InterruptingScheduler cron;
        int cancels = 0;
        Server s(log.Logger(), cron.Stop(), [&] { ++cancels; }, "127.0.0.1:0",
                 {.disable_tls = true});
        // The signal may go out only once SIGINT has lost its default action; sent earlier, it
        // would kill the child before the wait began.
        std::thread interrupter([] {
          while (!interruptCaught()) std::this_thread::sleep_for(5ms);
          ::kill(::getpid(), SIGINT);
        });
        const Status ended = s.StartAndWait();
        interrupter.join();
        if (!ended) return 4;
        const auto got = shutdownMessages(log.Lines());
        const std::vector<std::string> want = {"runing cron shutdown", "runing cancel",
                                               "shutting down"};
        // One cancel and one scheduler shutdown show that the second SIGINT did not start the
        // sequence again.
        if (got != want || cancels != 1 || cron.shutdowns != 1 ||
            log.WithMsg("starting server").size() != 1) {
          // A failed expectation in the child would not reach the parent's test result, so the
          // child prints its log and reports through its exit code: 3 for a wrong log or count, 4
          // for a failed wait.
          for (const auto& l : log.Lines()) std::fprintf(stderr, "%s\n", l.c_str());
          return 3;
        }
        return 0;
      },
      60s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GracefulShutdown, InterruptBeforeItListensEndsTheProcess) {
  const int status = inChild(
      [] {
        LogCapture log;
        testing::FakeScheduler cron;
        Server s(log.Logger(), cron.Stop(), [] {}, "127.0.0.1:0", {.disable_tls = true});
        // The server does listen here. What has not begun is the wait for signals, so SIGINT still
        // has its default action.
        s.Start();
        s.WaitListening();
        ::kill(::getpid(), SIGINT);
        // Reached only if the signal did not end the process; the child then exits with 0 and the
        // WIFSIGNALED check fails.
        std::this_thread::sleep_for(5s);
        return 0;
      },
      60s);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// Without a listener the service must not look healthy: the sequence runs at once, after an
// ERROR that names the setting, and the failure is returned.
TEST(GracefulShutdown, ListenFailureRunsTheSequenceWithoutAnInterrupt) {
  // The port is held by a bare socket so that the child is forked from a single thread.
  const pelorn::testing::TakenPort holder;
  const std::string taken = "127.0.0.1:" + std::to_string(holder.Port());
  // The failure may come before the wait has begun or while it runs.
  for (const bool failed_first : {true, false}) {
    SCOPED_TRACE(failed_first ? "failed before the wait" : "failed during the wait");
    const int status = inChild(
        [&] {
          LogCapture log;
          testing::FakeScheduler cron;
          int cancels = 0;
          Server s(log.Logger(), cron.Stop(), [&] { ++cancels; }, taken, {.disable_tls = true});
          Status ended = Ok();
          // Waiting for the outcome of the start puts the failure before GracefulShutdown().
          // StartAndWait() leaves no such gap between the two.
          if (failed_first) {
            s.Start();
            s.WaitListening();
            ended = s.GracefulShutdown();
          } else {
            ended = s.StartAndWait();
          }
          const std::vector<std::string> want = {
              "failed to start server", "cannot serve: check the setting", "runing cron shutdown",
              "runing cancel", "shutting down"};
          const auto error = log.WithMsg("cannot serve: check the setting");
          // `ended` converts to true on success, so a true value is itself a failure in this test.
          if (ended || shutdownMessages(log.Lines()) != want || cancels != 1 ||
              cron.shutdowns != 1 || error.size() != 1 ||
              error[0].find("level=ERROR") == std::string::npos ||
              error[0].find(" setting=BIND_PORT error=\"listen tcp " + taken +
                            ": bind: address already in use\"") == std::string::npos) {
            for (const auto& l : log.Lines()) std::fprintf(stderr, "%s\n", l.c_str());
            return 3;
          }
          return 0;
        },
        60s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The wait ends on SIGINT, on SIGTERM, or when woken, whether the wake-up comes before the
// wait or during it.
TEST(InterruptWait, EndsOnEitherSignalOrWhenWoken) {
  const int status = inChild(
      [] {
        // Has to come before any signal is sent, as the default action of SIGTERM and SIGINT would
        // end the child.
        if (!listenForInterrupt()) return 3;
        std::thread waker([] {
          std::this_thread::sleep_for(300ms);
          wakeInterruptWait();
        });
        const auto t0 = std::chrono::steady_clock::now();
        const bool during = waitForInterrupt();
        const auto took = std::chrono::steady_clock::now() - t0;
        waker.join();
        // False from the wait means woken, true means a signal. The 250 ms bound, a little under
        // the waker's 300 ms, shows that the wait really blocked.
        if (during || took < 250ms) return 4;
        // A wake-up with nobody waiting must be kept for the next wait, and used up by it: if it
        // lingered, the waits below would return false.
        wakeInterruptWait();
        if (waitForInterrupt()) return 5;
        // Each signal is sent before its wait starts, so it too must be kept. One
        // listenForInterrupt() serves all these waits.
        for (const int sig : {SIGTERM, SIGINT}) {
          ::kill(::getpid(), sig);
          if (!waitForInterrupt()) return 6;
        }
        return 0;
      },
      60s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pelorn::server
