// The read routes' tests share this: a migrated database file with rows written straight into
// its tables, the service's read connections over it, and the handler that answers from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/local.h"
#include "db/read_pool.h"
#include "log/logger.h"
#include "server/handler/handler.h"
#include "server/http/http.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/query_plan.h"
#include "support/raw_db.h"
#include "support/test_support.h"

namespace pelorn::testing {

// One "Inventory" row; unset members are NULL.
struct Vm {
  std::string name;
  std::string vcenter = "vc1";
  std::optional<std::string> datacenter = "dc1";
  std::optional<std::string> cluster = "c1";
  std::optional<std::string> folder = "/dc1/vm";
  std::optional<std::string> pool = "rp1";
  std::optional<int64_t> created = 1000;
  std::optional<int64_t> deleted = std::nullopt;
  std::optional<int64_t> vcpus = 2;
  std::optional<int64_t> ram = 4096;
  std::optional<double> disk = 40;
  std::optional<int64_t> power = 1;
  std::optional<int64_t> is_template = 0;
  std::optional<std::string> vm_id = std::nullopt;  // the name when unset
};

// One "Updates" row; unset sizes are NULL.
struct Update {
  int64_t iid = 0;
  int64_t time = 0;
  std::optional<int64_t> vcpus = std::nullopt;
  std::optional<int64_t> ram = std::nullopt;
  std::optional<double> disk = std::nullopt;
  std::optional<std::string> pool = std::nullopt;
};

// One "Changes" entry, as the event intake writes one per property an event changed; unset
// texts are NULL.
struct Change {
  int64_t iid = 0;
  std::string field;  // "power", "name", "host", "cluster", "datacenter", "resource_pool", ...
  int64_t time = 0;
  std::optional<std::string> old_value = std::nullopt;
  std::optional<std::string> new_value = std::nullopt;
  std::optional<std::string> event_type = std::nullopt;
  std::optional<std::string> user = std::nullopt;
};

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string disposition;
  std::string allow;
};

using Route = void (handler::Handler::*)(http::ResponseWriter&, const http::Request&) const;

// A database with its read connections and handler; Open and Close around its use.
class ReadDb {
 public:
  void Open() {
    path_ = dir_.File("db.sqlite3");
    auto db = db::New(logger_, path_);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_OK(db_->Migrate());
    ASSERT_OK(db_->MigratePelorn());
    auto reads = db::ReadPool::New("file:" + path_);
    ASSERT_TRUE(reads.has_value());
    reads_ = std::move(*reads);
    handler_.Logger = &logger_;
    handler_.Database = db_.get();
    handler_.Reads = reads_.get();
    raw_ = std::make_unique<RawDb>(path_);
  }
  void Close() {
    raw_.reset();
    if (reads_) EXPECT_OK(reads_->Close());
    if (db_) EXPECT_OK(db_->Close());
  }

  static std::string Text(const std::optional<std::string>& v) {
    if (!v) return "NULL";
    std::string out = "'";
    for (char c : *v) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  template <class T>
  static std::string Number(const std::optional<T>& v) {
    return v ? std::to_string(*v) : "NULL";
  }

  // The new row's Iid.
  int64_t Add(const Vm& vm) {
    raw_->Exec(
        "INSERT INTO \"Inventory\" (\"Name\", \"Vcenter\", \"VmId\", \"CreationTime\", "
        "\"DeletionTime\", \"ResourcePool\", \"Datacenter\", \"Cluster\", \"Folder\", "
        "\"ProvisionedDisk\", \"InitialVcpus\", \"InitialRam\", \"IsTemplate\", \"PowerState\") "
        "VALUES (" +
        Text(vm.name) + ", " + Text(vm.vcenter) + ", " + Text(vm.vm_id ? vm.vm_id : vm.name) +
        ", " + Number(vm.created) + ", " + Number(vm.deleted) + ", " + Text(vm.pool) + ", " +
        Text(vm.datacenter) + ", " + Text(vm.cluster) + ", " + Text(vm.folder) + ", " +
        Number(vm.disk) + ", " + Number(vm.vcpus) + ", " + Number(vm.ram) + ", " +
        Number(vm.is_template) + ", " + Number(vm.power) + ")");
    return raw_->Int("SELECT max(\"Iid\") FROM \"Inventory\"");
  }
  void Add(const Update& u) {
    raw_->Exec(
        "INSERT INTO \"Updates\" (\"InventoryId\", \"UpdateTime\", \"UpdateType\", "
        "\"NewVcpus\", \"NewRam\", \"NewProvisionedDisk\", \"NewResourcePool\") VALUES (" +
        std::to_string(u.iid) + ", " + std::to_string(u.time) + ", 'reconfigure', " +
        Number(u.vcpus) + ", " + Number(u.ram) + ", " + Number(u.disk) + ", " + Text(u.pool) + ")");
  }

  void Add(const Change& c) {
    raw_->Exec(
        "INSERT INTO \"Changes\" (\"InventoryId\", \"Field\", \"ChangeTime\", \"OldValue\", "
        "\"NewValue\", \"EventType\", \"UserName\", \"RecordedTime\") VALUES (" +
        std::to_string(c.iid) + ", " + Text(c.field) + ", " + std::to_string(c.time) + ", " +
        Text(c.old_value) + ", " + Text(c.new_value) + ", " + Text(c.event_type) + ", " +
        Text(c.user) + ", " + std::to_string(c.time) + ")");
  }

  // `path` is the request's decoded path, for the routes of a subtree.
  Answer Get(Route route, const std::string& query, const std::string& accept = "",
             const std::string& path = "/") {
    http::Request r;
    r.msg.method(boost::beast::http::verb::get);
    r.msg.target(path + "?" + query);
    r.path = path;
    if (!accept.empty()) r.msg.set(boost::beast::http::field::accept, accept);
    r.raw_query = query;
    http::ResponseWriter w;
    (handler_.*route)(w, r);
    w.Drain();
    Answer a;
    a.status = w.Status();
    a.body = w.Body();
    auto field = [&](boost::beast::http::field f) {
      const auto it = w.Header().find(f);
      return it == w.Header().end() ? std::string() : std::string(it->value());
    };
    a.content_type = field(boost::beast::http::field::content_type);
    a.disposition = field(boost::beast::http::field::content_disposition);
    return a;
  }

  // The JSON answer of a 200; fails the test otherwise.
  boost::json::object GetJson(Route route, const std::string& query) {
    const Answer a = Get(route, query);
    EXPECT_EQ(a.status, 200u) << query << ": " << a.body;
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(a.body, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << query << ": not a JSON object: " << a.body;
      return {};
    }
    return v.as_object();
  }

  // Every item of the list for `query`, through all its pages.
  boost::json::array AllItems(const std::string& query, int limit = 10000) {
    boost::json::array items;
    std::string cursor;
    for (int page = 0; page < 1000; ++page) {
      std::string q = query + (query.empty() ? "" : "&") + "limit=" + std::to_string(limit);
      if (!cursor.empty()) q += "&cursor=" + cursor;
      boost::json::object o = GetJson(&handler::Handler::InventoryList, q);
      if (!o.contains("items")) break;
      for (auto& item : o["items"].as_array()) items.push_back(item);
      if (o["next_cursor"].is_null()) return items;
      cursor = std::string(o["next_cursor"].as_string());
    }
    ADD_FAILURE() << "no last page for " << query;
    return items;
  }

  // The plan SQLite makes for `sql` with `args` on a read connection, one detail line each,
  // every line ending in "\n".
  std::string Plan(std::string_view sql, std::span<const queries::Arg> args) {
    std::string all;
    EXPECT_OK(reads_->Read(Context::Background(), [&](queries::DBTX& tx) {
      for (const std::string& step : QueryPlan(tx, sql, args)) all += step + "\n";
      return Ok();
    }));
    return all;
  }

  // Runs `script` with Debian's /usr/bin/python3 on `body` saved as `file` in the scratch
  // directory; what it prints, parsed as JSON.
  boost::json::value RunPython(const char* script, const std::string& body, const char* file) {
    const std::string path = dir_.File(file);
    std::ofstream(path, std::ios::binary) << body;
    const RunResult r =
        RunCommand({"/usr/bin/python3", "-c", script, path}, std::chrono::seconds(60), true);
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.out;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.out, ec);
    EXPECT_FALSE(ec) << r.out;
    return v;
  }

  TempDir dir_;
  std::string path_;
  LogCapture log_lines_;
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText, log_lines_.Writer()};
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<db::ReadPool> reads_;
  handler::Handler handler_;
  std::unique_ptr<RawDb> raw_;
};

class ReadFixture : public ::testing::Test, public ReadDb {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }
};

}  // namespace pelorn::testing
