/*
 * Drives the VM create, delete, modify and import handlers in process, without a socket, and
 * checks the answer, the log lines, the text printed to stdout and the rows left in a SQLite file.
 * The fixture migrates a fresh database for each test, points the handler at it and opens a
 * second, raw connection to the same file, so that tests can seed, sabotage and inspect tables
 * behind the handler's back. A request goes through one helper that builds the message, calls the
 * handler method and copies the finished response into a plain struct. Tables of sample events,
 * delivery forms and routes feed the larger tests, which cover malformed input, repeated and
 * concurrent deliveries, ledger entries, and failures such as refused inserts, held locks and a
 * vanished file. Cases that share an event id must empty the tables or start a new database
 * between them, because a second delivery of the same source and id on a route counts as a repeat.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/context.h"
#include "db/database.h"
#include "db/local.h"
#include "log/format.h"
#include "server/handler/handler.h"
#include "server/handler/request.h"
#include "support/fd_capture.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/raw_db.h"
#include "support/test_support.h"

namespace pelorn::handler {
namespace {

using queries::NullableFloat64;
using queries::NullableInt64;
using queries::NullableString;

// Stored times are whole seconds, so 2024-09-16T04:52:59.123456Z, 2024-09-16T04:52:59.183048Z and
// 2024-09-16T14:52:59+10:00 all come to this one value in the cases below.
constexpr int64_t kT = 1726462379;  // 2024-09-16T04:52:59Z

// Cut to whole seconds like the stored times. Tests take it before and after a request and accept
// either bound, so a request that starts and ends within one second still passes.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The change lasts until makeWritable is called on the same path. A failed ASSERT here returns
// from this helper only: the test is marked as failed, but its caller carries on.
void makeReadOnly(const std::string& path) {
  if (::geteuid() == 0) {
    // Setting the immutable flag needs a file system that supports it, so the exit code is checked
    // rather than assumed.
    ASSERT_EQ(testing::RunCommand({"chattr", "+i", path}, std::chrono::seconds(10)).status.code, 0);
  } else {
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  }
}
// Results are ignored because this is cleanup. The flag has to be cleared before the chmod, since
// an immutable file refuses a change of mode, and it would also refuse to be deleted along with
// the temporary directory.
void makeWritable(const std::string& path) {
  if (::geteuid() == 0) (void)testing::RunCommand({"chattr", "-i", path}, std::chrono::seconds(10));
  (void)::chmod(path.c_str(), 0644);
}

// Request headers in the order and letter case a sender wrote them.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A copy of what a test compares, taken while the response writer still exists. A header that the
// handler did not set becomes an empty text, so absent and empty look the same here.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string nosniff;
  std::string retry_after;
};

// Members are destroyed in reverse order of declaration, which this class depends on: the raw
// connection and the database go before the logger, the logger before the capture it writes to,
// and the temporary directory last.
class IntakeTest : public ::testing::Test {
 protected:
  // Also called by restart and directly by one test, so it must work more than once on the same
  // object: it assigns every pointer anew instead of relying on a freshly built fixture.
  void SetUp() override {
    path_ = dir_.File("db.sqlite3");
    auto db = db::New(logger_, path_);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    // The two migrations run before the raw connection is opened, so that connection sees the
    // complete set of tables from the start.
    ASSERT_OK(db_->Migrate());
    ASSERT_OK(db_->MigratePelorn());
    handler_.Logger = &logger_;
    handler_.Database = db_.get();
    table_ = std::make_unique<testing::RawDb>(path_);
    // Drops what opening and migrating logged. Tests compare whole message lists and exact counts,
    // which would otherwise include the set-up.
    lines_.Clear();
  }
  // Closes the raw connection first, then the database unless closeDatabase has done so already.
  // The check of the pointer covers a SetUp that failed before the database was opened.
  void TearDown() override {
    table_.reset();
    if (db_ && !closed_) (void)db_->Close();
  }

  // A new database file, for the next case of a table.
  void restart() {
    // Both connections must be closed before the files are removed, or they would go on using the
    // deleted file while the new one is being built under the same name.
    TearDown();
    // SQLite keeps its write-ahead log and shared memory beside the database under these suffixes.
    // A log left over from the old file must not be found next to the new one. Removing a file
    // that does not exist is not an error here.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    SetUp();
  }

  using Op = void (Handler::*)(http::ResponseWriter&, const http::Request&) const;
  // Runs one handler method to its end on the calling thread. Request and response are locals, so
  // several threads may call this at once, as the concurrency tests do. A given body_error makes
  // the request look as if reading its body had failed, whatever the body holds.
  Answer call(Op op, const std::string& body,
              boost::beast::http::verb method = boost::beast::http::verb::post,
              const Headers& headers = {}, std::optional<Error> body_error = std::nullopt) {
    http::Request r;
    r.msg.method(method);
    // Inserting keeps the sender's letter case and adds a field instead of replacing an earlier
    // one, so a test can send headers exactly as listed.
    for (const auto& [name, value] : headers) r.msg.insert(name, value);
    r.msg.body() = body;
    r.body_error = std::move(body_error);
    http::ResponseWriter w;
    (handler_.*op)(w, r);
    // The response is finished before its status, headers and body are read, so the answer holds
    // what a client would get.
    w.Finish();
    // Generic so that it takes either a known field constant or a header name as text, as the
    // three uses below need.
    const auto header = [&](auto field) {
      auto it = w.Header().find(field);
      return it == w.Header().end() ? std::string() : std::string(it->value());
    };
    return {w.Status(), w.Body(), header(boost::beast::http::field::content_type),
            header("X-Content-Type-Options"), header(boost::beast::http::field::retry_after)};
  }
  // The four shortcuts send a POST without any header. A test that needs a Content-Type, ce-
  // headers or another method has to use call itself.
  Answer create(const std::string& body) { return call(&Handler::VmCreate, body); }
  Answer remove(const std::string& body) { return call(&Handler::VmDelete, body); }
  Answer import(const std::string& body) { return call(&Handler::VmImport, body); }
  Answer modify(const std::string& body) { return call(&Handler::VmModify, body); }

  // Reopens the (closed) file through a handle that cannot write it: immutable for root, whom
  // permission bits do not stop, else read-only by its mode.
  void reopenReadOnly() {
    // Both connections go before the permission changes, because a descriptor already open for
    // writing keeps its access whatever the mode becomes. The raw connection stays closed
    // afterwards: the test must open a new one before it looks at the tables, and must make the
    // file writable again.
    table_.reset();
    closeDatabase();
    makeReadOnly(path_);
    auto db = db::New(logger_, path_);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    // Set back so that TearDown closes the newly opened handle too.
    closed_ = false;
    handler_.Database = db_.get();
  }

  // Leaves db_ and the handler's pointer in place, so that later requests meet a closed database
  // rather than a null one. The raw connection is untouched and can still read the file.
  void closeDatabase() {
    testing::FdCapture quiet(STDOUT_FILENO, dir_);  // "Shutting database"
    ASSERT_OK(db_->Close());
    closed_ = true;
  }

  // An inventory row as the event processing job would write it.
  void seedInventory(const std::string& vm_id, const std::string& datacenter,
                     const std::string& name) {
    // Both the VM id and the datacenter are marked as present even when empty, so an empty
    // argument is stored as an empty text and not as NULL.
    queries::CreateInventoryParams p;
    p.Name = name;
    p.Vcenter = "vc1";
    p.VmId = {vm_id, true};
    p.Datacenter = {datacenter, true};
    ASSERT_TRUE(db_->Queries().CreateInventory(Context::Background(), p).has_value());
  }

  // Declared first so that it outlives everything that has a file in it.
  testing::TempDir dir_;
  std::string path_;
  testing::LogCapture lines_;
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText, lines_.Writer()};
  std::unique_ptr<db::Database> db_;
  // Tells TearDown whether the current handle is already closed, so that it is not closed twice.
  bool closed_ = false;
  Handler handler_;
  std::unique_ptr<testing::RawDb> table_;
};

// An event as the forwarder wraps it; `data` members are spliced in as given.
std::string event(const std::string& attributes, const std::string& data) {
  // The comma is added only when there are attributes, which keeps the result valid JSON: empty
  // attributes with "Key":"12" as data give {"cloudEvent":{"data":{"Key":"12"}}}. Nothing is
  // escaped, so callers pass JSON text, including any deliberate mistakes.
  return R"({"cloudEvent":{)" + attributes + (attributes.empty() ? "" : ",") + R"("data":{)" +
         data + "}}}";
}

// "CreatedTime" is 04:50:00 while the attributes below say 04:52:59, so a row that took its time
// from the wrong one of the two would be noticed.
const std::string kFullData =
    R"("Key":7,"ChainId":5,"CreatedTime":"2024-09-16T04:50:00Z","UserName":"admin",)"
    R"("Datacenter":{"Name":"DC1","Datacenter":{"Type":"Datacenter","Value":"datacenter-3"}},)"
    R"("ComputeResource":{"Name":"C1","ComputeResource":{"Type":"ClusterComputeResource","Value":"domain-c8"}},)"
    R"("Host":{"Name":"esx1","Host":{"Type":"HostSystem","Value":"host-1"}},)"
    R"("Vm":{"Name":"web01","Vm":{"Type":"VirtualMachine","Value":"vm-42"}},)"
    R"("Ds":null,"Net":null,"Dvs":null,"FullFormattedMessage":"Created","ChangeTag":"","Template":false)";
// The fraction of the second is there to show that it is dropped, since the expected row holds
// 1726462379.
const std::string kFullAttributes =
    R"("id":"ab12","source":"src","specversion":"1.0","type":"com.vmware.vsphere.VmCreatedEvent.v0",)"
    R"("time":"2024-09-16T04:52:59.123456Z")";

// Spells out the whole answer once. Nullable columns print as value and validity, so {7 true} is a
// stored key and the last { false} an event type that is NULL. Other tests rely on this form and
// compare only against the printed row.
TEST_F(IntakeTest, CreateStoresTheEventAndShowsTheRow) {
  const std::string body = event(kFullAttributes, kFullData);
  const Answer a = create(body);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body,
            "Create Request : {1 ab12 src {1726462379 true} 5 {vm-42 true} {7 true} {DC1 true} "
            "{C1 true} {admin true} 0 {datacenter-3 true} {domain-c8 true} {web01 true} "
            "{ false}}\n");
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  const auto rows = table_->Events();
  ASSERT_EQ(rows.size(), 1u);
  // The prefix "Create Request : " is 17 characters long and the line ends with one newline, so
  // taking 18 characters off the length leaves just the printed row.
  EXPECT_EQ(log::GoValue(rows[0]), a.body.substr(17, a.body.size() - 18));

  // Compares the complete list in order, debug messages included, so a new log line on the
  // successful path makes this fail.
  EXPECT_EQ(lines_.Messages(),
            (std::vector<std::string>{"received input data", "successfully decoded JSON",
                                      "Creating database parameters", "database params",
                                      "created database record"}));
  // The newline in the searched text requires the length to be the last field of the line, which
  // also shows that the body itself is not logged after it.
  EXPECT_NE(lines_.WithMsg("received input data")
                .at(0)
                .find(" length=" + std::to_string(body.size()) + "\n"),
            std::string::npos);
  EXPECT_NE(lines_.WithMsg("database params").at(0).find("params="), std::string::npos);
  EXPECT_NE(lines_.WithMsg("created database record").at(0).find("insert_result="),
            std::string::npos);
}

// The identity that every stored event needs, as most cases below give it.
void identified(queries::Events& e) {
  e.CloudId = "a";
  e.Source = "s";
}

// Each case describes its row by filling in an empty one, so every column that the callback leaves
// alone is expected to have its default, which for the nullable ones is NULL.
TEST_F(IntakeTest, CreateFillsParametersAsStored) {
  const struct {
    std::string_view name;
    std::string body;
    // Stands for two expectations at once: the stored time lies between the clock readings around
    // the request, and the conversion warning was logged. When false, there must be no warning,
    // even where the stored time is NULL.
    bool time_is_now;
    std::function<void(queries::Events&)> want;  // on an empty row; Eid is not compared
  } cases[] = {
      {"no Key and ChainId: both stored as 0",
       event(R"("id":"a","source":"s","time":"2024-09-16T04:52:59Z")", R"("UserName":"u")"), false,
       [](queries::Events& e) {
         e.CloudId = "a";
         e.Source = "s";
         e.EventTime = {kT, true};
         e.ChainId = "0";
         // The key is a number in the event but a text in the table, and a missing one counts as
         // zero, so the column holds "0" and is not NULL.
         e.EventKey = {"0", true};
         e.UserName = {"u", true};
       }},
      {"no Vm: VmId and VmName NULL",
       event(R"("id":"a","source":"s","time":"2024-09-16T14:52:59+10:00")",
             R"("Key":3,"ChainId":-2)"),
       false,
       [](queries::Events& e) {
         identified(e);
         // 14:52:59 at an offset of ten hours is 04:52:59 UTC, so the offset is applied before the
         // time is stored.
         e.EventTime = {kT, true};
         e.ChainId = "-2";
         e.EventKey = {"3", true};
       }},
      {"epoch time stored as NULL",
       event(R"("id":"a","source":"s","time":"1970-01-01T00:00:00Z")", R"("Key":1)"), false,
       [](queries::Events& e) {
         // The time is left unset here on purpose: the epoch converts to 0 seconds, and zero is
         // stored as NULL without a warning.
         identified(e);
         e.ChainId = "0";
         e.EventKey = {"1", true};
       }},
      {"before the epoch also NULL",
       event(R"("id":"a","source":"s","time":"1969-07-20T20:17:40Z")", ""), false,
       [](queries::Events& e) {
         // This time converts to -14182940 seconds. Like zero it ends up as NULL, and it is not
         // treated as a failed conversion.
         identified(e);
         e.ChainId = "0";
         e.EventKey = {"0", true};
       }},
      {"no time: the current time", event(R"("id":"a","source":"s")", ""), true,
       [](queries::Events& e) {
         identified(e);
         e.ChainId = "0";
         e.EventKey = {"0", true};
       }},
      {"blank instead of T: the current time",
       event(R"("id":"a","source":"s","time":"2024-09-16 04:52:59")",
             R"("Vm":{"Name":"n","Vm":{"Value":"vm-1"}})"),
       true,
       [](queries::Events& e) {
         identified(e);
         e.ChainId = "0";
         e.VmId = {"vm-1", true};
         e.EventKey = {"0", true};
         e.VmName = {"n", true};
       }},
      {"a time in 9999: the current time",
       event(R"("id":"a","source":"s","time":"9999-12-31T23:59:59Z")", ""), true,
       [](queries::Events& e) {
         // The text is a well-formed time, yet it takes the same path as an unreadable one: a
         // warning and the current time.
         identified(e);
         e.ChainId = "0";
         e.EventKey = {"0", true};
       }},
      {"unknown keys and other letter case",
       R"({"CloudEvent":{"ID":"x","SOURCE":"s","subject":"s","DATA":{"key":9,"Arguments":[1],"vm":{"vm":{"value":"vm-9"}}}}})",
       true,
       [](queries::Events& e) {
         // Keys match whatever their letter case, down to vm.vm.value, and "subject" and
         // "Arguments" are skipped. The VM has no name in this event, so its name column stays
         // NULL although its id is set.
         e.CloudId = "x";
         e.Source = "s";
         e.ChainId = "0";
         e.VmId = {"vm-9", true};
         e.EventKey = {"9", true};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.Clear();
    // The cases share an id and a source: each is to be a first delivery.
    table_->Exec(R"(DELETE FROM "Events")");
    const std::size_t before_rows = table_->Events().size();
    // The readings must enclose the request closely, since the stored time is checked against
    // both.
    const int64_t before = nowSeconds();
    const Answer a = create(c.body);
    const int64_t after = nowSeconds();
    ASSERT_EQ(a.status, 200u) << a.body;
    const auto rows = table_->Events();
    ASSERT_EQ(rows.size(), before_rows + 1);
    queries::Events got = rows.back();
    // The answer has to show the row as the database returned it, generated id included, so it is
    // compared with the row read through the other connection.
    EXPECT_EQ(a.body, "Create Request : " + log::GoValue(got) + "\n");
    const bool warned = !lines_.WithMsg("unable to convert cloud event time to timestamp").empty();
    EXPECT_EQ(warned, c.time_is_now);
    if (c.time_is_now) {
      EXPECT_TRUE(got.EventTime.Valid);
      EXPECT_GE(got.EventTime.Int64, before);
      EXPECT_LE(got.EventTime.Int64, after);
      // Once checked against the clock, the time is cleared so that the rest of the row can be
      // compared as a whole with a row that has none.
      got.EventTime = {};
    }
    queries::Events want;
    c.want(want);
    // The id is the database's choice, so it is copied over rather than predicted.
    want.Eid = got.Eid;
    EXPECT_EQ(log::GoValue(got), log::GoValue(want));
  }
}

// Runs each bad body through create and delete, which answer alike. The cases separate broken
// syntax, a wrong type, a number with a fraction where an integer is wanted (12.0 is refused
// although its value is whole) and a second value after a complete first one.
TEST_F(IntakeTest, UndecodableBodiesAre400AndStoreNothing) {
  const struct {
    std::string_view name;
    std::string body;
    boost::beast::http::verb method;
  } cases[] = {
      {"GET without body", "", boost::beast::http::verb::get},
      {"syntax error", "{\"cloudEvent\":", boost::beast::http::verb::post},
      {"cloudEvent as an array", R"({"cloudEvent":[]})", boost::beast::http::verb::post},
      {"Key as a text", event("", R"("Key":"12")"), boost::beast::http::verb::post},
      {"Key with a fraction", event("", R"("Key":12.0)"), boost::beast::http::verb::post},
      {"JSON after the value", "{} {}", boost::beast::http::verb::post},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Op op : {&Handler::VmCreate, &Handler::VmDelete}) {
      lines_.Clear();
      // A new capture for each request, so that the text taken below belongs to this route alone.
      testing::FdCapture out(STDOUT_FILENO, dir_);
      const Answer a = call(op, c.body, c.method);
      EXPECT_EQ(a.status, 400u);
      EXPECT_EQ(a.body, "Invalid JSON body\n");
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(a.nosniff, "nosniff");
      EXPECT_EQ(lines_.WithMsg("unable to decode json").size(), 1u);
      EXPECT_NE(lines_.WithMsg("unable to decode json")[0].find("level=ERROR"), std::string::npos);
      // Only the delete route prints what it decoded.
      EXPECT_EQ(out.Take().find("[PrettyPrint]") != std::string::npos, op == &Handler::VmDelete);
    }
  }
  // Looked at once after all cases, which is enough because nothing in the loop removes rows.
  EXPECT_TRUE(table_->Events().empty());
}

// What arrived of a body that could not be read whole is not decoded, however valid it looks.
TEST_F(IntakeTest, BodyThatCouldNotBeReadIs500OnEveryRoute) {
  // A complete, valid event, so that the refusal can come only from the read error and not from
  // the content.
  const std::string whole = event(kFullAttributes, kFullData);
  for (Op op : {&Handler::VmCreate, &Handler::VmDelete, &Handler::VmModify, &Handler::VmImport}) {
    lines_.Clear();
    testing::FdCapture out(STDOUT_FILENO, dir_);
    const Answer a = call(op, whole, boost::beast::http::verb::post, {}, Error("partial message"));
    EXPECT_EQ(a.status, 500u);
    // This answer ends without a newline, unlike the JSON error, and the comparison is exact.
    EXPECT_EQ(a.body, "Invalid data received");
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    const auto logged = lines_.WithMsg("Invalid data received");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("level=ERROR"), std::string::npos);
    // Matching the end of the line, newline included, shows that the error is the last field.
    EXPECT_TRUE(logged[0].ends_with(R"(msg="Invalid data received" error="partial message")"
                                    "\n"))
        << logged[0];
    // The refusal comes before the handler logs the input, and the next check shows that it also
    // comes before the delete and import routes print anything.
    EXPECT_TRUE(lines_.WithMsg("received input data").empty());
    EXPECT_EQ(out.Take(), "");
  }
  EXPECT_TRUE(table_->Events().empty());
  EXPECT_TRUE(table_->Inventory().empty());
}

TEST_F(IntakeTest, CreateInsertFailureIs500WithTheMessage) {
  // A trigger that raises ABORT makes SQLite fail the insert with a text of the test's choosing.
  // The request passes every earlier step, and the text can be looked for in the answer.
  table_->Exec(R"(CREATE TRIGGER refuse BEFORE INSERT ON "Events"
                  BEGIN SELECT RAISE(ABORT, 'insert refused'); END;)");
  const Answer a = create(event(kFullAttributes, kFullData));
  EXPECT_EQ(a.status, 500u);
  EXPECT_TRUE(a.body.starts_with("Error : ")) << a.body;
  EXPECT_NE(a.body.find("insert refused"), std::string::npos) << a.body;
  EXPECT_TRUE(a.body.ends_with("\n"));
  EXPECT_EQ(lines_.WithMsg("unable to perform database insert").size(), 1u);
  // Read through the raw connection, which sees only what was committed.
  EXPECT_TRUE(table_->Events().empty());
}

// Only a stored event wakes the job: not its repeated delivery, not a refused insert, not a body
// that stores nothing.
TEST_F(IntakeTest, CreateCallsEventStoredForANewEventOnly) {
  int woken = 0;
  // The callback counts in a plain int that is read right after each request, so it has to have
  // run by the time the handler returns.
  handler_.EventStored = [&] { ++woken; };
  const std::string body = event(kFullAttributes, kFullData);
  EXPECT_EQ(create(body).status, 200u);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(create(body).status, 200u);
  EXPECT_EQ(lines_.CountMsg("repeated delivery"), 1u);
  EXPECT_EQ(create("{").status, 400u);
  EXPECT_EQ(woken, 1);
  table_->Exec(R"(CREATE TRIGGER refuse BEFORE INSERT ON "Events"
                  BEGIN SELECT RAISE(ABORT, 'insert refused'); END;)");
  // Needs an id of its own. With the id stored above, the request would be a repeat and would not
  // show what a refused insert does.
  EXPECT_EQ(create(event(R"("id":"other","source":"src")", kFullData)).status, 500u);
  EXPECT_EQ(woken, 1);
}

// The handle is closed but still attached to the handler, so the request gets as far as the
// database and its error text comes back in the answer.
TEST_F(IntakeTest, CreateOnClosedDatabase) {
  closeDatabase();
  const Answer a = create(event(kFullAttributes, kFullData));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "Error : sql: database is closed\n");
}

// How a forwarder delivers a sample file: a whole CloudEvent structured (as is, marked by its
// Content-Type or only by its keys) or wrapped in {"cloudEvent": ...}; a bare vCenter event in
// binary mode, its attributes in the headers that the samples' README records for it.
enum class Mode { kStructured, kStructuredPlain, kWrapped, kBinary };

// Gives each failure a readable trace. The switch has no default, so a compiler that warns about
// missing enumerators can point out a mode added without a name.
std::string_view modeName(Mode m) {
  switch (m) {
    case Mode::kStructured:
      return "structured";
    case Mode::kStructuredPlain:
      return "structured, plain JSON";
    case Mode::kWrapped:
      return "wrapped";
    case Mode::kBinary:
      return "binary";
  }
  return "";
}

// The order matters to the tests: the first form is the delivery that stores the row, and the
// other two must be recognised as the same event. A bare event has no attributes in its body, so
// binary mode is the only form that can carry its id and source.
constexpr Mode kWhole[] = {Mode::kStructured, Mode::kStructuredPlain, Mode::kWrapped};
constexpr Mode kBare[] = {Mode::kBinary};

struct Delivery {
  std::string body;
  Headers headers;
};

// `ce_headers` only in binary mode, which adds the data's Content-Type.
Delivery deliver(std::string_view file, Mode mode, const Headers& ce_headers) {
  std::string text = testing::ReadFile(testing::SourceDir() / "tests/data/samples" / file);
  switch (mode) {
    case Mode::kStructured:
      // The charset parameter is part of the case: the media type has to be recognised with
      // something after it.
      return {text, {{"Content-Type", "application/cloudevents+json; charset=utf-8"}}};
    case Mode::kStructuredPlain:
      return {text, {{"Content-Type", "application/json"}}};
    case Mode::kWrapped:
      return {R"({"cloudEvent": )" + text + "}", {{"Content-Type", "application/json"}}};
    case Mode::kBinary: {
      // Copied because the sample's header list is shared and constant, and the data's
      // Content-Type is added to it here.
      Headers headers = ce_headers;
      headers.emplace_back("Content-Type", "application/json");
      return {text, headers};
    }
  }
  return {};
}

// The Events columns that a sample decides, texts as sent (empty ones are stored as NULL).
struct StoredEvent {
  std::string CloudId, Source;
  // When absent, the test brackets the stored time with two clock readings instead of comparing it
  // with a fixed value.
  std::optional<int64_t> EventTime;  // nullopt: the current time, the event having none
  std::string ChainId, VmId, EventKey, DatacenterName, ComputeResourceName, UserName, DatacenterId,
      ComputeResourceId, VmName;
};

// Ties a sample to the forms it can be sent in and to one outcome that must hold for all of them.
// An outcome holding a text means a refusal, and the delete and modify test reads it in the same
// way.
struct SampleCase {
  std::string_view file;
  std::span<const Mode> modes;
  Headers headers;                                // binary mode's ce- headers
  std::variant<StoredEvent, std::string> create;  // the row, or the reason of the 400 answer
};

// The README records only that ce-id is a UUID.
const std::string kPsEmailId = "5a9a7b3e-4c1d-4f7e-9b2a-0c8d6e1f2a3b";

const SampleCase kSamples[] = {
    {"DrsVmPoweredOnEvent.veba-kn-py-vm-attr.json",
     kWhole,
     {},
     StoredEvent{"42516969-218a-406f-9ccc-db387befc4bf", "https://vcsa.local/sdk", 1620113613,
                 "992267", "vm-596", "992270", "Datacenter", "Cluster01",
                 "VSPHERE.LOCAL\\test-user", "datacenter-21", "domain-c84", "TestVM"}},
    {"VmDeployedEvent.veba-cbc-slack-pr.json",
     kWhole,
     {},
     StoredEvent{"08179137-b8e0-4973-b05f-8f212bf5003b", "https://10.0.0.1:443/sdk", 1581456594,
                 "9895", "vm-56", "9902", "testDC", "cls", "VSPHERE.LOCAL\\Administrator",
                 "datacenter-2", "domain-c7", "WIN2019-4"}},
    {"VmPoweredOffEvent.veba-kn-go-echo.json",
     kWhole,
     {},
     StoredEvent{"08179137-b8e0-4973-b05f-8f212bf5003b", "https://10.0.0.1:443/sdk", 1581456594,
                 "9895", "vm-56", "9902", "testDC", "cls", "VSPHERE.LOCAL\\Administrator",
                 "datacenter-2", "domain-c7", "test-01"}},
    {"VmReconfiguredEvent.veba-pagerduty-testdata.json",
     kWhole,
     {},
     StoredEvent{"cd554bf6-12c3-4252-98ea-336c36a76211", "https://veba.yourdomain.com/sdk",
                 1600203783, "22272", "vm-1047", "22273", "RegionA01", "RegionA01-COMP01",
                 "VSPHERE.LOCAL\\Administrator", "datacenter-1001", "domain-c1006", "core-A"}},
    {"VmReconfiguredEvent.veba-prefilter-unittest.json",
     kWhole,
     {},
     StoredEvent{"1fa118f5-c10e-4cd6-bff8-9f569adf19ad", "https://vcsa01.lab/sdk", 1598373818,
                 "23765534", "vm-760", "23765556", "Lab", "Lab", "Administrator", "datacenter-21",
                 "domain-c26", "Test VM"}},
    {"VmRemovedEvent.veba-cbc-slack-pr.json",
     kWhole,
     {},
     StoredEvent{"08179137-b8e0-4973-b05f-8f212bf5003b", "https://10.0.0.1:443/sdk", 1581456594,
                 "9895", "vm-56", "9902", "testDC", "cls", "VSPHERE.LOCAL\\Administrator",
                 "datacenter-2", "domain-c7", "WIN2019-4"}},
    {"VmReconfiguredEvent.veba-pagerduty-invalid1.json",
     kWhole,
     {},
     std::string("CloudEvent has no source")},
    {"VmRemovedEvent.veba-ps-email.json",
     kBare,
     {{"ce-type", "com.vmware.vsphere.VmRemovedEvent.v0"},
      {"ce-source", "https://vcenter.local/sdk"},
      {"ce-specversion", "1.0"},
      {"ce-id", kPsEmailId}},
     StoredEvent{kPsEmailId, "https://vcenter.local/sdk", std::nullopt, "2040012", "vm-10838",
                 "2040013", "Primp-Datacenter", "Supermicro-Cluster", "VSPHERE.LOCAL\\william",
                 "datacenter-3", "domain-c8", "FooBar"}},
    {"VmPoweredOffEvent.sources-for-knative-readme-body.json",
     kBare,
     {{"Ce-Id", "41"},
      {"Ce-Source", "vcsim.default.svc.cluster.local"},
      {"Ce-Time", "2022-03-21T16:35:39.3101747Z"}},
     StoredEvent{"41", "vcsim.default.svc.cluster.local", 1647880539, "41", "vm-57", "41", "DC0",
                 "DC0_H0", "user", "datacenter-2", "computeresource-23", "DC0_H0_VM0"}},
    // Upstream's examples of these two leave out ce-id.
    {"DrsVmPoweredOnEvent.veba-docs-eventspec-body.json",
     kBare,
     {{"Ce-Source", "https://vcenter-01:443/sdk"},
      {"Ce-Time", "2021-09-27T19:02:54.063Z"},
      {"Ce-Type", "com.vmware.vsphere.DrsVmPoweredOnEvent.v0"}},
     std::string("CloudEvent has no id")},
    {"VmReconfiguredEvent.veba-pcli-pg-check.json",
     kBare,
     {{"ce-type", "com.vmware.vsphere.VmReconfiguredEvent.v0"},
      {"ce-source", "https://vcenter.local/sdk"},
      {"ce-specversion", "1.0"}},
     std::string("CloudEvent has no id")},
};

// Each sample in each of its deliveries: the first stores the row, and every later one is the
// same event again (same source and id, however it is delivered), answered as the first and
// storing nothing.
TEST_F(IntakeTest, CreateStoresSamplesInEveryDelivery) {
  for (const SampleCase& c : kSamples) {
    // Upstream's samples reuse ids across files: each file's first delivery is a first one.
    table_->Exec(R"(DELETE FROM "Events")");
    // Empty until a delivery of this file has stored its row, and new for each file. It decides
    // below whether a delivery is expected to store or to be a repeat.
    std::optional<std::string> first_answer;
    for (const Mode mode : c.modes) {
      SCOPED_TRACE(std::string(c.file) + ", " + std::string(modeName(mode)));
      lines_.Clear();
      const Delivery d = deliver(c.file, mode, c.headers);
      // Counted before each delivery, so the checks ask for a growth of one or of nothing,
      // whatever the table holds.
      const std::size_t before_rows = table_->Events().size();
      const int64_t before = nowSeconds();
      const Answer a = call(&Handler::VmCreate, d.body, boost::beast::http::verb::post, d.headers);
      const int64_t after = nowSeconds();
      const auto rows = table_->Events();

      // A refusal must be the same in every form. Since nothing is stored, no later form can count
      // as a repeat, so this comes before the look at the first answer.
      if (const auto* reason = std::get_if<std::string>(&c.create)) {
        EXPECT_EQ(a.status, 400u);
        EXPECT_EQ(a.body, *reason + "\n");
        EXPECT_EQ(rows.size(), before_rows);
        continue;
      }
      if (first_answer) {
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.body, *first_answer);
        EXPECT_EQ(rows.size(), before_rows);
        // The log was cleared for this delivery, so exactly one line must come from it.
        EXPECT_EQ(lines_.CountMsg("repeated delivery"), 1u);
        continue;
      }
      const StoredEvent& want = std::get<StoredEvent>(c.create);
      ASSERT_EQ(a.status, 200u) << a.body;
      ASSERT_EQ(rows.size(), before_rows + 1);
      first_answer = a.body;
      // The last row is the new one, as the row count was just seen to grow by one.
      const queries::Events& got = rows.back();
      EXPECT_EQ(a.body, "Create Request : " + log::GoValue(got) + "\n");
      EXPECT_EQ(got.CloudId, want.CloudId);
      EXPECT_EQ(got.Source, want.Source);
      if (want.EventTime) {
        EXPECT_EQ(got.EventTime, (NullableInt64{*want.EventTime, true}));
      } else {
        EXPECT_TRUE(got.EventTime.Valid);
        EXPECT_GE(got.EventTime.Int64, before);
        EXPECT_LE(got.EventTime.Int64, after);
      }
      EXPECT_EQ(got.ChainId, want.ChainId);
      EXPECT_EQ(got.VmId, (NullableString{want.VmId, true}));
      EXPECT_EQ(got.EventKey, (NullableString{want.EventKey, true}));
      EXPECT_EQ(got.DatacenterName, (NullableString{want.DatacenterName, true}));
      EXPECT_EQ(got.ComputeResourceName, (NullableString{want.ComputeResourceName, true}));
      EXPECT_EQ(got.UserName, (NullableString{want.UserName, true}));
      // A new row starts as unprocessed, which leaves it for the job to pick up.
      EXPECT_EQ(got.Processed, 0);
      EXPECT_EQ(got.DatacenterId, (NullableString{want.DatacenterId, true}));
      EXPECT_EQ(got.ComputeResourceId, (NullableString{want.ComputeResourceId, true}));
      EXPECT_EQ(got.VmName, (NullableString{want.VmName, true}));
      // The event type stays NULL even for the deliveries that carry a ce-type header.
      EXPECT_FALSE(got.EventType.Valid);
    }
  }
}

// The modify and delete routes over the same samples and deliveries. Of the samples, only the
// pre-filter capture holds a change of interest (its disk, the ".vmdk" line that the old change
// pattern missed); the other reconfiguration has none, the rest no change lines at all. A delete
// stamps the VM's row with the event's "CreatedTime". Later deliveries of a sample repeat the
// first answer and store nothing new.
TEST_F(IntakeTest, ModifyAndDeleteTakeSamplesInEveryDelivery) {
  constexpr std::string_view kFound = "Processed update event but no config changes were found\n";
  constexpr std::string_view kOfInterest =
      "Processed update event but no config changes were of interest\n";
  // Returns the exact text of a 202 answer, or the word diskchange as a marker for the one sample
  // whose update is stored with 200.
  const auto modify_answer = [&](std::string_view file) -> std::string {
    if (file == "VmReconfiguredEvent.veba-prefilter-unittest.json") return "diskchange";
    if (file == "VmReconfiguredEvent.veba-pagerduty-testdata.json") return std::string(kOfInterest);
    return std::string(kFound);
  };
  for (const SampleCase& c : kSamples) {
    // Emptied for each file because samples share ids. The remembered deliveries have to go too,
    // or a sample with a reused id would get another sample's answer.
    for (const char* table : {"Events", "Updates", "Deliveries", "Inventory"}) {
      table_->Exec("DELETE FROM \"" + std::string(table) + "\"");
    }
    const auto* want = std::get_if<StoredEvent>(&c.create);
    // The seeded row takes its VM id and datacenter from the sample, so the delete matches exactly
    // this row. Refused samples get none, since they must fail before the inventory matters.
    if (want) seedInventory(want->VmId, want->DatacenterName, want->VmName);
    std::optional<Answer> first_modify, first_delete;
    for (const Mode mode : c.modes) {
      SCOPED_TRACE(std::string(c.file) + ", " + std::string(modeName(mode)));
      const Delivery d = deliver(c.file, mode, c.headers);
      testing::FdCapture quiet(STDOUT_FILENO, dir_);  // the printer's blocks of the 202 answers
      // Both routes get the same source and id one after the other. Neither is a repeat of the
      // other, because the route is part of what identifies a delivery.
      const Answer m = call(&Handler::VmModify, d.body, boost::beast::http::verb::post, d.headers);
      const Answer r = call(&Handler::VmDelete, d.body, boost::beast::http::verb::post, d.headers);
      quiet.Take();
      if (!want) {
        const std::string reason = std::get<std::string>(c.create) + "\n";
        EXPECT_EQ(std::pair(m.status, m.body), std::pair(400u, reason));
        EXPECT_EQ(std::pair(r.status, r.body), std::pair(400u, reason));
        continue;
      }
      // Counted after every form, so a value that is still 1 on the second and third pass shows
      // that the repeats added no update.
      const auto updates = table_->Int(R"(SELECT count(*) FROM "Updates")");
      const std::string expected = modify_answer(c.file);
      if (expected == "diskchange") {
        EXPECT_EQ(m.status, 200u) << m.body;
        EXPECT_EQ(updates, 1);
        // No vCenter is allowed here, so the new size is unknown (NULL) and the kind is kept.
        EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Updates" WHERE "UpdateType" = 'diskchange'
                                 AND "NewProvisionedDisk" IS NULL
                                 AND "InventoryId" = (SELECT "Iid" FROM "Inventory"))"),
                  1);
      } else {
        // An event without a relevant change is accepted with 202 and leaves no update behind.
        EXPECT_EQ(std::pair(m.status, m.body), std::pair(202u, expected));
        EXPECT_EQ(updates, 0);
      }
      EXPECT_EQ(std::pair(r.status, r.body),
                std::pair(200u, std::string("Processed VM Deletion event successfully")));
      const auto rows = table_->Inventory();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_TRUE(rows[0].DeletionTime.Valid);
      // Both answers are kept together on the first pass, so a value in one means there is a value
      // in the other.
      if (first_modify) {
        EXPECT_EQ(m.body, first_modify->body);
        EXPECT_EQ(r.body, first_delete->body);
      } else {
        first_modify = m;
        first_delete = r;
      }
    }
  }
}

// An event without a source or an id can be neither processed nor matched: every event route
// refuses it, before looking at anything else, and stores nothing.
TEST_F(IntakeTest, EventWithoutSourceOrIdIs400OnEveryRoute) {
  seedInventory("vm-1047", "RegionA01", "core-A");  // the VM of the upstream invalid sample
  // This sample has an id but no source. Its VM is in the seeded inventory, so a delete that got
  // past the check would leave a stamp for the last line of the test to find.
  const Delivery invalid1 =
      deliver("VmReconfiguredEvent.veba-pagerduty-invalid1.json", Mode::kStructured, {});
  // The header list leaves out ce-id, so the id is what is missing although the body is a complete
  // event.
  const Delivery bare = deliver("VmRemovedEvent.veba-ps-email.json", Mode::kBinary,
                                {{"ce-source", "https://vcenter.local/sdk"}});
  // A JSON null and an empty object both decode without an error, so they are refused for the
  // missing attributes and not as invalid JSON. An empty id counts as a missing one.
  const struct {
    std::string_view name;
    Delivery in;
    std::string_view reason;
  } cases[] = {
      {"no source", invalid1, "CloudEvent has no source"},
      {"null body", {"null", {}}, "CloudEvent has no source and no id"},
      {"structured null",
       {"null", {{"Content-Type", "application/cloudevents+json"}}},
       "CloudEvent has no source and no id"},
      {"empty object", {"{}", {}}, "CloudEvent has no source and no id"},
      {"binary without ce-id", bare, "CloudEvent has no id"},
      {"empty id", {event(R"("id":"","source":"s")", kFullData), {}}, "CloudEvent has no id"},
  };
  for (const auto& c : cases) {
    for (Op op : {&Handler::VmCreate, &Handler::VmModify, &Handler::VmDelete}) {
      SCOPED_TRACE(std::string(c.name) + (op == &Handler::VmCreate   ? ", create"
                                          : op == &Handler::VmModify ? ", modify"
                                                                     : ", delete"));
      lines_.Clear();
      testing::FdCapture out(STDOUT_FILENO, dir_);
      const Answer a = call(op, c.in.body, boost::beast::http::verb::post, c.in.headers);
      EXPECT_EQ(a.status, 400u);
      EXPECT_EQ(a.body, std::string(c.reason) + "\n");
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(a.nosniff, "nosniff");
      const auto logged = lines_.WithMsg("incomplete cloud event");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find("level=ERROR"), std::string::npos) << logged[0];
      EXPECT_NE(logged[0].find(std::string(c.reason)), std::string::npos) << logged[0];
      // Nothing is printed even on the delete route, unlike for a body that fails to decode.
      EXPECT_EQ(out.Take(), "");
    }
  }
  EXPECT_TRUE(table_->Events().empty());
  EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Updates")"), 0);
  EXPECT_FALSE(table_->Inventory()[0].DeletionTime.Valid);
}

// The attribute time is fixed at 2030, far from any "CreatedTime" used here, so a stamp taken from
// the wrong field stands out. Two calls with the same arguments build the same id and are
// therefore one event: a test that wants a second stamp has to change the time.
std::string deleteEvent(const std::string& vm, const std::string& datacenter,
                        const std::string& created_time) {
  std::string data = R"("Vm":{"Name":"web","Vm":{"Type":"VirtualMachine","Value":")" + vm +
                     R"("}},"Datacenter":{"Name":")" + datacenter + R"("})";
  // An empty argument leaves the key out altogether, which is how a test asks for a stamp with the
  // current time.
  if (!created_time.empty()) data += R"(,"CreatedTime":")" + created_time + "\"";
  // Another removal is another event, with an id of its own.
  const std::string id = "d-" + vm + "-" + datacenter + "-" + created_time;
  return event(R"("id":")" + id + R"(","source":"s","time":"2030-01-01T00:00:00Z")", data);
}

// Rows 0 and 1 agree with the event in both VM id and datacenter and must both be stamped. Row 2
// differs only in the datacenter and row 3 only in the VM, so matching on one of the two would be
// noticed.
TEST_F(IntakeTest, DeleteStampsEveryMatchingRowWithCreatedTime) {
  seedInventory("vm-1", "DC1", "a");
  seedInventory("vm-1", "DC1", "b");
  seedInventory("vm-1", "DC2", "c");
  seedInventory("vm-2", "DC1", "d");

  Answer a = remove(deleteEvent("vm-1", "DC1", "2024-09-16T04:52:59.183048Z"));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "Processed VM Deletion event successfully");
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  auto rows = table_->Inventory();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].DeletionTime, (NullableInt64{kT, true}));  // "CreatedTime", not "time"
  EXPECT_EQ(rows[1].DeletionTime, (NullableInt64{kT, true}));
  EXPECT_FALSE(rows[2].DeletionTime.Valid);
  EXPECT_FALSE(rows[3].DeletionTime.Valid);
  EXPECT_EQ(lines_.Messages().back(), "Processed VM Deletion event successfully");

  // A later event overwrites the time.
  a = remove(deleteEvent("vm-1", "DC1", "2024-09-16T05:52:59Z"));
  EXPECT_EQ(a.status, 200u);
  rows = table_->Inventory();
  // 05:52:59 is 3600 seconds after the first stamp. The new "CreatedTime" also gives the event a
  // new id, so it is processed and not answered as a repeat.
  EXPECT_EQ(rows[0].DeletionTime, (NullableInt64{kT + 3600, true}));
  EXPECT_EQ(rows[1].DeletionTime, (NullableInt64{kT + 3600, true}));
  EXPECT_TRUE(table_->Events().empty());
}

TEST_F(IntakeTest, DeleteThatMatchesNothingStillSucceeds) {
  seedInventory("vm-1", "DC1", "a");
  // This row holds an empty text as its datacenter. The event's empty datacenter is taken as NULL,
  // and in SQL a comparison with NULL is never true, so the two do not meet.
  seedInventory("vm-3", "", "e");
  const std::string cases[] = {
      deleteEvent("vm-9", "DC1", "2024-09-16T04:52:59Z"),  // no such VM
      deleteEvent("vm-3", "", "2024-09-16T04:52:59Z"),     // empty datacenter is NULL
      deleteEvent("", "DC1", "2024-09-16T04:52:59Z"),
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    const Answer a = remove(body);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "Processed VM Deletion event successfully");
  }
  // Checks every row, so neither the ordinary one nor the one with the empty datacenter was
  // touched by any of the three events.
  for (const auto& row : table_->Inventory()) EXPECT_FALSE(row.DeletionTime.Valid);
}

// The event still carries its attribute time in 2030, so a stamp between the two clock readings
// shows that this time is not used as a substitute.
TEST_F(IntakeTest, DeleteWithoutCreatedTimeTakesTheCurrentTime) {
  seedInventory("vm-1", "DC1", "a");
  const int64_t before = nowSeconds();
  EXPECT_EQ(remove(deleteEvent("vm-1", "DC1", "")).status, 200u);
  const int64_t after = nowSeconds();
  const auto rows = table_->Inventory();
  ASSERT_TRUE(rows[0].DeletionTime.Valid);
  EXPECT_GE(rows[0].DeletionTime.Int64, before);
  EXPECT_LE(rows[0].DeletionTime.Int64, after);
  EXPECT_EQ(lines_.WithMsg("unable to convert cloud event time to timestamp").size(), 1u);
}

TEST_F(IntakeTest, DeleteOfBrokenBodyPrintsThePartialRecord) {
  seedInventory("vm-1", "DC1", "a");
  // The printer ignores the log level.
  log::Logger quiet(log::Level::kError, log::Logger::Format::kText, lines_.Writer());
  // The handler now points at a local logger. No request may be sent through it after this test's
  // body ends, as the logger is gone by then.
  handler_.Logger = &quiet;
  testing::FdCapture out(STDOUT_FILENO, dir_);
  // The data is a text where an object is wanted. The fields on both sides of it must still appear
  // in the print, so decoding goes on past the mismatch and only then reports it.
  const Answer a = remove(R"({"cloudEvent":{"id":"ab<12>","data":"x","source":"s"}})");
  const std::string printed = out.Take();
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, "Invalid JSON body\n");
  EXPECT_NE(printed.find("[PrettyPrint] "), std::string::npos) << printed;
  EXPECT_NE(printed.find("vm_delete.cpp:"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\t\t\t\"id\": \"ab\\u003c12\\u003e\",\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\t\t\t\"source\": \"s\",\n"), std::string::npos) << printed;
  // The data could not be taken over, so the print shows its empty form.
  EXPECT_NE(printed.find("\t\t\t\t\"configChanges\": null\n"), std::string::npos) << printed;
  EXPECT_FALSE(table_->Inventory()[0].DeletionTime.Valid);
}

TEST_F(IntakeTest, DeleteOnClosedDatabase) {
  closeDatabase();
  const Answer a = remove(deleteEvent("vm-1", "DC1", "2024-09-16T04:52:59Z"));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "Delete Request unsuccessful sql: database is closed\n");
  EXPECT_EQ(lines_.WithMsg("Error received marking VM as deleted").size(), 1u);
}

// The creation time is the same second as kT, so the stored row can be compared with that
// constant.
const std::string kImport =
    R"({"Name":"web01","Vcenter":"vc1","VmId":"vm-42","InitialRam":4096,"PowerState":1,)"
    R"("CreationTime":1726462379,"InitialVcpus":2,"ProvisionedDisk":40.5,"Folder":"/DC1/vm",)"
    R"("ResourcePool":"Resources","Datacenter":"DC1","Cluster":"C1"})";

// The number in parentheses is the length in bytes, and the body follows unchanged with one
// newline added.
std::string echo(const std::string& body) {
  return "Import Request (" + std::to_string(body.size()) + "): " + body + "\n";
}

TEST_F(IntakeTest, ImportTwiceStoresOneRow) {
  testing::FdCapture out(STDOUT_FILENO, dir_);
  Answer a = import(kImport);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, echo(kImport));
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  // This message has to match the handler's log text letter for letter, spelling included, or the
  // search finds nothing and this check passes for the wrong reason. The search after the second
  // import would then fail.
  EXPECT_TRUE(
      lines_.WithMsg("not adding vm to inventory table since record alraedy exists").empty());
  EXPECT_EQ(lines_.WithMsg("created database record").size(), 1u);

  a = import(kImport);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, echo(kImport));
  const auto dup = lines_.WithMsg("not adding vm to inventory table since record alraedy exists");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_NE(dup[0].find("level=INFO"), std::string::npos);
  EXPECT_NE(dup[0].find("vm_id=vm-42 datacenter_name=DC1"), std::string::npos) << dup[0];

  const auto rows = table_->Inventory();
  ASSERT_EQ(rows.size(), 1u);
  // Columns not set below keep their defaults, and the whole row is compared, so this also checks
  // that an import leaves the event's and the job's columns NULL.
  queries::Inventory want;
  want.Iid = rows[0].Iid;
  want.Name = "web01";
  want.Vcenter = "vc1";
  want.VmId = {"vm-42", true};
  want.CreationTime = {kT, true};
  want.ResourcePool = {"Resources", true};
  want.Datacenter = {"DC1", true};
  want.Cluster = {"C1", true};
  want.Folder = {"/DC1/vm", true};
  want.ProvisionedDisk = {40.5, true};
  want.InitialVcpus = {2, true};
  want.InitialRam = {4096, true};
  want.PowerState = {1, true};
  EXPECT_EQ(rows[0], want);

  // Two prints for the first import (record, parameters), one for the second.
  const std::string printed = out.Take();
  // Each printed block names its source position, so counting that mark counts the blocks. Each
  // search starts one character after the last hit, which finds every mark once.
  std::size_t blocks = 0;
  for (std::size_t at = printed.find("vm_import.cpp:"); at != std::string::npos;
       at = printed.find("vm_import.cpp:", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 3u) << printed;
  // The two prints of the first import are told apart by their shape: the decoded record shows a
  // plain number, the database parameters a value with its validity.
  EXPECT_NE(printed.find("\t\t\"InitialRam\": 4096,"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\t\t\"InitialRam\": {\n\t\t\t\"Int64\": 4096,\n\t\t\t\"Valid\": true"),
            std::string::npos)
      << printed;
}

// Checks how missing values are stored. The four cases leave 2 + 2 + 1 + 1 = 6 rows, in the order
// of the table: rows 0 and 1 lack a VM id, 2 and 3 a datacenter, and the last one has the negative
// numbers.
TEST_F(IntakeTest, ImportStoresZeroAsNullAndEmptyTextsAsText) {
  testing::FdCapture out(STDOUT_FILENO, dir_);
  const struct {
    std::string_view name;
    std::string body;
    int imports;
    std::size_t want_rows;
  } cases[] = {
      {"empty VmId: every import adds a row", R"({"Name":"a","VmId":"","Datacenter":"DC1"})", 2, 2},
      {"empty Datacenter: every import adds a row", R"({"Name":"b","VmId":"vm-5"})", 2, 2},
      {"lower-case keys", R"({"name":"c","vmid":"vm-6","datacenter":"DC1"})", 2, 1},
      {"negative numbers", R"({"VmId":"vm-7","Datacenter":"DC1","PowerState":-1,"InitialRam":-1})",
       1, 1},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each import must echo its body, also when it adds nothing because the VM is already there.
    for (int i = 0; i < c.imports; ++i) EXPECT_EQ(import(c.body).body, echo(c.body));
    total += c.want_rows;
    ASSERT_EQ(table_->Inventory().size(), total);
  }
  const auto rows = table_->Inventory();
  EXPECT_EQ(rows[0].VmId, (NullableString{"", true}));
  EXPECT_EQ(rows[0].Datacenter, (NullableString{"DC1", true}));
  EXPECT_EQ(rows[2].Datacenter, (NullableString{"", true}));
  // No case sends any of these values. Missing numbers become NULL, while missing texts such as
  // the folder are stored as empty texts that count as present.
  for (const auto& row : rows) {
    EXPECT_FALSE(row.CreationTime.Valid);
    EXPECT_FALSE(row.ProvisionedDisk.Valid);
    EXPECT_FALSE(row.InitialVcpus.Valid);
    EXPECT_FALSE(row.EventKey.Valid);
    EXPECT_FALSE(row.CloudId.Valid);
    EXPECT_FALSE(row.VmType.Valid);
    EXPECT_FALSE(row.IsTemplate.Valid);
    EXPECT_FALSE(row.SrmPlaceholder.Valid);
    EXPECT_FALSE(row.DeletionTime.Valid);
    EXPECT_TRUE(row.ResourcePool.Valid);
    EXPECT_TRUE(row.Folder.Valid);
    EXPECT_TRUE(row.Cluster.Valid);
  }
  // Only zero turns into NULL: -1 is kept as it came.
  EXPECT_EQ(rows.back().PowerState, (NullableInt64{-1, true}));
  EXPECT_EQ(rows.back().InitialRam, (NullableInt64{-1, true}));
  EXPECT_FALSE(rows[0].PowerState.Valid);
}

// The VM is recognised by its id and datacenter although the names differ, and the row already
// there keeps its name. An import does not update it.
TEST_F(IntakeTest, ImportOfAVmTheJobStoredAddsNothing) {
  seedInventory("vm-42", "DC1", "from-job");
  testing::FdCapture out(STDOUT_FILENO, dir_);
  EXPECT_EQ(import(kImport).body, echo(kImport));
  const auto rows = table_->Inventory();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "from-job");
}

TEST_F(IntakeTest, ImportEchoesTheBodyExactly) {
  // Held by pointer so that it can be ended in the middle of the test, before a second capture of
  // the same descriptor begins.
  auto out = std::make_unique<testing::FdCapture>(STDOUT_FILENO, dir_);
  std::string body = R"({"Name":"web01","VmId":"vm-1","Datacenter":"DC1"})";
  // Pads with blanks and ends with a newline to make exactly 120 bytes. Blanks after a JSON value
  // are allowed, and they must come back in the echo, which shows that the raw body is returned
  // and not a rebuilt one.
  body.append(120 - body.size() - 1, ' ');
  body += "\n";
  ASSERT_EQ(body.size(), 120u);
  EXPECT_EQ(import(body).body, "Import Request (120): " + body + "\n");

  out.reset();

  // A body that does not decode is not printed.
  testing::FdCapture bad_out(STDOUT_FILENO, dir_);
  // The VM id is valid, but 4096.5 does not fit an integer field, so the whole record is refused.
  // The row count below stays at the one from the first import.
  const Answer bad = import(R"({"VmId":"vm-2","InitialRam":4096.5})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Invalid JSON body\n");
  EXPECT_EQ(table_->Inventory().size(), 1u);
  EXPECT_EQ(bad_out.Take(), "");
}

// Walks through three failures in turn, each at another step: the insert, the ledger entry written
// with it, and the lookup that comes before both.
TEST_F(IntakeTest, ImportFailuresAre500WithTheMessage) {
  testing::FdCapture out(STDOUT_FILENO, dir_);
  table_->Exec(R"(CREATE TRIGGER refuse BEFORE INSERT ON "Inventory"
                  BEGIN SELECT RAISE(ABORT, 'insert refused'); END;)");
  Answer a = import(kImport);
  EXPECT_EQ(a.status, 500u);
  EXPECT_TRUE(a.body.starts_with("Error : ")) << a.body;
  EXPECT_NE(a.body.find("insert refused"), std::string::npos) << a.body;
  auto failed = lines_.WithMsg("unable to perform database insert");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("insert refused"), std::string::npos) << failed[0];
  EXPECT_TRUE(lines_.WithMsg("created database record").empty());
  EXPECT_TRUE(table_->Inventory().empty());
  EXPECT_TRUE(table_->Ledger().empty());

  // The row's ledger entry refused: the row goes with it.
  table_->Exec(R"(DROP TRIGGER refuse)");
  // The insert itself succeeds this time and the failure comes afterwards. An empty inventory then
  // means that both writes share one transaction.
  table_->Exec(R"(CREATE TRIGGER refuse BEFORE INSERT ON "Ledger"
                  BEGIN SELECT RAISE(ABORT, 'entry refused'); END;)");
  a = import(kImport);
  EXPECT_EQ(a.status, 500u);
  EXPECT_NE(a.body.find("entry refused"), std::string::npos) << a.body;
  EXPECT_TRUE(table_->Inventory().empty());
  EXPECT_TRUE(table_->Ledger().empty());

  closeDatabase();
  // The handler's lookup is the first to meet the closed handle, so the message differs from the
  // insert failures above and names the VM and the datacenter.
  lines_.Clear();
  a = import(kImport);
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "Error : sql: database is closed\n");
  failed = lines_.WithMsg("unable to check inventory for vm");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("error=\"sql: database is closed\" vm_id=vm-42 datacenter_name=DC1"),
            std::string::npos)
      << failed[0];
}

TEST_F(IntakeTest, ConcurrentImportsOfOneVmStoreOneRow) {
  testing::FdCapture out(STDOUT_FILENO, dir_);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Given its full size before any thread starts, so that each thread writes to an element of its
  // own and nothing is moved while they run.
  std::vector<Answer> answers(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value. By reference, a thread could read it after the loop had
    // moved on and write to another one's element.
    threads.emplace_back([&, i] { answers[i] = import(kImport); });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a.body, echo(kImport));
  // One of the eight requests stores the row and its ledger entry. The other seven must find it
  // and say so in the log, whichever order they run in.
  EXPECT_EQ(table_->Inventory().size(), 1u);
  EXPECT_EQ(table_->Ledger().size(), 1u);
  EXPECT_EQ(lines_.WithMsg("not adding vm to inventory table since record alraedy exists").size(),
            static_cast<std::size_t>(kThreads - 1));
}

TEST_F(IntakeTest, ImportIntoAReadOnlyFileIs500AndStoresNothing) {
  reopenReadOnly();
  testing::FdCapture out(STDOUT_FILENO, dir_);
  const Answer a = import(kImport);
  // Done right after the request and before any check, so that the file can be opened for writing
  // again below and removed with its directory, even when an expectation fails.
  makeWritable(path_);
  EXPECT_EQ(a.status, 500u);
  EXPECT_TRUE(a.body.starts_with("Error : ")) << a.body;
  EXPECT_NE(a.body.find("readonly"), std::string::npos) << a.body;
  EXPECT_EQ(lines_.WithMsg("unable to perform database insert").size(), 1u);
  EXPECT_TRUE(lines_.WithMsg("created database record").empty());
  // A new raw connection is needed because reopenReadOnly closed the old one.
  table_ = std::make_unique<testing::RawDb>(path_);
  EXPECT_TRUE(table_->Inventory().empty());
}

// An event that the modify route stores an update for. Inside the raw string the \n is two
// characters, which JSON turns into the line end that closes the change.
std::string cpuChange() {
  return event(R"("id":"m1","source":"s","time":"2024-09-16T04:53:00Z")",
               R"("Key":9,"CreatedTime":"2024-09-16T04:53:00Z",)"
               R"("Datacenter":{"Name":"DC1"},"Vm":{"Name":"web01","Vm":{"Value":"vm-42"}},)"
               R"("configChanges":{"modified":"config.hardware.numCPU: 2 -> 4; \n"})");
}

// The three event routes, each with an event it stores something for: a repeat of any of them
// is recognised by its route, source and id.
struct EventRoute {
  std::string_view name;
  // A pointer to the handler method, so that one test body can run the same steps on every route.
  void (Handler::*op)(http::ResponseWriter&, const http::Request&) const;
  // Appears in the log line of a repeat, where the tests look for it.
  std::string_view route;
  // Rows a delivery leaves in "Deliveries": none for a create, whose "Events" row is its record.
  int64_t remembered;
  // The event, from `source` with `id`.
  std::function<std::string(const std::string& source, const std::string& id)> body;
};
// The tests give the inventory a VM vm-42 in DC1, which the modify and delete bodies refer to.
// Source and id are put into the JSON as they are, so they must not contain quotes.
const EventRoute kEventRoutes[] = {
    {"create", &Handler::VmCreate, "/api/event/vm/create", 0,
     [](const std::string& source, const std::string& id) {
       return event(
           R"("id":")" + id + R"(","source":")" + source + R"(","time":"2024-09-16T04:52:59Z")",
           kFullData);
     }},
    {"modify", &Handler::VmModify, "/api/event/vm/modify", 1,
     [](const std::string& source, const std::string& id) {
       return event(R"("id":")" + id + R"(","source":")" + source + R"(")",
                    R"("Key":9,"CreatedTime":"2024-09-16T04:53:00Z",)"
                    R"("Datacenter":{"Name":"DC1"},"Vm":{"Name":"web01","Vm":{"Value":"vm-42"}},)"
                    R"("configChanges":{"modified":"config.hardware.numCPU: 2 -> 4; \n"})");
     }},
    // Without "CreatedTime": each stamp it makes is the time it is made.
    {"delete", &Handler::VmDelete, "/api/event/vm/delete", 1,
     [](const std::string& source, const std::string& id) {
       return event(R"("id":")" + id + R"(","source":")" + source + R"(")",
                    R"("Datacenter":{"Name":"DC1"},"Vm":{"Name":"web01","Vm":{"Value":"vm-42"}})");
     }},
};

// Everything the event routes write, as stored.
std::string storedState(testing::RawDb& db) {
  // A snapshot for comparing before and after. Updates and deliveries are only counted, while the
  // other tables are written out row by row, so a changed column in an event, inventory or ledger
  // row shows up as well.
  std::string out;
  for (const auto& e : db.Events()) out += log::GoValue(e) + "\n";
  for (const auto& i : db.Inventory()) out += log::GoValue(i) + "\n";
  out += "updates " + std::to_string(db.Int(R"(SELECT count(*) FROM "Updates")")) + "\n";
  out += "deliveries " + std::to_string(db.Int(R"(SELECT count(*) FROM "Deliveries")")) + "\n";
  for (const auto& l : db.Ledger()) out += log::GoValue(l) + "\n";
  return out;
}

// Forwarders deliver at least once: a repeat is answered byte for byte as the first delivery
// was, showing the row the first one stored even after the job or a later event changed it, and
// stores nothing (no second event, update or stamp).
TEST_F(IntakeTest, RepeatedDeliveryIsAnsweredAsTheFirstAndStoresNothing) {
  for (const EventRoute& r : kEventRoutes) {
    SCOPED_TRACE(r.name);
    // Each route starts with an empty database, since the same source and id are used for all
    // three.
    restart();
    seedInventory("vm-42", "DC1", "web01");
    const std::string body = r.body("https://vc1/sdk", "ab12");
    const Answer first = call(r.op, body);
    ASSERT_EQ(first.status, 200u) << first.body;
    // What happens to the stored rows between the two deliveries.
    table_->Exec(R"(UPDATE "Events" SET "Processed" = 1)");
    // 7 stands in for a later change of the stamp. The delete event carries no "CreatedTime", so a
    // repeat that stamped again would replace the 7 with the current time and the snapshots would
    // differ.
    table_->Exec(R"(UPDATE "Inventory" SET "DeletionTime" = 7 WHERE "DeletionTime" IS NOT NULL)");
    // Taken after the two updates, so that the comparison below covers the repeats only.
    const std::string stored = storedState(*table_);
    EXPECT_NE(stored.find("deliveries " + std::to_string(r.remembered) + "\n"), std::string::npos)
        << stored;
    lines_.Clear();

    // Sent twice, so that answering one repeat is shown not to disturb the answer to the next.
    for (int i = 0; i < 2; ++i) {
      const Answer again = call(r.op, body);
      EXPECT_EQ(again.status, first.status);
      EXPECT_EQ(again.body, first.body);
      EXPECT_EQ(again.content_type, first.content_type);
    }
    EXPECT_EQ(storedState(*table_), stored);
    const auto repeated = lines_.WithMsg("repeated delivery");
    ASSERT_EQ(repeated.size(), 2u);
    EXPECT_NE(repeated[0].find("level=INFO"), std::string::npos) << repeated[0];
    EXPECT_NE(repeated[0].find("source=https://vc1/sdk id=ab12 route=" + std::string(r.route)),
              std::string::npos)
        << repeated[0];
    // The message of a real insert must be missing, as the log was cleared after the first
    // delivery.
    EXPECT_TRUE(lines_.WithMsg("created database record").empty());
  }
}

// Only the route, the source and the id together make a repeat. (An event without an id or a
// source never gets this far: it is refused with 400 before anything is looked up.)
TEST_F(IntakeTest, OnlySameRouteSourceAndIdIsARepeat) {
  // Each entry differs from the event already delivered in one respect only. The last one shows
  // that ids are compared with their letter case.
  const struct {
    std::string_view name;
    std::string source;
    std::string id;
  } others[] = {
      {"another source", "https://vc2/sdk", "ab12"},
      {"another id", "https://vc1/sdk", "ab13"},
      {"id in other letter case", "https://vc1/sdk", "AB12"},
  };
  seedInventory("vm-42", "DC1", "web01");
  for (const EventRoute& r : kEventRoutes) {
    SCOPED_TRACE(r.name);
    // The same event delivered before on every route but this one.
    for (const EventRoute& before : kEventRoutes) {
      // Delivers the same source and id on the other two routes first. If the route did not count,
      // the request that follows would be taken for a repeat.
      if (before.route != r.route) {
        ASSERT_EQ(call(before.op, before.body("https://vc1/sdk", "ab12")).status, 200u);
      }
    }
    lines_.Clear();
    ASSERT_EQ(call(r.op, r.body("https://vc1/sdk", "ab12")).status, 200u);
    for (const auto& o : others) {
      SCOPED_TRACE(o.name);
      const int64_t events = table_->Int(R"(SELECT count(*) FROM "Events")");
      const int64_t updates = table_->Int(R"(SELECT count(*) FROM "Updates")");
      const Answer a = call(r.op, r.body(o.source, o.id));
      EXPECT_EQ(a.status, 200u) << a.body;
      // The comparison yields 0 or 1, so the count must grow by one on the create route and stay
      // the same on the others. The next line does the same for updates.
      EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Events")"), events + (r.name == "create"));
      EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Updates")"), updates + (r.name == "modify"));
    }
    EXPECT_TRUE(lines_.WithMsg("repeated delivery").empty());
    // The next route's preparation sends events with the ids used in this round, so they have to
    // be gone by then.
    restart();
    seedInventory("vm-42", "DC1", "web01");
  }
}

// A first delivery that stored nothing leaves nothing remembered, so that the sender's retry is
// stored; and the answer is remembered with its row or not at all.
TEST_F(IntakeTest, FailedDeliveryIsNotRemembered) {
  // Refusing the remembered delivery, or the ledger entry below, makes the request fail at its
  // bookkeeping rather than at its main row, which shows whether both are kept or dropped
  // together.
  const std::string kRefuseDelivery =
      R"(CREATE TRIGGER refuse BEFORE INSERT ON "Deliveries" BEGIN SELECT RAISE(ABORT, 'refused'); END;)";
  const std::string kRefuseLedger =
      R"(CREATE TRIGGER refuse BEFORE INSERT ON "Ledger" BEGIN SELECT RAISE(ABORT, 'refused'); END;)";
  const struct {
    std::string_view route;
    std::string refuse;     // a trigger that makes the delivery fail
    std::string want_body;  // of the failed answer, up to the message
  } cases[] = {
      {"create",
       R"(CREATE TRIGGER refuse BEFORE INSERT ON "Events" BEGIN SELECT RAISE(ABORT, 'refused'); END;)",
       "Error : "},
      // The create's row is in when its statement fails: the statement keeps nothing.
      {"create",
       R"(CREATE TRIGGER refuse AFTER INSERT ON "Events" BEGIN SELECT RAISE(ABORT, 'refused'); END;)",
       "Error : "},
      {"modify",
       R"(CREATE TRIGGER refuse BEFORE INSERT ON "Updates" BEGIN SELECT RAISE(ABORT, 'refused'); END;)",
       "Error : "},
      {"modify", kRefuseDelivery, "Error : "},
      {"delete",
       R"(CREATE TRIGGER refuse BEFORE UPDATE ON "Inventory" BEGIN SELECT RAISE(ABORT, 'refused'); END;)",
       "Delete Request unsuccessful "},
      {"delete", kRefuseDelivery, "Delete Request unsuccessful "},
      // The ledger entry is written with the rows: refused, it takes them with it.
      {"modify", kRefuseLedger, "Error : "},
      {"delete", kRefuseLedger, "Delete Request unsuccessful "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + ": " + c.refuse);
    restart();
    seedInventory("vm-42", "DC1", "web01");
    // Each route name used in the cases is present in the table, so the search finds an entry and
    // the result can be dereferenced. A new case with another name would break this.
    const EventRoute& r = *std::find_if(std::begin(kEventRoutes), std::end(kEventRoutes),
                                        [&](const EventRoute& e) { return e.name == c.route; });
    const std::string body = r.body("https://vc1/sdk", "ab12");
    // Taken before the trigger is added, and compared after the failure: rows, stamps, remembered
    // deliveries and ledger entries must all be as they were.
    const std::string before = storedState(*table_);
    table_->Exec(c.refuse);
    const Answer failed = call(r.op, body);
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, c.want_body + "refused\n");
    EXPECT_EQ(storedState(*table_), before);

    table_->Exec("DROP TRIGGER refuse");
    // The same body with the same id must now be handled as a first delivery. Had the failed one
    // been remembered, this would be answered as a repeat and nothing would change.
    const Answer retried = call(r.op, body);
    EXPECT_EQ(retried.status, 200u) << retried.body;
    EXPECT_NE(storedState(*table_), before);
    EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Deliveries")"), r.remembered);
    EXPECT_TRUE(lines_.WithMsg("repeated delivery").empty());
  }
}

// Each accepted modify, delete and import leaves one entry per row it wrote or stamped, with the
// event's (or the record's) identity and the time the row carries, recorded now. A delete that
// matched nothing leaves one entry without a row; an import of a VM already there, and a created
// VM's event until the job writes its row, leave none.
TEST_F(IntakeTest, EachAcceptedEventAndImportLeavesItsLedgerEntries) {
  // In the raw string the two backslashes are JSON's way of writing one. The expected user name
  // further down is an ordinary literal, where two also stand for one, so both mean the same name.
  const std::string kData =
      R"("Key":9,"ChainId":5,"UserName":"VSPHERE.LOCAL\\admin","CreatedTime":"2024-09-16T04:52:59Z",)"
      R"("Datacenter":{"Name":"DC1"},"Vm":{"Name":"web01","Vm":{"Value":"vm-42"}})";
  const std::string kCpu = R"(,"configChanges":{"modified":"config.hardware.numCPU: 2 -> 4; \n"})";
  // The event has no "time" attribute, so the kT expected in the entries can come only from
  // "CreatedTime" in the data.
  const auto ev = [](const std::string& id, const std::string& data) {
    return event(R"("id":")" + id + R"(","source":"https://vc1/sdk")", data);
  };
  // An event entry of `kind` on row `iid` (0: none) or update `uid` (0: none).
  const auto entry = [](std::string kind, std::string id, int64_t iid, int64_t uid) {
    queries::Ledger l;
    l.Kind = std::move(kind);
    l.EventTime = {kT, true};
    l.CloudId = {std::move(id), true};
    l.Source = {"https://vc1/sdk", true};
    l.EventKey = {"9", true};
    l.ChainId = {"5", true};
    l.VmId = {"vm-42", true};
    l.UserName = {"VSPHERE.LOCAL\\admin", true};
    // Ids start at 1, so 0 is free to mean that the entry refers to no such row and the column
    // stays NULL.
    if (iid > 0) l.InventoryId = {iid, true};
    if (uid > 0) l.UpdateId = {uid, true};
    return l;
  };
  // An import has no event behind it: the entry takes its source from the record's "Vcenter" and
  // its time from "CreationTime", while the cloud id, event key, chain id and user stay NULL.
  queries::Ledger imported;
  imported.Kind = "import";
  imported.EventTime = {kT, true};
  imported.Source = {"vc1", true};
  imported.VmId = {"vm-42", true};
  imported.InventoryId = {1, true};

  const struct {
    std::string_view name;
    // The rows get their ids in this order, starting at 1 in a new database. In the delete case
    // with four rows, the second and the fourth match the VM and datacenter, which gives the
    // entries for rows 2 and 4.
    std::vector<std::pair<std::string, std::string>> seeded;  // VM and datacenter of each row
    Op op;
    std::string body;
    std::vector<queries::Ledger> want;  // Lid and RecordedTime aside
  } cases[] = {
      {"modify",
       {{"vm-42", "DC1"}},
       &Handler::VmModify,
       ev("m1", kData + kCpu),
       {entry("modify", "m1", 1, 1)}},
      {"modify of a VM not in the inventory",
       {},
       &Handler::VmModify,
       ev("m2", kData + kCpu),
       {entry("modify", "m2", 0, 1)}},
      {"delete of a VM with two rows",
       {{"vm-42", "DC2"}, {"vm-42", "DC1"}, {"vm-7", "DC1"}, {"vm-42", "DC1"}},
       &Handler::VmDelete,
       ev("d1", kData),
       {entry("delete", "d1", 2, 0), entry("delete", "d1", 4, 0)}},
      {"delete that matched nothing",
       {{"vm-42", "DC2"}},
       &Handler::VmDelete,
       ev("d2", kData),
       {entry("delete", "d2", 0, 0)}},
      {"import", {}, &Handler::VmImport, kImport, {imported}},
      {"import of a VM already there", {{"vm-42", "DC1"}}, &Handler::VmImport, kImport, {}},
      {"create", {}, &Handler::VmCreate, ev("c1", kData), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Besides emptying the tables, this makes the row ids start again at 1, which the expected
    // entries depend on.
    restart();
    for (const auto& [vm, datacenter] : c.seeded) seedInventory(vm, datacenter, "web01");
    testing::FdCapture quiet(STDOUT_FILENO, dir_);  // the import's printed record
    const int64_t before = nowSeconds();
    const Answer a = call(c.op, c.body);
    const int64_t after = nowSeconds();
    ASSERT_EQ(a.status, 200u) << a.body;
    std::vector<queries::Ledger> got = table_->Ledger();
    // Checked with ASSERT because the loop below indexes both lists with the same counter.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_GE(got[i].RecordedTime, before);
      EXPECT_LE(got[i].RecordedTime, after);
      queries::Ledger want = c.want[i];
      // Ledger ids are expected to count up from 1 in the order of the wanted list, so the order
      // of the entries is checked as well.
      want.Lid = static_cast<int64_t>(i) + 1;
      want.RecordedTime = got[i].RecordedTime;
      EXPECT_EQ(log::GoValue(got[i]), log::GoValue(want));
    }
  }
}

// Copies of one event that arrive together store one row between them, and every copy gets the
// first one's answer.
TEST_F(IntakeTest, ConcurrentIdenticalDeliveriesStoreOnce) {
  constexpr int kCopies = 8;
  for (const EventRoute& r : kEventRoutes) {
    SCOPED_TRACE(r.name);
    restart();
    seedInventory("vm-42", "DC1", "web01");
    const std::string body = r.body("https://vc1/sdk", "ab12");
    std::vector<Answer> answers(kCopies);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCopies; ++i) {
      // Every thread reads the same body and writes only its own answer, so the test itself needs
      // no lock.
      threads.emplace_back([&, i] { answers[i] = call(r.op, body); });
    }
    for (auto& t : threads) t.join();
    for (const Answer& a : answers) {
      EXPECT_EQ(a.status, 200u);
      // Which copy came first is not known, but since all must be equal, any of them can serve as
      // the reference.
      EXPECT_EQ(a.body, answers[0].body);
    }
    EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Events")"), r.name == "create" ? 1 : 0);
    EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Updates")"), r.name == "modify" ? 1 : 0);
    EXPECT_EQ(table_->Int(R"(SELECT count(*) FROM "Deliveries")"), r.remembered);
    // The create's entry is the job's to write; the one seeded row gets one entry.
    EXPECT_EQ(table_->Ledger().size(), static_cast<std::size_t>(r.remembered));
    // One of the eight copies does the work and the other seven are logged as repeats, so none
    // fails and none goes through unnoticed.
    EXPECT_EQ(lines_.WithMsg("repeated delivery").size(), static_cast<std::size_t>(kCopies - 1));
  }
}

// A database from before the check may hold an event twice already: a new copy of it is a
// repeat of the first one stored, answered with that row as its insert showed it.
TEST_F(IntakeTest, CreateRepeatOfAnEventStoredTwiceIsAnsweredWithTheFirst) {
  // Explicit ids, the first one stored below the other, and the job done with both.
  for (const char* row : {"(3, 'ab12', 'https://vc1/sdk', '1', 'k-first', 1)",
                          "(7, 'ab12', 'https://vc1/sdk', '1', 'k-second', 1)",
                          "(5, 'ab12', 'https://vc2/sdk', '1', 'k-other-source', 1)"}) {
    // Written through the raw connection. The table accepts two rows with the same source and id,
    // so it is the create route and not a constraint of the table that keeps repeats out.
    table_->Exec(std::string(R"(INSERT INTO "Events" ("Eid", "CloudId", "Source", "ChainId", )"
                             R"("EventKey", "Processed") VALUES )") +
                 row);
  }
  const auto before = table_->Events();
  ASSERT_EQ(before.size(), 3u);
  queries::Events first = before[0];
  // Confirms that the rows are read in order of their ids, since the rest of the test takes the
  // first one as the expected match.
  ASSERT_EQ(first.Eid, 3);
  // The stored row is marked as processed, but a repeat shows the row as it was inserted, when
  // this was still 0.
  first.Processed = 0;

  const Answer a = create(event(R"("id":"ab12","source":"https://vc1/sdk")", kFullData));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "Create Request : " + log::GoValue(first) + "\n");
  EXPECT_EQ(table_->Events(), before);
  EXPECT_EQ(lines_.WithMsg("repeated delivery").size(), 1u);
}

// Another process holding the write lock past the deadline: every intake route answers 503
// before the server's write time-out, all of them together rather than one busy timeout after
// another, and nothing is stored; once the lock is let go, requests go through again.
TEST_F(IntakeTest, ALockHeldElsewhereIs503ForAllWithinTheDeadline) {
  testing::FdCapture out(STDOUT_FILENO, dir_);
  seedInventory("vm-42", "DC1", "web01");
  // Takes SQLite's write lock at once, without writing anything, and keeps it until the ROLLBACK
  // below. The handler's own connection then waits as it would for another process.
  table_->Exec("BEGIN IMMEDIATE");
  // Nine requests in all: six creates, a delete, an import and a modify. They are prepared as
  // functions so that the threads can start them at nearly the same moment.
  std::vector<std::function<Answer()>> requests;
  for (int i = 0; i < 6; ++i) {
    requests.emplace_back([&] { return create(event(kFullAttributes, kFullData)); });
  }
  requests.emplace_back([&] { return remove(deleteEvent("vm-42", "DC1", "")); });
  requests.emplace_back([&] { return import(R"({"VmId":"vm-7","Datacenter":"DC1"})"); });
  requests.emplace_back([&] { return modify(cpuChange()); });

  std::vector<Answer> answers(requests.size());
  std::vector<std::thread> threads;
  // A steady clock, so that a change of the system time during the wait cannot distort the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = requests[i](); });
  }
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  // The lock is released before any check, so that the requests and the closing that follow are
  // not held up by it, even when an expectation fails.
  table_->Exec("ROLLBACK");

  // One busy timeout per request, one after another, would be 45 s.
  EXPECT_LT(took, std::chrono::seconds(15));
  for (const Answer& a : answers) {
    EXPECT_EQ(a.status, 503u) << a.body;
    EXPECT_EQ(a.body, "database busy, retry later\n");
    // The header tells the sender after how many seconds to try again.
    EXPECT_EQ(a.retry_after, "5");
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(table_->Events().empty());
  const auto inventory = table_->Inventory();
  ASSERT_EQ(inventory.size(), 1u);
  // The seeded row is the one the delete was aimed at, so a missing stamp shows that the refused
  // delete did not take effect later.
  EXPECT_FALSE(inventory[0].DeletionTime.Valid);

  // The same event as in the six refused creates. It is stored as new, so none of them was
  // remembered.
  EXPECT_EQ(create(event(kFullAttributes, kFullData)).status, 200u);
  EXPECT_EQ(table_->Events().size(), 1u);
}

// The file removed, or another put in its place, while the service has it open: what would be
// written goes where nobody reads it again, so every write is refused with 503, and the cause
// is logged once, not once per request.
TEST_F(IntakeTest, AFileRemovedOrReplacedWhileOpenIs503LoggedOnce) {
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    // Gives the second pass a newly opened database. Otherwise it would go on with the handle
    // whose file the first pass had taken away.
    TearDown();
    SetUp();
    // Shows that the database works before the file is touched, so the refusals below come from
    // the change alone.
    ASSERT_EQ(create(event(kFullAttributes, kFullData)).status, 200u);
    table_.reset();
    if (replaced) {
      const std::string other = dir_.File("other.sqlite3");
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(other.c_str(), &raw), SQLITE_OK);
      // Creating a table makes SQLite write the new file, so there is a real database to put in
      // the other one's place.
      ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
      // A rename replaces the path in one step. The service's open descriptor still refers to the
      // old file, which no longer has that name.
      ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0);
    } else {
      // The unlink takes away only the name: the open file lives on until it is closed, so writes
      // to it could still succeed without anyone finding them later.
      ASSERT_EQ(::unlink(path_.c_str()), 0);
    }
    testing::FdCapture out(STDOUT_FILENO, dir_);
    for (int i = 0; i < 3; ++i) {
      // The middle request is an import, so the refusal and the single log line are shown to be
      // shared between routes.
      const Answer a = i == 1 ? import(kImport) : create(event(kFullAttributes, kFullData));
      EXPECT_EQ(a.status, 503u) << a.body;
      EXPECT_EQ(a.body, "database file unavailable, retry later\n");
      // A longer wait than the 5 seconds given for a held lock.
      EXPECT_EQ(a.retry_after, "60");
    }
    const auto logged =
        lines_.WithMsg("database file removed or replaced, refusing every statement");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("level=ERROR"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("file=" + path_), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find(replaced ? "replaced by another file" : "was removed"),
              std::string::npos)
        << logged[0];
    // The refusal is logged under its own message and not also as a failed insert, so one cause
    // does not fill the log under two names.
    EXPECT_TRUE(lines_.WithMsg("unable to perform database insert").empty());
  }
}

}  // namespace
}  // namespace pelorn::handler
