#include "db/pg/dialect.h"

#include <string_view>

#include <gtest/gtest.h>

namespace pelorn::db::pg {
namespace {

TEST(TranslateSqlite, EachRuleAndWhatItLeavesAlone) {
  const struct {
    std::string_view name, sqlite, postgres;
  } cases[] = {
      {"bare placeholders count up", "VALUES (?, ?, ?)", "VALUES ($1, $2, $3)"},
      {"numbered placeholders keep their number", "WHERE a = ?2 AND b = ?1 OR c = ?2",
       "WHERE a = $2 AND b = $1 OR c = $2"},
      {"a bare one follows the largest number so far", "(?5, ?, ?2, ?)", "($5, $6, $2, $7)"},
      {"placeholders in literals, quoted names and comments stay",
       "SELECT '?', 'it''s ?', \"a?\"\"b\" -- ?\n/* ? */ FROM t WHERE x = ?",
       "SELECT '?', 'it''s ?', \"a?\"\"b\" -- ?\n/* ? */ FROM t WHERE x = $1"},
      {"mixed-case words are quoted",
       "SELECT Eid, e.CloudId FROM \"Events\" AS e RETURNING OldValue",
       "SELECT \"Eid\", e.\"CloudId\" FROM \"Events\" AS e RETURNING \"OldValue\""},
      {"one-case words are not", "SELECT count(*), MAX(x) AS grp FROM t",
       "SELECT count(*), MAX(x) AS grp FROM t"},
      {"an index hint goes", "FROM \"Events\" INDEXED BY \"EventsAgedOut\"\nWHERE 1",
       "FROM \"Events\" \nWHERE 1"},
      {"so does NOT INDEXED", "FROM t NOT INDEXED WHERE x NOT IN (1)",
       "FROM t  WHERE x NOT IN (1)"},
      {"IS between values compares them NULL-safely", "WHERE a IS ? AND b IS NOT c",
       "WHERE a IS NOT DISTINCT FROM $1 AND b IS DISTINCT FROM c"},
      {"IS NULL, IS NOT NULL and IS TRUE stay", "WHERE a IS NULL OR b IS NOT NULL OR c IS TRUE",
       "WHERE a IS NULL OR b IS NOT NULL OR c IS TRUE"},
      {"== is =", "WHERE a == 1", "WHERE a = 1"},
      {"a FROM subquery without an alias gets one",
       "SELECT * FROM (SELECT 1) UNION ALL SELECT * FROM (SELECT 2) WHERE 1",
       "SELECT * FROM (SELECT 1) AS \"_s1\" UNION ALL SELECT * FROM (SELECT 2) AS \"_s2\" WHERE 1"},
      {"one with an alias, and other subqueries, keep theirs",
       "FROM (SELECT 1) AS s JOIN (SELECT 2) t ON 1 WHERE x IN (SELECT 3) AND (SELECT 4)",
       "FROM (SELECT 1) AS s JOIN (SELECT 2) t ON 1 WHERE x IN (SELECT 3) AND (SELECT 4)"},
      {"no limit", "SELECT x FROM t LIMIT -1) GROUP BY g", "SELECT x FROM t LIMIT ALL) GROUP BY g"},
      {"SQLite's functions", "SELECT instr(lower(a), ?), ifnull(b, 0), total(m) / 1024.0 FROM t",
       "SELECT strpos(lower(a), $1), COALESCE(b, 0), COALESCE(sum(m), 0.0) / 1024.0 FROM t"},
      {"a column of such a name stays", "SELECT total, instr FROM t", "SELECT total, instr FROM t"},
      {"numbers and operators are copied", "SELECT 1.5e+3, a || 'x', b <> -2, c::text",
       "SELECT 1.5e+3, a || 'x', b <> -2, c::text"},
      {"an unclosed literal is copied to the end", "SELECT 'abc ?", "SELECT 'abc ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TranslateSqlite(c.sqlite), c.postgres);
  }
}

}  // namespace
}  // namespace pelorn::db::pg
