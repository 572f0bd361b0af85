// The read routes of the real service over plain HTTP on loopback, driven with curl: one
// service per suite with an API token, in a scratch directory of its own; rows go into its
// SQLite file with SQL beside it (WAL: the service's readers see each commit). Exports are
// checked with Debian's /usr/bin/python3 (csv, openpyxl) through read_table.py.
#pragma once

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/raw_db.h"
#include "support/test_support.h"

namespace pelorn::testing {

inline constexpr char kReadToken[] = "read-routes-token";

struct Reply {
  int status = 0;
  std::string headers;  // the response head as received
  std::string body;
  std::string file;  // where the body was saved

  // The value of header `name` (case-insensitive), or "<none>".
  std::string Header(std::string_view name) const;
  // The body parsed as JSON; a failed test and null when it is not JSON.
  boost::json::value Json() const;
};

class ReadService : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // GET `target` with the token (unless `with_token` is false) and the extra `headers`.
  static Reply get(const std::string& target, const std::vector<std::string>& headers = {},
                   bool with_token = true);
  // The rows of a CSV or XLSX export as read_table.py reads them: a JSON array of objects keyed
  // by the header row, numbers as numbers, empty cells as null.
  static boost::json::value readTable(const Reply& reply, const std::string& form);

  static RawDb db() { return RawDb(dir_->File("db.sqlite3")); }
  // Empties the tables the read routes read.
  static void clear();

  static TempDir* dir_;
  static Process* service_;
  static unsigned short port_;
};

}  // namespace pelorn::testing
