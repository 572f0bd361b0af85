// Shared pieces of the event-job and modify-handler tests: a captured JSON log, a
// migrated database in a fresh directory, direct SQL on its file, and the vCenter variables.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "db/database.h"
#include "db/local.h"
#include "db/queries/records.h"
#include "log/logger.h"
#include "support/log_capture.h"
#include "support/raw_db.h"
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
    ASSERT_OK(db_->Migrate());
    ASSERT_OK(db_->MigratePelorn());
    sql_ = std::make_unique<RawDb>(path_);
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
  std::unique_ptr<RawDb> sql_;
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
