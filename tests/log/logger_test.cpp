/*
 * Checks the logger from environment parsing to the bytes written. Tests give a Logger a
 * LogCapture writer, log through it and compare the captured lines with regular expressions or
 * parsed JSON; the fallback, fatal and service loggers write to real descriptors, so FdCapture or
 * a death test reads those instead. Probe and Vm are sample values whose DescribeFields overloads
 * hand their fields to the encoder. LOG_LEVEL and LOG_OUTPUT are process-wide state, so a test
 * that sets them also unsets them.
 */
#include "log/logger.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/fd_capture.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace pelorn::log {
namespace {

using namespace std::chrono_literals;

// Counts how often an encoder looked at it, to prove that suppressed entries format nothing.
struct Probe {
  mutable int described = 0;
};
void DescribeFields(const Probe& p, FieldSink& s) {
  ++p.described;
  Field(s, "N", p.described);
}

struct Vm {
  std::string Name;
  int64_t Cpus;
};
// The two names serve the two formats: text lines print Name and Cpus, JSON prints name and cpus.
void DescribeFields(const Vm& v, FieldSink& s) {
  Field(s, "Name", "name", v.Name);
  Field(s, "Cpus", "cpus", v.Cpus);
}

// getline drops the newline, so it is put back to make the results comparable with whole log
// lines. Text without a final newline gets one too: "a\nb" gives "a\n" and "b\n".
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

const char* const kTime3 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))";
const char* const kDateTime = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";

TEST(LoggerTest, LevelAndOutputNamesAreExact) {
  // The match is exact: upper case, a leading blank or a longer word such as warning falls back to
  // info instead of failing.
  const std::pair<const char*, Level> levels[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},   {"warn", Level::kWarn},
      {"error", Level::kError}, {"", Level::kInfo},       {"DEBUG", Level::kInfo},
      {"Info", Level::kInfo},   {"warning", Level::kInfo}, {" error", Level::kInfo},
  };
  for (const auto& [text, want] : levels) EXPECT_EQ(ToLevel(text), want) << text;
  EXPECT_EQ(ToOutput("json"), Output::kJson);
  EXPECT_EQ(ToOutput("JSON"), Output::kText);
  EXPECT_EQ(ToOutput(""), Output::kText);
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kInfo), "INFO");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(Level::kError), "ERROR");

  // Cleared first so that values inherited from the shell cannot change the default checks.
  unsetenv("LOG_LEVEL");
  unsetenv("LOG_OUTPUT");
  EXPECT_EQ(GetLevel(), Level::kInfo);
  EXPECT_EQ(GetOutput(), Output::kText);
  setenv("LOG_LEVEL", "error", 1);
  setenv("LOG_OUTPUT", "json", 1);
  EXPECT_EQ(GetLevel(), Level::kError);
  EXPECT_EQ(GetOutput(), Output::kJson);
  unsetenv("LOG_LEVEL");
  unsetenv("LOG_OUTPUT");
}

TEST(LoggerTest, TextLine) {
  testing::LogCapture c;
  Logger logger(Level::kInfo, Logger::Format::kText, c.Writer());
  const Vm vm{"web 01", 4};
  // The logger call must start on the line right after this one, since the source attribute is
  // checked against this number.
  const int line = __LINE__ + 1;
  logger.Info("starting TLS server", "method", "GET", "empty", "", "wait", 1min, "vm", &vm,
              Attr{"ok", true});
  ASSERT_EQ(c.Lines().size(), 1u);
  // The blank in the Vm name puts quotes around the entire vm value, and the empty string is
  // written as two quotes so that its key does not stand without a value. One minute prints as
  // 1m0s.
  const std::regex want(std::string("time=") + kTime3 + " level=INFO source=\\S*logger_test\\.cpp:" +
                        std::to_string(line) +
                        R"( msg="starting TLS server" method=GET empty="" wait=1m0s )"
                        R"(vm="&\{Name:web 01 Cpus:4\}" ok=true\n)");
  EXPECT_TRUE(std::regex_match(c.Lines()[0], want)) << c.Lines()[0];
}

TEST(LoggerTest, BareMessageAndNoAttributes) {
  testing::LogCapture c;
  Logger logger(Level::kDebug, Logger::Format::kText, c.Writer());
  logger.Debug("ready");
  logger.Warn("a=b");
  ASSERT_EQ(c.Lines().size(), 2u);
  EXPECT_TRUE(std::regex_search(c.Lines()[0], std::regex(" level=DEBUG source=\\S+ msg=ready\n$")))
      << c.Lines()[0];
  EXPECT_TRUE(std::regex_search(c.Lines()[1], std::regex(" level=WARN .* msg=\"a=b\"\n$")))
      << c.Lines()[1];
}

// A named function gives the JSON source object a predictable function name; inside a TEST body it
// would be a method of the generated test class.
void logFromNamedFunction(Logger& logger, const Vm& vm) {
  logger.Error("insert failed", "error", Error("UNIQUE constraint failed: Inventory.VmId"),
               "vm", vm, "size", 1.5e6, "wait", 1min, "html", "<a&b>", "raw",
               RawJson{"{ \"a\" : [1, 2] }", true});
}

TEST(LoggerTest, JsonLine) {
  testing::LogCapture c;
  Logger logger(Level::kInfo, Logger::Format::kJson, c.Writer());
  logFromNamedFunction(logger, Vm{"web01", 2});
  ASSERT_EQ(c.Lines().size(), 1u);
  const std::string e = c.Lines()[0];
  ASSERT_EQ(e.back(), '\n');
  EXPECT_EQ(e.find('\n'), e.size() - 1);
  // Looked up in the raw text because parsing would turn an escaped angle bracket back into the
  // same character and hide the difference.
  EXPECT_NE(e.find(R"("html":"<a&b>")"), std::string::npos) << e;
  EXPECT_NE(e.find(R"("raw":{"a":[1,2]})"), std::string::npos) << e;

  // Boost.JSON objects iterate in insertion order, so the key list also checks the order on the
  // line.
  const boost::json::object obj = boost::json::parse(e).as_object();
  std::vector<std::string> keys;
  for (const auto& m : obj) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "source", "msg", "error", "vm",
                                            "size", "wait", "html", "raw"}));
  // JSON time carries up to nine fraction digits without trailing zeros, and no fraction on a
  // whole second: .12 passes, .120 does not.
  EXPECT_TRUE(std::regex_match(
      std::string(obj.at("time").as_string()),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")));
  EXPECT_EQ(obj.at("level").as_string(), "ERROR");
  const auto& source = obj.at("source").as_object();
  EXPECT_EQ(source.at("function").as_string(), "pelorn::log::{anonymous}::logFromNamedFunction");
  EXPECT_TRUE(std::string(source.at("file").as_string()).ends_with("logger_test.cpp"));
  EXPECT_TRUE(source.at("line").is_int64());
  EXPECT_EQ(obj.at("msg").as_string(), "insert failed");
  EXPECT_EQ(obj.at("error").as_string(), "UNIQUE constraint failed: Inventory.VmId");
  EXPECT_EQ(boost::json::serialize(obj.at("vm")), R"({"name":"web01","cpus":2})");
  // as_int64 throws on a double, so 1.5e6 has to be written as the integer 1500000. The minute
  // below comes out in nanoseconds.
  EXPECT_EQ(obj.at("size").as_int64(), 1500000);
  EXPECT_EQ(obj.at("wait").as_int64(), 60'000'000'000);
}

TEST(LoggerTest, ThresholdSkipsFormatting) {
  testing::LogCapture c;
  Logger logger(Level::kInfo, Logger::Format::kJson, c.Writer());
  const Probe probe;
  logger.Debug("per request", "probe", probe);
  EXPECT_TRUE(c.Lines().empty());
  EXPECT_EQ(probe.described, 0);
  logger.Info("kept", "probe", probe);
  EXPECT_EQ(c.Lines().size(), 1u);
  EXPECT_EQ(probe.described, 1);

  testing::LogCapture e;
  Logger errors(Level::kError, Logger::Format::kText, e.Writer());
  errors.Debug("d");
  errors.Info("i");
  errors.Warn("w");
  errors.Error("e");
  ASSERT_EQ(e.Lines().size(), 1u);
  EXPECT_NE(e.Lines()[0].find(" level=ERROR "), std::string::npos);

  // Anything that is not one of the four levels counts as info.
  testing::LogCapture o;
  Logger odd(static_cast<Level>(3), Logger::Format::kText, o.Writer());
  odd.Debug("d");
  odd.Info("i");
  EXPECT_EQ(o.Lines().size(), 1u);
}

TEST(LoggerTest, FallbackLineOnStandardError) {
  testing::TempDir dir;
  setenv("LOG_LEVEL", "error", 1);
  testing::FdCapture err(STDERR_FILENO, dir);
  // LOG_LEVEL is error here, yet the info and warn lines still come out: the fallback logger does
  // not follow it and drops just the debug line, leaving two of three.
  Fallback().Info("file not found in working dir", "file", ".env", "path", "/srv/my app");
  Fallback().Debug("never written");
  Fallback().Warn("bad value", "VCENTER_POLLING_SECONDS", "ten");
  const std::vector<std::string> lines = splitLines(err.Take());
  // Reset before the first ASSERT, which would leave the test on failure and let the setting leak
  // into later tests.
  unsetenv("LOG_LEVEL");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kDateTime) +
                                                    R"( INFO file not found in working dir )"
                                                    R"(file=.env path="/srv/my app"\n)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(std::string(kDateTime) + " WARN bad value VCENTER_POLLING_SECONDS=ten\n")))
      << lines[1];

  testing::LogCapture c;
  Logger fallback(Level::kDebug, Logger::Format::kFallback, c.Writer());
  fallback.Debug("below info is never written");
  EXPECT_TRUE(c.Lines().empty());
}

TEST(LoggerTest, PlainLines) {
  testing::LogCapture c;
  PlainLogger plain(c.Writer());
  plain.Print("Generating new certificates");
  plain.Print("already ends\n");
  // A newline is added when the message lacks one and not doubled when it has one; an empty
  // message still writes the date, the time and a blank.
  plain.Print("");
  ASSERT_EQ(c.Lines().size(), 3u);
  const std::string prefix = std::string("^") + kDateTime + " ";
  EXPECT_TRUE(std::regex_match(c.Lines()[0], std::regex(prefix + "Generating new certificates\n")))
      << c.Lines()[0];
  EXPECT_TRUE(std::regex_match(c.Lines()[1], std::regex(prefix + "already ends\n"))) << c.Lines()[1];
  EXPECT_TRUE(std::regex_match(c.Lines()[2], std::regex(prefix + "\n"))) << c.Lines()[2];
}

TEST(LoggerDeathTest, FatalPrintsThenExitsWithOne) {
  // The threadsafe style starts the test program anew for the death statement instead of running
  // it straight after a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Plain().Fatal("cannot write cert.pem"), ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} cannot write cert.pem");
}

TEST(LoggerTest, ServiceLoggerWritesWholeLinesToStandardOutput) {
  testing::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  // Makes each line longer than 400 bytes, so a line written in several parts could be seen mixed
  // with another thread's.
  const std::string payload(400, 'x');
  std::string written;
  {
    testing::FdCapture out(STDOUT_FILENO, dir);
    std::unique_ptr<Logger> logger = Logger::New(Level::kDebug, Output::kJson);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while earlier threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) logger->Debug("tick", "t", t, "i", i, "p", payload);
      });
    }
    for (auto& th : threads) th.join();
    written = out.Take();
  }
  const std::vector<std::string> lines = splitLines(written);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::pair<int64_t, int64_t>> seen;
  for (const std::string& line : lines) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    const auto& obj = v.as_object();
    EXPECT_EQ(obj.at("p").as_string(), payload);
    seen.emplace(obj.at("t").as_int64(), obj.at("i").as_int64());
  }
  // With 8 * 300 possible (t, i) pairs, 2400 distinct ones mean that no line was lost or written
  // twice.
  EXPECT_EQ(seen.size(), lines.size());
}

}  // namespace
}  // namespace pelorn::log
