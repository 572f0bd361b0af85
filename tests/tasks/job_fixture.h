// Shared pieces of the event-job and modify-handler tests: a captured JSON log, a
// migrated database in a fresh directory, direct SQL on its file, and the vCenter variables.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "db/database.h"
#include "db/queries/records.h"
#include "log/logger.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/vcsim.h"

namespace pelorn::queries {
// Readable failures: {value valid} as in the record text form.
inline void PrintTo(const NullableString& v, std::ostream* os) {
  *os << "{" << v.String << " " << std::boolalpha << v.Valid << "}";
}
inline void PrintTo(const NullableInt64& v, std::ostream* os) {
  *os << "{" << v.Int64 << " " << std::boolalpha << v.Valid << "}";
}
inline void PrintTo(const NullableFloat64& v, std::ostream* os) {
  *os << "{" << v.Float64 << " " << std::boolalpha << v.Valid << "}";
}
}  // namespace pelorn::queries

namespace pelorn::testing {

// A second connection on the database file, for what the query layer does not offer: counting
// rows, reading single columns, installing triggers that make a statement fail.
class RawSql {
 public:
  explicit RawSql(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      db_ = db;
      sqlite3_busy_timeout(db_, 5000);
    } else {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
      sqlite3_close(db);
    }
  }
  ~RawSql() { sqlite3_close(db_); }
  RawSql(const RawSql&) = delete;
  RawSql& operator=(const RawSql&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }
  // The first column of the first row; -1 when there is none or it is NULL.
  int64_t Int(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t out = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    } else if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
      out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A migrated database file of its own, the handle the code under test gets, and the vCenter
// login variables set for a simulator that takes any non-empty user. No vCenter is allowed until
// a test sets VCENTER_ALLOWED_HOSTS.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VCENTER_USERNAME", "user", 1);
    ::setenv("VCENTER_PASSWORD", "pass", 1);
    ::setenv("VCENTER_INSECURE", "true", 1);
    ::unsetenv("VCENTER_ALLOWED_HOSTS");
    path_ = dir_.File("db.sqlite3");
    auto db = db::New(log_.Logger(), path_);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_OK(db::Migrate(*db_));
    ASSERT_OK(db::MigratePelorn(*db_));
    sql_ = std::make_unique<RawSql>(path_);
  }
  void TearDown() override {
    sql_.reset();
    if (db_) (void)db_->Close();
  }

  queries::Queries& Q() { return db_->Queries(); }

  TempDir dir_;
  std::string path_;
  LogCapture log_{log::Logger::Format::kJson};
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<RawSql> sql_;
};

// JobTest with one simulator for the whole suite, started by the suite's SetUpTestSuite with
// its own inventory flags, and allowed as the suite's vCenter in every test.
template <class Suite>
class SimulatorJobTest : public JobTest {
 protected:
  static void StartSimulator(std::vector<std::string> flags) {
    auto sim = Vcsim::Start(std::move(flags));
    ASSERT_TRUE(sim.has_value()) << sim.error().Text();
    sim_ = std::move(*sim).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    JobTest::SetUp();
    ::setenv("VCENTER_ALLOWED_HOSTS", ("http://" + sim_->HostPort()).c_str(), 1);
  }

  static inline Vcsim* sim_ = nullptr;
};

}  // namespace pelorn::testing
