// Shared pieces of the database tests: a migrated database file in a fresh directory, with its
// log channels captured.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/local.h"
#include "db/migrate.h"
#include "db/migration_files.h"
#include "log/logger.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace pelorn::testing {

// A database file in its own directory, opened with New and migrated with the built-in set.
class MigratedDB : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("db.sqlite3");
    auto db = db::New(logger_, path_);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    log::PlainLogger plain(migrate_lines_.Writer());
    ASSERT_OK(db::MigrateUp(Context::Background(), db_->DB(), db::BuiltinMigrations(), "migrations",
                            plain));
  }
  void TearDown() override {
    if (db_) (void)db_->DB().Close();
  }

  queries::Queries& Q() { return db_->Queries(); }

  TempDir dir_;
  std::string path_;
  LogCapture log_lines_;
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText, log_lines_.Writer()};
  LogCapture migrate_lines_;
  std::unique_ptr<db::LocalDB> db_;
};

}  // namespace pelorn::testing
