/*
 * Checks that RepeatLimiter passes the first few lines of each message and level to a Logger,
 * counts the rest, and reports each count in a summary line when it is flushed or destroyed. The
 * inner blocks matter: they end the limiter's life so that its summaries are in the capture before
 * the last checks.
 */
#include "log/repeat_limiter.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace pelorn::log {
namespace {

TEST(RepeatLimiter, KeepsTheFirstOfEachMessageAndCountsTheRest) {
  testing::LogCapture cap;
  Logger out(Level::kInfo, Logger::Format::kText, cap.Writer());
  {
    RepeatLimiter limited(out, 3);
    // The warning comes 1000 times and the error on the 500 even values of i, so with a limit of 3
    // the held-back counts are 997 and 497. A different input value does not make a new message.
    for (int i = 0; i < 1000; ++i) {
      limited.Warn("No regex matches for string", "input", std::to_string(i));
      if (i % 2 == 0) limited.Error("Unable to convert new value to int64", "new_value", "x");
    }
    limited.Info("once");
    limited.Error("No regex matches for string");  // another level: a message of its own
    limited.Debug("below the threshold");
    EXPECT_EQ(cap.Lines().size(), 3u + 3u + 1u + 1u) << "held back until the end";
  }
  ASSERT_EQ(cap.Lines().size(), 10u);
  // The lines run input=0, error, input=1, input=2, so index 3 is the last warning let through.
  EXPECT_NE(cap.Lines()[3].find("input=2\n"), std::string::npos) << cap.Lines()[3];
  EXPECT_EQ(cap.Count("below the threshold"), 0u);
  EXPECT_NE(cap.Lines()[8].find("level=WARN "), std::string::npos) << cap.Lines()[8];
  EXPECT_NE(cap.Lines()[8].find("repeat_limiter_test.cpp:"), std::string::npos) << cap.Lines()[8];
  EXPECT_NE(cap.Lines()[8].find(" msg=\"suppressed repeated log lines\" "
                                "message=\"No regex matches for string\" count=997\n"),
            std::string::npos)
      << cap.Lines()[8];
  EXPECT_NE(cap.Lines()[9].find("level=ERROR "), std::string::npos) << cap.Lines()[9];
  EXPECT_NE(cap.Lines()[9].find(" msg=\"suppressed repeated log lines\" "
                                "message=\"Unable to convert new value to int64\" count=497\n"),
            std::string::npos)
      << cap.Lines()[9];
}

TEST(RepeatLimiter, NothingHeldBackWritesNoSummary) {
  testing::LogCapture cap;
  Logger out(Level::kDebug, Logger::Format::kJson, cap.Writer());
  {
    RepeatLimiter limited(out, 2);
    limited.Debug("a");
    limited.Debug("a");
    limited.Info("b");
  }
  EXPECT_EQ(cap.Lines().size(), 3u);
  EXPECT_EQ(cap.Count("suppressed"), 0u);
}

TEST(RepeatLimiter, FlushStartsTheCountsAgain) {
  testing::LogCapture cap;
  Logger out(Level::kInfo, Logger::Format::kJson, cap.Writer());
  RepeatLimiter limited(out, 1);
  for (int i = 0; i < 3; ++i) limited.Info("x");
  limited.Flush();
  // The second Flush has nothing to report and writes nothing; the next x passes again, giving x,
  // summary, x.
  limited.Flush();
  limited.Info("x");
  EXPECT_EQ(cap.Lines().size(), 3u);
  EXPECT_NE(
      cap.Lines()[1].find(R"("msg":"suppressed repeated log lines","message":"x","count":2})"),
      std::string::npos)
      << cap.Lines()[1];
}

}  // namespace
}  // namespace pelorn::log
