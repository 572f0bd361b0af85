// Shared pieces of the database tests: log channels that keep their lines, and a migrated
// database file in a fresh directory.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/migrate.h"
#include "db/migration_files.h"
#include "log/logger.h"
#include "support/test_support.h"

namespace pelorn::testing {

// Whole lines written to a log channel, safe to fill from several threads.
class Lines {
 public:
  log::WriteFn Writer() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(s);
    };
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that contain `part`.
  std::vector<std::string> With(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : Get()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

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
  Lines log_lines_;
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText, log_lines_.Writer()};
  Lines migrate_lines_;
  std::unique_ptr<db::Database> db_;
};

}  // namespace pelorn::testing
