// A second connection on a database file, past the service's query layer: for what that layer
// does not offer (counting rows, reading single columns, installing triggers that make a
// statement fail) and for reading back whole tables exactly as stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/queries/records.h"

namespace pelorn::testing {

// Opens an existing SQLite file and turns query results into plain values a test can compare. An
// open, a prepare or an Exec that fails is recorded as a non-fatal GoogleTest failure, so the
// calling test goes on. The readers share one path: each() prepares the statement, hands the
// callback a fresh Cols cursor per row and finalizes the statement, and the callback pulls columns
// out from left to right. The object owns its one connection from constructor to destructor, and
// moving it hands that ownership over.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of leaving a new empty database
    // that later queries would read.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      // Another connection may hold a lock on the same file; statements here then retry for up to
      // 5 s before they give SQLITE_BUSY.
      sqlite3_busy_timeout(db_, 5000);
    } else {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  // SQLite wants the handle closed even after most failed opens, and closing a null one does
  // nothing, which covers a moved-from object.
  ~RawDb() { sqlite3_close(db_); }
  RawDb(RawDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    // SQLite allocates the message, so it goes back through sqlite3_free, which accepts null when
    // there was no error.
    sqlite3_free(err);
  }

  // The first column of the first row; -1 when there is none or it is NULL.
  int64_t Int(const std::string& sql) {
    int64_t out = -1;
    bool first = true;
    each(sql.c_str(), [&](Cols c) {
      // each() has no early stop, so `first` shuts out the later rows. It is cleared even when the
      // first value is NULL: rows NULL, 7 give -1, not 7.
      if (first && !c.null()) c >> out;
      first = false;
    });
    return out;
  }

  std::vector<queries::Events> Events() {
    std::vector<queries::Events> rows;
    each(R"(SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName,
                   ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId,
                   VmName, EventType FROM "Events" ORDER BY Eid)",
         [&](Cols c) {
           queries::Events e;
           // Columns are taken by position, not by name: this chain must keep the order of the
           // SELECT list above, and the type of each field picks the conversion. The same holds
           // for the other table readers.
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

  std::vector<queries::Updates> Updates() {
    std::vector<queries::Updates> rows;
    each(R"(SELECT Uid, InventoryId, UpdateTime, UpdateType, NewVcpus, NewRam, NewResourcePool,
                   EventKey, EventId, NewProvisionedDisk FROM "Updates" ORDER BY Uid)",
         [&](Cols c) {
           queries::Updates u;
           c >> u.Uid >> u.InventoryId >> u.UpdateTime >> u.UpdateType >> u.NewVcpus >> u.NewRam >>
               u.NewResourcePool >> u.EventKey >> u.EventId >> u.NewProvisionedDisk;
           rows.push_back(u);
         });
    return rows;
  }

  std::vector<queries::Ledger> Ledger() {
    std::vector<queries::Ledger> rows;
    each(R"(SELECT Lid, RecordedTime, Kind, EventTime, CloudId, Source, EventKey, ChainId, VmId,
                   UserName, EventId, InventoryId, UpdateId, Origin FROM "Ledger" ORDER BY Lid)",
         [&](Cols c) {
           queries::Ledger l;
           c >> l.Lid >> l.RecordedTime >> l.Kind >> l.EventTime >> l.CloudId >> l.Source >>
               l.EventKey >> l.ChainId >> l.VmId >> l.UserName >> l.EventId >> l.InventoryId >>
               l.UpdateId >> l.Origin;
           rows.push_back(l);
         });
    return rows;
  }

  // Every row of `sql`, its columns joined by '|' and NULL written as "NULL": for comparing
  // whole rows of a table that has no row record here.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    each(sql.c_str(), [&](Cols c) {
      std::string row;
      // The loop advances the cursor's own index because null() and text() read the column it
      // points at. A row of 1, NULL and 'a' becomes "1|NULL|a".
      for (int n = sqlite3_column_count(c.st); c.i < n; ++c.i) {
        if (c.i > 0) row += '|';
        row += c.null() ? "NULL" : c.text();
      }
      rows.push_back(std::move(row));
    });
    return rows;
  }

 private:
  // A cursor over the current row of `st`, which it does not own. null() and text() look at column
  // `i` without moving; every >> reads it and steps on by one. It is usable only inside the
  // callback, as the next step replaces the row.
  struct Cols {
    sqlite3_stmt* st;
    int i = 0;
    bool null() const { return sqlite3_column_type(st, i) == SQLITE_NULL; }
    std::string text() const {
      const auto* p = sqlite3_column_text(st, i);
      // The text is fetched before its byte count, since fetching may convert the value and change
      // its size. Passing the count keeps embedded zero bytes; NULL becomes an empty string.
      return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, i)) : "";
    }
    Cols& operator>>(int64_t& v) {
      v = sqlite3_column_int64(st, i++);
      return *this;
    }
    Cols& operator>>(std::string& v) {
      v = text();
      ++i;
      return *this;
    }
    Cols& operator>>(queries::NullableString& v) {
      // NULL has to be tested before reading, because SQLite's getters turn it into an empty or
      // zero value that looks like a stored one.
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

  // Runs `sql` and calls `on_row` once per result row, in order. A statement that does not prepare
  // fails the test and yields no rows, so the readers then return their empty result.
  template <class F>
  void each(const char* sql, F&& on_row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) on_row(Cols{st});
    // An unfinalized statement would make sqlite3_close refuse to close the connection.
    sqlite3_finalize(st);
  }

  sqlite3* db_ = nullptr;
};

}  // namespace pelorn::testing
