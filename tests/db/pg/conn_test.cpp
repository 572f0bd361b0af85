/*
 * Exercises a PostgreSQL connection against the running server that the fixture supplies. Single
 * statements go through Exec, which binds arguments and hands back rows or a write's row count,
 * while ExecScript takes text holding several statements. The tests read results by row and
 * column, then check error texts, the transaction state after a failure, and what a refused
 * connection reveals. Tests that need a connection stop at once when Connect gives null.
 */
#include "db/pg/conn.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "pg_fixture.h"
#include "support/process.h"

namespace pelorn::db::pg {
namespace {

using ConnTest = PgTest;

TEST_F(ConnTest, BindsArgumentsAsNumberedParametersAndReadsRows) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  // Values that would break a statement built by pasting them in.
  const queries::Arg args[] = {std::numeric_limits<int64_t>::min(), std::string_view("O'Brien; --"),
                               0.1, nullptr};
  // The casts give each parameter its type, and the third column is compared on the server: its
  // "t" shows that 0.1 arrived as the same double, with no digits lost.
  auto rows = conn->Exec(
      "SELECT $1::bigint AS a, $2::text AS b, $3::double precision = 0.1, $4::text", args);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->Count(), 1);
  EXPECT_EQ(rows->ColumnName(0), "a");
  auto a = rows->Int64(0, 0);
  ASSERT_OK(a);
  EXPECT_EQ(*a, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(rows->Text(0, 1), "O'Brien; --");
  EXPECT_EQ(rows->Text(0, 2), "t");
  EXPECT_TRUE(rows->IsNull(0, 3));
  // Neither NULL nor text that is not a number turns into 0: Int64 gives an error for both.
  EXPECT_FALSE(rows->Int64(0, 3).has_value());
  EXPECT_FALSE(rows->Int64(0, 1).has_value());

  // Several statements at once, as a migration's block runs; a write reports its rows.
  ASSERT_OK(conn->ExecScript("CREATE TABLE \"T\" (\"Id\" BIGINT); INSERT INTO \"T\" VALUES (1);"));
  const queries::Arg more[] = {int64_t{2}, int64_t{3}};
  // Two rows here plus the 1 from the script make the three read back below.
  auto inserted = conn->Exec("INSERT INTO \"T\" VALUES ($1), ($2)", more);
  ASSERT_OK(inserted);
  EXPECT_EQ(inserted->Affected(), 2);
  EXPECT_EQ(Strings(*conn, "SELECT \"Id\" FROM \"T\" ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}}));
}

TEST_F(ConnTest, StatementErrorsCarryTheServersMessageAndSqlstate) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT * FROM \"Missing\"", R"(relation "Missing" does not exist (SQLSTATE 42P01))"},
      {"SELEC 1", "syntax error at or near \"SELEC\" (SQLSTATE 42601)"},
      {"SELECT 1/0", "division by zero (SQLSTATE 22012)"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    auto rows = conn->Exec(sql);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().Text(), want);
    // Outside a transaction a failed statement leaves the session usable, so one connection can
    // serve all the cases.
    EXPECT_FALSE(conn->ExecScript(sql).has_value());
  }
  // A failed statement inside a transaction leaves it failed until it ends.
  ASSERT_OK(conn->ExecScript("BEGIN"));
  EXPECT_FALSE(conn->Exec("SELECT 1/0").has_value());
  // The failed state still counts as being in a transaction; PostgreSQL refuses further queries
  // until the ROLLBACK below.
  EXPECT_TRUE(conn->InTransaction());
  ASSERT_OK(conn->ExecScript("ROLLBACK"));
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_OK(conn->Exec("SELECT 1"));
}

TEST_F(ConnTest, ConnectFailuresNameTheRedactedUrlAndNeverThePassword) {
  const std::string wrong = "Wr0ng-pa55word";
  const std::string user_pass = std::string(testing::PgServer::kUser) + ":" + wrong;
  const std::string port = std::to_string(server_->Port());
  const std::string closed = std::to_string(testing::FreePort());
  // The second case names a missing database yet expects the password error, because the server
  // authenticates before it looks the database up.
  const std::pair<std::string, std::string> cases[] = {
      {"postgres://" + user_pass + "@127.0.0.1:" + port + "/postgres?sslmode=disable",
       "password authentication failed"},
      {"postgres://" + user_pass + "@127.0.0.1:" + port + "/nothere?sslmode=disable",
       "password authentication failed"},
      {"postgres://" + user_pass + "@127.0.0.1:" + closed + "/postgres?sslmode=disable",
       "Connection refused"},
      // The server speaks no TLS: a required one fails before any password is sent.
      {"postgres://" + user_pass + "@127.0.0.1:" + port + "/postgres?sslmode=require",
       "server does not support SSL"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(want);
    // Parsing has to succeed, so that the failure checked below comes from opening the connection.
    auto parsed = ParseDatabaseUrl(url);
    ASSERT_OK(parsed);
    auto conn = Conn::Open(*parsed);
    ASSERT_FALSE(conn.has_value());
    const std::string& text = conn.error().Text();
    EXPECT_TRUE(text.starts_with("cannot connect to " + parsed->Redacted() + ": ")) << text;
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
  // And the right password is let in.
  EXPECT_NE(Connect(), nullptr);
}

}  // namespace
}  // namespace pelorn::db::pg
