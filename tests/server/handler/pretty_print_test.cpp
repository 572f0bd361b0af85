/*
 * Checks how log values are turned into a time-stamped text block. A fixed time, the UTC zone and
 * a stored source location let the formatting tests compare exact strings without touching any
 * stream. The last test takes the other path: it prints to the process's real standard output and
 * matches with a pattern, because the clock is live there.
 */
#include "server/handler/pretty_print.h"

#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/source_location.h"
#include "base/utf8.h"
#include "db/queries/records.h"
#include "support/fd_capture.h"
#include "server/models/models.h"

namespace pelorn::handler {
namespace {

// 2024-09-16 14:52:59 in UTC.
constexpr std::time_t kNow = 1726498379;

class PrettyPrintTest : public ::testing::Test {
 protected:
  // The expected strings hold the wall clock of kNow in UTC, so the zone is set before anything is
  // formatted; tzset makes the C library reread TZ. The setting is not restored and lasts for the
  // rest of the process.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Passes the value as a span of one element. The span borrows v, which lives until the call has
  // returned even when the caller passes a temporary.
  PrettyPrintBlock format(const log::Value& v) {
    return formatPrettyPrint(std::span(&v, 1), loc_, kNow);
  }
  // Its line number moves whenever the file is edited, so the header test reads name and line back
  // from here instead of spelling them out.
  SourceLocation loc_ = SourceLocation::current();
};

TEST_F(PrettyPrintTest, HeaderNamesTimeAndCaller) {
  const PrettyPrintBlock block = format(log::Value("x"));
  // The caller's file and line belong to the header alone; the body repeats the stamp without
  // them.
  EXPECT_EQ(block.header, "\n[PrettyPrint] 09-16-2024 14:52:59 -- " +
                              std::string(loc_.file_name()) + ":" + std::to_string(loc_.line()) +
                              "\n");
  EXPECT_EQ(block.body, "[PrettyPrint] 09-16-2024 14:52:59 -- [\n\t\"x\"\n]\n");
}

TEST_F(PrettyPrintTest, ValuesAsTabIndentedArray) {
  const std::string prefix = "[PrettyPrint] 09-16-2024 14:52:59 -- ";
  const models::ConfigChangesReceived changes{"config.hardware.numCPU: 2 -> 4; <&>"};
  // `want` leaves out the stamp and the final line feed, which the loop adds. The seven raw bytes
  // are encoded, not parsed, though they look like JSON: two groups of three and one byte over
  // give twelve characters ending in "==". The configSpec case keeps "b" before "a" and 1.0 as
  // written, so only its white space may change.
  const struct {
    std::string_view name;
    log::Value value;
    std::string want;
  } cases[] = {
      {"record, with < > & escaped", log::Value(changes),
       "[\n\t{\n\t\t\"modified\": \"config.hardware.numCPU: 2 -\\u003e 4; "
       "\\u003c\\u0026\\u003e\"\n\t}\n]"},
      {"raw body as Base64", log::Bytes{"{\"a\":1}"}, "[\n\t\"eyJhIjoxfQ==\"\n]"},
      {"absent configSpec", log::RawJson{}, "[\n\tnull\n]"},
      {"configSpec as sent, white space normalised",
       log::RawJson{"{\"b\" : [1.0, {}],\n\"a\":null}", true},
       "[\n\t{\n\t\t\"b\": [\n\t\t\t1.0,\n\t\t\t{}\n\t\t],\n\t\t\"a\": null\n\t}\n]"},
      {"a value that is no JSON prints as nothing", log::RawJson{"{", true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format(c.value).body, prefix + c.want + "\n");
  }
}

TEST_F(PrettyPrintTest, RecordsWithoutJsonFormUseMemberNames) {
  queries::CreateInventoryParams params;
  // Empty but valid, which must stay distinguishable from NULL: the output shows "String" as ""
  // with "Valid" true.
  params.VmId = {"", true};
  params.ProvisionedDisk = {40.5, true};
  const std::string body = format(log::Value(params)).body;
  EXPECT_NE(body.find("\t\t\"Name\": \"\",\n\t\t\"Vcenter\": \"\",\n\t\t\"VmId\": {\n\t\t\t"
                      "\"String\": \"\",\n\t\t\t\"Valid\": true\n\t\t},"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"ProvisionedDisk\": {\n\t\t\t\"Float64\": 40.5,"), std::string::npos)
      << body;
  // A member that was never set still prints, as zero with "Valid" false. The closing "\n\t}" in
  // the pattern also pins it as the record's last member.
  EXPECT_NE(body.find("\"PowerState\": {\n\t\t\t\"Int64\": 0,\n\t\t\t\"Valid\": false\n\t\t}\n\t}"),
            std::string::npos)
      << body;
}

// With a string first and one value after it, the string becomes a label without quotes, and the
// record is indented from the margin instead of inside an array.
TEST_F(PrettyPrintTest, LabelFormForTwoValues) {
  const models::ConfigChangesReceived changes;
  const log::Value values[] = {log::Value("event"), log::Value(changes)};
  EXPECT_EQ(formatPrettyPrint(values, loc_, kNow).body,
            "[PrettyPrint] 09-16-2024 14:52:59 -- event: {\n\t\"modified\": \"\"\n}\n");
}

// A body, configSpec or record of megabytes prints as its first kMaxPrintedBytes, cut between
// characters, and a line with its full length.
TEST_F(PrettyPrintTest, LargeValuesPrintABoundedPrefixAndTheirLength) {
  const std::string prefix = "[PrettyPrint] 09-16-2024 14:52:59 -- ";
  const std::string body(6 << 20, 'x');
  std::string spec = "[1";
  for (int i = 0; i < 500000; ++i) spec += ",1";
  spec += "]";
  std::string accents;
  // Two bytes per character, so a cut at an arbitrary byte could split one.
  for (int i = 0; i < 500000; ++i) accents += "\xc3\xa9";
  const models::ConfigChangesReceived changes{accents};
  const struct {
    std::string_view name;
    log::Value value;
    // The length named in the last line is that of the source, not of the printed form: raw bytes
    // before Base64, the configSpec as sent, and the record as compact JSON, here 1000000 + 15
    // bytes.
    std::size_t full;
    std::string starts;
  } cases[] = {
      {"raw body", log::Bytes{body}, body.size(), "[\n\t\"eHh4eHh4"},
      {"configSpec", log::RawJson{spec, true}, spec.size(), "[\n\t[\n\t\t1,\n\t\t1,\n"},
      {"record with a long text, cut between characters", log::Value(changes),
       accents.size() + std::string_view(R"({"modified":""})").size(),
       "[\n\t{\n\t\t\"modified\": \"\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = format(c.value).body;
    const std::string tail = "\n... (" + std::to_string(c.full) + " bytes)\n";
    // Must stop the test on failure: the size subtractions below are unsigned and would wrap
    // around on a short result.
    ASSERT_GE(got.size(), prefix.size() + tail.size());
    EXPECT_EQ(got.substr(0, prefix.size() + c.starts.size()), prefix + c.starts);
    ASSERT_EQ(got.substr(got.size() - tail.size()), tail);
    const std::string printed = got.substr(prefix.size(), got.size() - prefix.size() - tail.size());
    EXPECT_LE(printed.size(), kMaxPrintedBytes);
    // A UTF-8 character has at most four bytes, so backing up to a boundary gives away three at
    // most.
    EXPECT_GE(printed.size(), kMaxPrintedBytes - 3);
    for (std::size_t i = 0; i < printed.size();) {
      const Rune r = DecodeRune(printed, i);
      ASSERT_NE(r.value, kRuneError) << "at " << i;
      i += r.size;
    }
  }
  // Just below the bound a value still prints whole.
  const std::string fits(kMaxPrintedBytes - 16, 'y');
  EXPECT_EQ(format(log::Value(fits)).body, prefix + "[\n\t\"" + fits + "\"\n]\n");
}

TEST_F(PrettyPrintTest, WritesBothPartsToStandardOutput) {
  testing::TempDir dir;
  testing::FdCapture capture(STDOUT_FILENO, dir);
  // The call must stay on the very next line, since the header is expected to name it. Anything
  // inserted between the two breaks the match.
  const int line = __LINE__ + 1;
  prettyPrint(log::Bytes{"hi"});
  const std::string out = capture.Take();
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex("\n\\[PrettyPrint\\] \\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d -- "
                 ".*pretty_print_test\\.cpp:" +
                 std::to_string(line) + "\n\\[PrettyPrint\\] [-0-9 :]+ -- \\[\n\t\"aGk=\"\n\\]\n")))
      << out;
}

}  // namespace
}  // namespace pelorn::handler
