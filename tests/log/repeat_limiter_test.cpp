#include "log/repeat_limiter.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace pelorn::log {
namespace {

struct Capture {
  std::vector<std::string> entries;
  WriteFn fn() {
    return [this](std::string_view e) { entries.emplace_back(e); };
  }
  std::size_t With(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.find(part) != std::string::npos;
    return n;
  }
};

TEST(RepeatLimiter, KeepsTheFirstOfEachMessageAndCountsTheRest) {
  Capture cap;
  Logger out(Level::kInfo, Logger::Format::kText, cap.fn());
  {
    RepeatLimiter limited(out, 3);
    for (int i = 0; i < 1000; ++i) {
      limited.Warn("No regex matches for string", "input", std::to_string(i));
      if (i % 2 == 0) limited.Error("Unable to convert new value to int64", "new_value", "x");
    }
    limited.Info("once");
    limited.Error("No regex matches for string");  // another level: a message of its own
    limited.Debug("below the threshold");
    EXPECT_EQ(cap.entries.size(), 3u + 3u + 1u + 1u) << "held back until the end";
  }
  ASSERT_EQ(cap.entries.size(), 10u);
  EXPECT_NE(cap.entries[3].find("input=2\n"), std::string::npos) << cap.entries[3];
  EXPECT_EQ(cap.With("below the threshold"), 0u);
  EXPECT_NE(cap.entries[8].find("level=WARN "), std::string::npos) << cap.entries[8];
  EXPECT_NE(cap.entries[8].find("repeat_limiter_test.cpp:"), std::string::npos) << cap.entries[8];
  EXPECT_NE(cap.entries[8].find(" msg=\"suppressed repeated log lines\" "
                                "message=\"No regex matches for string\" count=997\n"),
            std::string::npos)
      << cap.entries[8];
  EXPECT_NE(cap.entries[9].find("level=ERROR "), std::string::npos) << cap.entries[9];
  EXPECT_NE(cap.entries[9].find(" msg=\"suppressed repeated log lines\" "
                                "message=\"Unable to convert new value to int64\" count=497\n"),
            std::string::npos)
      << cap.entries[9];
}

TEST(RepeatLimiter, NothingHeldBackWritesNoSummary) {
  Capture cap;
  Logger out(Level::kDebug, Logger::Format::kJson, cap.fn());
  {
    RepeatLimiter limited(out, 2);
    limited.Debug("a");
    limited.Debug("a");
    limited.Info("b");
  }
  EXPECT_EQ(cap.entries.size(), 3u);
  EXPECT_EQ(cap.With("suppressed"), 0u);
}

TEST(RepeatLimiter, FlushStartsTheCountsAgain) {
  Capture cap;
  Logger out(Level::kInfo, Logger::Format::kJson, cap.fn());
  RepeatLimiter limited(out, 1);
  for (int i = 0; i < 3; ++i) limited.Info("x");
  limited.Flush();
  limited.Flush();
  limited.Info("x");
  EXPECT_EQ(cap.entries.size(), 3u);
  EXPECT_NE(
      cap.entries[1].find(R"("msg":"suppressed repeated log lines","message":"x","count":2})"),
      std::string::npos)
      << cap.entries[1];
}

}  // namespace
}  // namespace pelorn::log
