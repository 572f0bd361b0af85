// Pieces shared by the intake tests: standard output captured into a string while a scope runs,
// and the tables read past the query layer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "db/queries/records.h"
#include "support/test_support.h"

namespace pelorn::testing {

// Everything written to file descriptor 1 between construction and Take().
class StdoutCapture {
 public:
  // Flushing first sends text already buffered by C stdio to the old standard output; otherwise it
  // would land in the capture file.
  explicit StdoutCapture(const TempDir& dir) : path_(dir.File("stdout.txt")) {
    ::fflush(stdout);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Keeps the original standard output open under another number, since dup2 closes whatever
    // descriptor 1 referred to.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
  }
  ~StdoutCapture() { restore(); }
  std::string Take() {
    // Restoring comes before reading: it flushes stdio while descriptor 1 still points at the
    // file, so buffered text is in there.
    restore();
    return ReadFile(path_);
  }

 private:
  void restore() {
    // -1 means already restored, so the destructor does nothing after Take().
    if (saved_ < 0) return;
    ::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Reads the tables over a connection of its own, past the service's query layer.
class Table {
 public:
  explicit Table(const std::string& path) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(db);
  }

  std::vector<queries::Events> Events() {
    std::vector<queries::Events> rows;
    each(R"(SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName,
                   ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId,
                   VmName, EventType FROM "Events" ORDER BY Eid)",
         [&](Cols c) {
           queries::Events e;
           // Columns are read by position, so this chain must keep the order of the SELECT list.
           c >> e.Eid >> e.CloudId >> e.Source >> e.EventTime >> e.ChainId >> e.VmId >>
               e.EventKey >> e.DatacenterName >> e.ComputeResourceName >> e.UserName >>
               e.Processed >> e.DatacenterId >> e.ComputeResourceId >> e.VmName >> e.EventType;
           rows.push_back(e);
         });
    return rows;
  }

  std::vector<queries::Inventory> Inventory() {
    std::vector<queries::Inventory> rows;
    each(R"(SELECT Iid, Name, Vcenter, VmId, EventKey, CloudId, CreationTime, DeletionTime,
                   ResourcePool, VmType, Datacenter, Cluster, Folder, ProvisionedDisk,
                   InitialVcpus, InitialRam, SrmPlaceholder, IsTemplate, PowerState
            FROM "Inventory" ORDER BY Iid)",
         [&](Cols c) {
           queries::Inventory i;
           c >> i.Iid >> i.Name >> i.Vcenter >> i.VmId >> i.EventKey >> i.CloudId >>
               i.CreationTime >> i.DeletionTime >> i.ResourcePool >> i.VmType >> i.Datacenter >>
               i.Cluster >> i.Folder >> i.ProvisionedDisk >> i.InitialVcpus >> i.InitialRam >>
               i.SrmPlaceholder >> i.IsTemplate >> i.PowerState;
           rows.push_back(i);
         });
    return rows;
  }

  // ASSERT_EQ needs a function returning void. A failure ends this method and marks the test
  // failed, but the caller carries on.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }

 private:
  // A cursor over the statement's current row: each >> reads column i and moves to the next. It
  // holds only a pointer to the statement, so it must not be used after the callback returns.
  struct Cols {
    sqlite3_stmt* st;
    int i = 0;
    bool null() const { return sqlite3_column_type(st, i) == SQLITE_NULL; }
    std::string text() const {
      const auto* p = sqlite3_column_text(st, i);
      // SQLite gives a null pointer for NULL, read here as "". Taking the length from SQLite keeps
      // text that contains zero bytes whole.
      return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, i)) : "";
    }
    Cols& operator>>(int64_t& v) {
      // A NULL column reads as 0 here; use NullableInt64 where the difference matters.
      v = sqlite3_column_int64(st, i++);
      return *this;
    }
    Cols& operator>>(std::string& v) {
      v = text();
      ++i;
      return *this;
    }
    Cols& operator>>(queries::NullableString& v) {
      // The flag keeps NULL apart from a stored empty string, which arrives as "" with true.
      v = null() ? queries::NullableString{} : queries::NullableString{text(), true};
      ++i;
      return *this;
    }
    Cols& operator>>(queries::NullableInt64& v) {
      v = null() ? queries::NullableInt64{}
                 : queries::NullableInt64{sqlite3_column_int64(st, i), true};
      ++i;
      return *this;
    }
    Cols& operator>>(queries::NullableFloat64& v) {
      v = null() ? queries::NullableFloat64{}
                 : queries::NullableFloat64{sqlite3_column_double(st, i), true};
      ++i;
      return *this;
    }
  };

  // Runs a query and calls on_row once per row with a fresh Cols at column 0. If the statement
  // does not prepare, the test is marked failed and the caller returns no rows.
  template <class F>
  void each(const char* sql, F&& on_row) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.get(), sql, -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_.get());
    while (sqlite3_step(st) == SQLITE_ROW) on_row(Cols{st});
    sqlite3_finalize(st);
  }

  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace pelorn::testing
