/*
 * Pins down how SQL written for SQLite is rewritten for PostgreSQL, as a table of input and
 * expected output run through one loop. The rewriting is purely textual: no database is contacted,
 * and fragments or unbalanced statements are valid input. Rows come in two kinds, those where a
 * construct must change and those where something similar must pass through untouched, so a rule
 * that is widened by mistake fails too.
 */
#include "db/pg/dialect.h"

#include <string_view>

#include <gtest/gtest.h>

namespace pelorn::db::pg {
namespace {

// Bare placeholders take the number after the largest seen so far, as in SQLite. In "(?5, ?, ?2,
// ?)" the first bare one becomes $6; ?2 keeps its number and does not lower the count, so the last
// becomes $7.
TEST(TranslateSqlite, EachRuleAndWhatItLeavesAlone) {
  // In the max() row the inner subquery closes first and is named _s1, the outer one _s2. The
  // aggregate is reduced to its argument, and an ORDER BY with LIMIT 1 picks the row instead;
  // NULLS LAST matters there because PostgreSQL puts NULLs first in descending order, whereas
  // max() ignores them. The ::int rows exist because a comparison is 0 or 1 in SQLite but a
  // boolean in PostgreSQL, which sum() does not accept.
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
      {"max and min of several values, not the aggregates",
       "SELECT max(COALESCE(a, 0), (SELECT max(b) FROM t), 2), min(x, y), max(z), min((1, 2))",
       "SELECT GREATEST(COALESCE(a, 0), (SELECT max(b) FROM t), 2), LEAST(x, y), max(z), "
       "min((1, 2))"},
      {"a bare column of max() is the row holding the largest value",
       "COALESCE((SELECT v FROM (SELECT v, max(t * 2 + k) FROM (SELECT 1 AS v, 2 AS t, 0 AS k))), "
       "x)",
       "COALESCE((SELECT v FROM (SELECT v, (t * 2 + k) FROM (SELECT 1 AS v, 2 AS t, 0 AS k) AS "
       "\"_s1\" ORDER BY t * 2 + k DESC NULLS LAST LIMIT 1) AS \"_s2\"), x)"},
      {"and of min() the smallest, at the text's end", "SELECT name, min(age) FROM t WHERE a = ?",
       "SELECT name, (age) FROM t WHERE a = $1 ORDER BY age ASC NULLS LAST LIMIT 1"},
      {"an aggregate alone, grouped, or beside another stays",
       "SELECT max(a) FROM t; SELECT g, max(a) FROM t GROUP BY g; SELECT count(*), max(a) FROM t",
       "SELECT max(a) FROM t; SELECT g, max(a) FROM t GROUP BY g; SELECT count(*), max(a) FROM t"},
      {"a column of such a name stays", "SELECT total, instr FROM t", "SELECT total, instr FROM t"},
      {"numbers and operators are copied", "SELECT 1.5e+3, a || 'x', c::text WHERE b <> -2",
       "SELECT 1.5e+3, a || 'x', c::text WHERE b <> -2"},
      {"a comparison selected or aggregated is an integer",
       "SELECT g, x = 'on' AS p, a IN (1, 2) AND b, sum(p = 'on'), COALESCE(sum(v), 0) FROM t",
       "SELECT g, (x = 'on')::int AS p, (a IN (1, 2) AND b)::int, sum((p = 'on')::int), "
       "COALESCE(sum(v), 0) FROM t"},
      {"one inside a CASE, a call or a subquery is not",
       "SELECT CASE WHEN p = 'on' THEN 1 END, f(a = b), (SELECT c FROM t WHERE d = 1) FROM t",
       "SELECT CASE WHEN p = 'on' THEN 1 END, f(a = b), (SELECT c FROM t WHERE d = 1) FROM t"},
      {"an unclosed literal is copied to the end", "SELECT 'abc ?", "SELECT 'abc ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The match is exact, spaces included: a removed index hint leaves the blanks on both sides of
    // it, hence the double space in the NOT INDEXED row.
    EXPECT_EQ(TranslateSqlite(c.sqlite), c.postgres);
  }
}

}  // namespace
}  // namespace pelorn::db::pg
