// A test with a throw-away PostgreSQL server of its own and connections to it.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/pg/conn.h"
#include "db/pg/url.h"
#include "support/pg_server.h"
#include "support/test_support.h"

namespace pelorn::db::pg {

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      server_ = std::make_unique<testing::PgServer>();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    auto url = ParseDatabaseUrl(server_->Url());
    ASSERT_OK(url);
    url_ = *url;
  }

  // A new connection to the server's "postgres" database; fails the test without one.
  std::unique_ptr<Conn> Connect() {
    auto conn = Conn::Open(url_);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }

  // Every row of `sql`, each value as text ("NULL" for NULL).
  static std::vector<std::vector<std::string>> Strings(Conn& conn, std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    auto rows = conn.Exec(sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    if (!rows) return out;
    for (int r = 0; r < rows->Count(); ++r) {
      auto& row = out.emplace_back();
      for (int c = 0; c < rows->Columns(); ++c) {
        row.emplace_back(rows->IsNull(r, c) ? "NULL" : std::string(rows->Text(r, c)));
      }
    }
    return out;
  }

  std::unique_ptr<testing::PgServer> server_;
  DatabaseUrl url_;
};

}  // namespace pelorn::db::pg
