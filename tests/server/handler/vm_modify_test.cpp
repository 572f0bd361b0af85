/*
 * Drives the handler for VM reconfiguration events by direct calls, with a test database behind it
 * and its log captured. Most tests build an event, post it, then compare the status, the answer
 * text, the rows in Updates and the log lines. The others call processConfigChanges alone, to pin
 * how the change text is cut into pieces and which type and new value come out of them. Row and
 * log counts build up within a test, so expectations depend on the order of its requests.
 */
#include "server/handler/handler.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "db/queries/records.h"
#include "log/repeat_limiter.h"
#include "server/handler/event_time.h"
#include "server/http/http.h"
#include "support/test_support.h"
#include "tasks/job_fixture.h"

namespace pelorn::handler {
namespace {

namespace json = boost::json;

const std::filesystem::path kSample = pelorn::testing::SourceDir() / "tests/data/samples" /
                                      "VmReconfiguredEvent.veba-prefilter-unittest.json";

// Sent as the event's CreatedTime and parsed again in SetUp, so the expected update time follows
// from this one constant.
constexpr std::string_view kCreated = "2024-09-16T04:52:59.123456Z";

// A reconfiguration event as the forwarder posts it; `modified` nullopt leaves out
// "configChanges".
struct ModifyEvent {
  std::optional<std::string> modified;
  std::string message = "Reconfigured web01 on esx01 in DC1.";
  // Sent as a number but shown in the answer as nullable text: 812 gives {812 true}, while 0 gives
  // { false}.
  int64_t key = 812;
  std::string id = "ab12";
  std::string vm_id = "vm-42";
  std::string dc_name = "DC1";
  // Never asked: these cases change no disk, so they need no vCenter.
  std::string source = "https://vc.example.invalid/sdk";

  std::string Json() const {
    // configSpec says four CPUs in every event, whatever the change text says. The case that ends
    // in 8 is answered with 8, which shows that the value comes from the change text.
    json::object data{
        {"Key", key},
        {"CreatedTime", kCreated},
        {"FullFormattedMessage", message},
        {"Datacenter",
         {{"Name", dc_name}, {"Datacenter", {{"Type", "Datacenter"}, {"Value", "datacenter-3"}}}}},
        {"Vm", {{"Name", "web01"}, {"Vm", {{"Type", "VirtualMachine"}, {"Value", vm_id}}}}},
        {"configSpec", {{"numCPUs", 4}}},
    };
    // An absent member and an empty text are different inputs with different answers: "no config
    // changes were found" for the first, "none of interest" for the second.
    if (modified) data["configChanges"] = {{"modified", *modified}};
    return json::serialize(json::object{{"cloudEvent",
                                         {{"id", id},
                                          {"source", source},
                                          {"type", "com.vmware.vsphere.VmReconfiguredEvent.v0"},
                                          {"time", "2024-09-16T04:53:00Z"},
                                          {"data", data}}}});
  }
};

class VmModifyTest : public pelorn::testing::JobTest {
 protected:
  // The base SetUp runs first because the log and the database used here belong to the base
  // fixture. The handler gets plain pointers to them and owns neither.
  void SetUp() override {
    JobTest::SetUp();
    handler_.Logger = &log_.Logger();
    handler_.Database = db_.get();
    update_time_ = *parseRfc3339(kCreated);
  }

  // Calls the handler without a server or router, so the method, target and path that they would
  // supply are filled in by hand.
  http::ResponseWriter post(const std::string& body) {
    http::Request r;
    r.msg.method(boost::beast::http::verb::post);
    r.msg.target("/api/event/vm/modify");
    r.msg.body() = body;
    r.path = "/api/event/vm/modify";
    http::ResponseWriter w;
    handler_.VmModify(w, r);
    return w;
  }

  int64_t updates() { return sql_->Int("select count(*) from Updates"); }

  // An Inventory row for vm-42 in DC1, as the job would have written it.
  int64_t addInventory() {
    // VM id and datacenter name match the defaults of ModifyEvent, so an unchanged event finds
    // this row. A failed insert marks the test as failed and returns 0.
    queries::CreateInventoryParams p;
    p.Name = "web01";
    p.Vcenter = "vc";
    p.VmId = {"vm-42", true};
    p.Datacenter = {"DC1", true};
    auto row = Q().CreateInventory(Context::Background(), p);
    EXPECT_TRUE(row.has_value()) << row.error().Text();
    return row ? row->Iid : 0;
  }

  std::string T() { return std::to_string(update_time_); }

  Handler handler_;
  int64_t update_time_ = 0;
};

// Goes with status 202: the event was understood, but nothing was stored.
constexpr std::string_view kOfInterest =
    "Processed update event but no config changes were of interest\n";

TEST_F(VmModifyTest, Answers) {
  const int64_t iid = addInventory();
  // The form in which the answer prints a nullable number: the value, then whether it is set.
  const std::string I = "{" + std::to_string(iid) + " true}";
  // An answer lists the row id, inventory reference, update time, kind, CPU count and memory, and
  // later the event key and event id. A new value of zero or below still counts as a change, so it
  // gives 200 and a row, but is stored as NULL. One leading plus is accepted, "+-5" is not. The
  // last two cases sit on either side of the int64 limits: -9223372036854775808 still fits,
  // 9223372036854775808 is one too many.
  const struct {
    std::string name;
    ModifyEvent event;
    unsigned status;
    std::string body;  // "T" and "I" stand for the update time and the inventory reference
  } cases[] = {
      {"cpu and memory after an empty line",
       {.modified =
            "config.hardware.numCPU: 2 -> 4; \n\nconfig.hardware.memoryMB: 4096 -> 8192; \n"},
       200,
       "Processed update event: {U I {T true} reconfigure {4 true} {8192 true} { false} "
       "{812 true} {ab12 true} {0 false}}\n"},
      {"crlf line endings",
       {.modified = "config.hardware.numCPU: 2 -> 4; \r\n\r\nconfig.hardware.memoryMB: 4096 -> "
                    "8192; \r\n"},
       200,
       "Processed update event: {U I {T true} reconfigure {4 true} {8192 true} { false} "
       "{812 true} {ab12 true} {0 false}}\n"},
      {"value that is no number",
       {.modified = "config.hardware.numCPU: 2 -> four;"},
       202,
       std::string(kOfInterest)},
      {"zero vcpus is a change, stored as NULL",
       {.modified = "config.hardware.numCPU: 4 -> 0;"},
       200,
       "Processed update event: {U I {T true} reconfigure {0 false} {0 false} { false} "
       "{812 true} {ab12 true} {0 false}}\n"},
      {"other letter case",
       {.modified = "config.hardware.numcpu: 2 -> 4;"},
       202,
       std::string(kOfInterest)},
      {"disk line without a vmdk in the message",
       {.modified = "config.hardware.device(2000).capacityInKB: 41943040 -> 52428800;"},
       202,
       std::string(kOfInterest)},
      {"no configChanges",
       {.modified = std::nullopt},
       202,
       "Processed update event but no config changes were found\n"},
      {"empty modified", {.modified = ""}, 202, std::string(kOfInterest)},
      {"no line matches",
       {.modified = "config.name:web01->web02; \n\nnothing here"},
       202,
       std::string(kOfInterest)},
      {"VM not in the inventory",
       {.modified = "config.hardware.memoryMB: 1024 -> 2048;", .vm_id = "vm-7"},
       200,
       "Processed update event: {U {0 false} {T true} reconfigure {0 false} {2048 true} "
       "{ false} {812 true} {ab12 true} {0 false}}\n"},
      {"empty datacenter name",
       {.modified = "config.hardware.memoryMB: 1024 -> 2048;", .dc_name = ""},
       200,
       "Processed update event: {U {0 false} {T true} reconfigure {0 false} {2048 true} "
       "{ false} {812 true} {ab12 true} {0 false}}\n"},
      {"key 0",
       {.modified = "config.hardware.numCPU: 1 -> 2;", .key = 0},
       200,
       "Processed update event: {U I {T true} reconfigure {2 true} {0 false} { false} "
       "{ false} {ab12 true} {0 false}}\n"},
      {"later change of one kind wins",
       {.modified = "config.hardware.numCPU: 1 -> 2;\nconfig.hardware.numCPU: 2 -> 8;"},
       200,
       "Processed update event: {U I {T true} reconfigure {8 true} {0 false} { false} "
       "{812 true} {ab12 true} {0 false}}\n"},
      {"negative and signed values",
       {.modified = "config.hardware.numCPU: 1 -> +3;\nconfig.hardware.memoryMB: 1 -> -5;"},
       200,
       "Processed update event: {U I {T true} reconfigure {3 true} {0 false} { false} "
       "{812 true} {ab12 true} {0 false}}\n"},
      {"two signs",
       {.modified = "config.hardware.numCPU: 1 -> +-5;"},
       202,
       std::string(kOfInterest)},
      {"lowest int64 is a number, stored as NULL",
       {.modified = "config.hardware.numCPU: 1 -> -9223372036854775808;"},
       200,
       "Processed update event: {U I {T true} reconfigure {0 false} {0 false} { false} "
       "{812 true} {ab12 true} {0 false}}\n"},
      {"out of the int64 range",
       {.modified = "config.hardware.numCPU: 1 -> 9223372036854775808;"},
       202,
       std::string(kOfInterest)},
  };
  // Row id expected next. It starts from an empty table and advances on a 200 alone, because a 202
  // inserts nothing.
  int64_t uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share an id and a source: each is to be a first delivery.
    sql_->Exec(R"(DELETE FROM "Deliveries")");
    // Rows from earlier cases stay in the table, so the difference is checked, not the total.
    const int64_t before = updates();
    const auto w = post(c.event.Json());
    EXPECT_EQ(w.Status(), c.status);
    std::string want = c.body;
    if (c.status == 200) {
      ++uid;
      // The search texts include the brace or spaces around the letter, so words in the answer are
      // not hit. With uid 3 and iid 1, "{U I {T true}" becomes "{3 I {T true}", then "{3 {1 true}
      // {T true}", and last the time goes in. A case that expects {0 false} has no " I " and skips
      // that step.
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"{U ", "{" + std::to_string(uid) + " "},
            {" I ", " " + I + " "},
            {"{T ", "{" + T() + " "}}) {
        if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
      }
    }
    EXPECT_EQ(w.Body(), want);
    EXPECT_EQ(updates(), before + (c.status == 200 ? 1 : 0));
  }
  // From here on the counts cover the whole table of cases, so adding a case can change them.
  EXPECT_EQ(log_.Count("connecting to vcenter"), 0u) << "no disk change counted";
  EXPECT_EQ(log_.With({"Unable to convert new value to int64", "four"}).size(), 1u);
  EXPECT_EQ(log_.With({"Unable to convert new value to int64", "9223372036854775808"}).size(), 1u);
  // One miss is the VM id vm-7, the other the empty datacenter name; both events are stored all
  // the same, with an empty inventory reference.
  EXPECT_EQ(log_.Count("unable to find existing inventory record for this VM"), 2u);
  // Comes from the case without configChanges; the empty text does not log it.
  EXPECT_EQ(log_.Count("Received event contains no config change"), 1u);
}

// Refusal covers more than syntax: "[1]" is valid JSON but no object, and a Key of 1.5 is a number
// but no integer. Neither leaves a row behind.
TEST_F(VmModifyTest, BrokenBodyIsRefused) {
  for (const std::string_view body :
       {"", "{", "[1]", R"({"cloudEvent": {"data": {"Key": 1.5}}})"}) {
    SCOPED_TRACE(body);
    const auto w = post(std::string(body));
    EXPECT_EQ(w.Status(), 400u);
    EXPECT_EQ(w.Body(), "Invalid JSON body\n");
  }
  EXPECT_EQ(updates(), 0);
}

// The forwarder's real capture: a disk was re-keyed (its old values glued to the colon). It is a
// disk change, stored with a NULL size here, where its vCenter may not be asked.
TEST_F(VmModifyTest, SampleDiskChangeIsStored) {
  auto sample = json::parse(pelorn::testing::ReadFile(kSample));
  // The sample file holds the inner event, so it is wrapped here as the forwarder would post it.
  const std::string body = json::serialize(json::object{{"cloudEvent", sample}});
  const auto w = post(body);
  EXPECT_EQ(w.Status(), 200u);
  // No inventory row was added in this test, hence the first {0 false}. The time, key and id come
  // from the sample.
  EXPECT_EQ(w.Body(),
            "Processed update event: {1 {0 false} {1598373818 true} diskchange {0 false} "
            "{0 false} { false} {23765556 true} {1fa118f5-c10e-4cd6-bff8-9f569adf19ad true} "
            "{0 false}}\n");
  EXPECT_EQ(log_.Count("No regex matches for string"), 0u);
  // Four disk changes are logged, yet the vCenter is tried once and the answer describes a single
  // row.
  EXPECT_EQ(log_.Count("Detected config change for VM disk"), 4u);
  EXPECT_EQ(log_.Count("connecting to vcenter"), 1u);
}

// A body that repeats bad lines logs a few of each message and then one count per message, at
// the end of the request.
TEST_F(VmModifyTest, RepeatedLinesAreCountedNotLogged) {
  constexpr std::size_t kEach = 300;
  const std::size_t keep = log::RepeatLimiter::kDefaultKeep;
  std::string modified;
  // The two kinds of bad line alternate and carry a running number. Neither the other message in
  // between nor the differing input may reset or split a count.
  for (std::size_t i = 0; i < kEach; ++i) {
    modified += "nothing here " + std::to_string(i) + "\nconfig.hardware.numCPU: 1 -> x" +
                std::to_string(i) + ";\n";
  }
  const auto w = post(ModifyEvent{.modified = modified}.Json());
  EXPECT_EQ(w.Status(), 202u);
  // Matching on the "msg" field keeps the closing summaries out of this count, as they carry the
  // same text under "message".
  EXPECT_EQ(log_.Count(R"("msg":"No regex matches for string")"), keep);
  EXPECT_EQ(log_.Count(R"("msg":"Unable to convert new value to int64")"), keep);
  // The closing brace ends the number, so a longer count that starts with the same digits cannot
  // match.
  const std::string count = R"("count":)" + std::to_string(kEach - keep) + "}";
  // A summary keeps the level of the lines it stands for: WARN here, ERROR for the failed
  // conversions below.
  const auto unmatched = log_.With({R"("level":"WARN")", R"("msg":"suppressed repeated log lines")",
                                    R"("message":"No regex matches for string")", count});
  const auto unparsed = log_.With({R"("level":"ERROR")", R"("msg":"suppressed repeated log lines")",
                                   R"("message":"Unable to convert new value to int64")", count});
  EXPECT_EQ(unmatched.size(), 1u);
  EXPECT_EQ(unparsed.size(), 1u);
  const auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  // The summaries come after the request's other log lines, so the last line must be one of them.
  EXPECT_NE(lines.back().find("suppressed repeated log lines"), std::string::npos) << lines.back();

  // The next request starts counting again.
  post(ModifyEvent{.modified = "nothing here"}.Json());
  // The captured log still holds the first request's lines; one more shows that the new request
  // logs its first bad line again.
  EXPECT_EQ(log_.Count(R"("msg":"No regex matches for string")"), keep + 1);
}

TEST_F(VmModifyTest, ProcessConfigChanges) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Text is split at line feeds and each piece is trimmed; a piece gives at most one entry, and
  // the old value is dropped. The first arrow ends the old value, so "a: x -> y -> z;" gives "y ->
  // z", and without a semicolon there is no entry. Bytes that are not UTF-8 come through
  // unchanged. The white space literal is written in two parts because "\x80" directly followed by
  // the "c" of "config" would be read as one longer hex escape.
  const struct {
    std::string name;
    std::string text;
    Entries want;
  } cases[] = {
      {"one change", "config.hardware.numCPU: 2 -> 4; ", {{"config.hardware.numCPU", "4"}}},
      {"less-than arrow", "config.x: 1 -< 2;", {{"config.x", "2"}}},
      {"two changes in one piece give the first",
       "config.hardware.numCPU: 2 -> 4; config.hardware.memoryMB: 1 -> 2;",
       {{"config.hardware.numCPU", "4"}}},
      {"hyphen in the old value", "config.annotation: a-b -> c;", {{"config.annotation", "c"}}},
      {"old value glued to the colon", "config.name:\"a\"-> \"b\";", {{"config.name", "\"b\""}}},
      {"text around the match", "note config.a: 1 -> 2; trailing", {{"config.a", "2"}}},
      {"arrow inside the new value", "a: x -> y -> z;", {{"a", "y -> z"}}},
      {"no semicolon", "config.hardware.numCPU: 2 -> 4", {}},
      {"empty", "", {}},
      {"only line feeds", "\n\n\n", {}},
      {"pieces in order, blank ones skipped",
       "\n\na: 1 -> 2;\n \t \nb: 3 -> 4;\n\n\nc: 5 -> 6;\n",
       {{"a", "2"}, {"b", "4"}, {"c", "6"}}},
      {"unicode white space trimmed",
       "\xc2\xa0\xe3\x80\x80"
       "config.name: old -> n\xc3\xa9w;\xe2\x80\xa9",
       {{"config.name", "n\xc3\xa9w"}}},
      {"carriage returns", "a: 1 -> 2;\r\nb: 3 -> 4;\r\n", {{"a", "2"}, {"b", "4"}}},
      {"bytes that are not UTF-8", "\xff\xfe: 1 -> \x80;", {{"\xff\xfe", "\x80"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pairs of strings compare as a whole, order included, and gtest can print them when they
    // differ.
    Entries got;
    for (const auto& e : handler_.processConfigChanges(c.text))
      got.emplace_back(e.type, e.newValue);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(VmModifyTest, UnmatchedPieceIsLoggedTrimmed) {
  // The unmatched piece gives no entry and does not stop the one after it; the blank piece between
  // them is skipped.
  EXPECT_TRUE(handler_.processConfigChanges("  \t no change here \r\n\na: 1 -> 2;").size() == 1);
  const auto lines = log_.With({"No regex matches for string"});
  // A single line also shows that the blank piece is not reported as unmatched.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("input":"no change here")"), std::string::npos) << lines[0];
}

TEST_F(VmModifyTest, SampleChangeText) {
  auto sample = json::parse(pelorn::testing::ReadFile(kSample));
  // The sample spells these members with capitals, while ModifyEvent uses "configChanges" and
  // "modified". Both spellings reach the handler in these tests and must be understood.
  const std::string modified(sample.at("data").at("ConfigChanges").at("Modified").as_string());
  EXPECT_EQ(handler_.processConfigChanges(modified).size(), 6u);
  // Spaced the way the first pattern expects, the same line gives the same entry.
  const auto spaced = handler_.processConfigChanges(
      "config.hardware.device(2000).iofilter: () -> (\"VMW_vmwarevmcrypt_1.0.0\");");
  ASSERT_EQ(spaced.size(), 1u);
  EXPECT_EQ(spaced[0].newValue, "(\"VMW_vmwarevmcrypt_1.0.0\")");
}

}  // namespace
}  // namespace pelorn::handler
