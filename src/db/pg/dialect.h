// The service's statements are written for SQLite; this gives the same statement in PostgreSQL's
// dialect, so that the typed statements (db/queries) and the read side's built statements run on
// either backend from one text. The text is read token by token (white space, comments, string
// literals, quoted identifiers, placeholders, words, numbers, punctuation): nothing inside a
// string literal, a quoted identifier or a comment is ever changed.
//
// Translated:
//   - `?NNN` becomes `$NNN`; a bare `?` becomes `$n`, n one above the largest number taken so far
//     in the text (SQLite's rule: in `?5, ?` the second is ?6).
//   - A bare word with both upper- and lower-case letters (`Eid`, `CloudId`) is an identifier:
//     SQLite matches it to the column "Eid" whatever its case, PostgreSQL folds it to eid, so it
//     is double-quoted as written. Keywords, functions and aliases in the texts are all one case.
//   - `INDEXED BY name` and `NOT INDEXED` are dropped: the planner chooses alone.
//   - `a IS b` and `a IS NOT b`, b not NULL, TRUE, FALSE or DISTINCT, compare values NULL-safely:
//     they become `IS NOT DISTINCT FROM` and `IS DISTINCT FROM`.
//   - `==` becomes `=`.
//   - A subquery after FROM or JOIN without an alias gets one (`AS "_s1"`); PostgreSQL 15 requires
//     it.
//   - `LIMIT -1` (SQLite's no limit) becomes `LIMIT ALL`.
//   - SQLite's functions: `instr(a, b)` becomes `strpos(a, b)`, `ifnull` `COALESCE`, `total(x)`
//     `COALESCE(sum(x), 0.0)` (SQLite's total is a float, 0.0 over no rows), and `max` and `min`
//     of more than one argument `GREATEST` and `LEAST`. Those ignore a NULL argument where
//     SQLite's give NULL: the texts give them no NULL (each argument is COALESCEd).
//   - SQLite's bare column: a select of one max() or min() aggregate of one argument beside plain
//     columns, without GROUP BY, ORDER BY, LIMIT or HAVING (`SELECT v, max(t) FROM s`), gives v
//     of the row holding the largest t. It becomes that row: `SELECT v, (t) FROM s ORDER BY t
//     DESC NULLS LAST LIMIT 1` (ASC for min). Over no rows that is no row where SQLite gives one
//     of NULLs; the texts use it as a scalar subquery, NULL either way.
//   - A comparison that is a value, not a condition: a select-list item or the one argument of
//     an aggregate whose own depth (outside parentheses and CASE ... END) holds =, <>, <, >,
//     IS, IN, LIKE, BETWEEN, AND or OR is cast `(...)::int`. SQLite's comparisons are the
//     integers 1 and 0; PostgreSQL's booleans neither sum nor read as numbers.
//
// Assumed absent, passed through unchanged (a statement that has one fails on PostgreSQL or, for
// the last few, may give other values):
//   - Named placeholders (`:a`, `@a`, `$a`), several statements in one text, identifiers quoted
//     with [] or backticks, and SQLite-only statements (PRAGMA, INSERT OR REPLACE, ...).
//   - A placeholder whose type only its value could tell (`? IS NULL`, `COALESCE(?, ?)`, a bare
//     `SELECT ?`): PostgreSQL cannot infer it and rejects the statement. The runner binds every
//     value as text, so a placeholder takes its type from what it is compared with or stored in.
//   - A number bound where text is compared, or text where a number is: SQLite converts by the
//     column's affinity, PostgreSQL rejects the comparison or the value.
//   - An ORDER BY whose answer depends on where NULL sorts: SQLite puts NULL first ascending and
//     last descending, PostgreSQL the other way round. A NULLS FIRST or LAST on every term would
//     keep PostgreSQL from serving the order from an index (its indexes keep NULL last, and it
//     does not use a NOT NULL column's index for a NULLS FIRST order), which the paged
//     statements depend on. A text whose order meets NULLs has to say NULLS FIRST or LAST
//     itself (SQLite accepts the same words).
//   - A selected comparison used later as a condition (`WHERE flag`, flag being `a = b`: it is an
//     integer now), a boolean that is not a comparison summed (`sum(EXISTS (...))`), printf,
//     SQLite's date and JSON functions, and its type affinities in CAST.
//   - A database whose locale is not C: SQLite compares and orders text byte by byte and its
//     lower() changes ASCII letters only, PostgreSQL follows the database's collation and
//     character classes, which agree with SQLite under the C locale (the tests' servers use it).
//     And LIKE, which in SQLite ignores ASCII case.
//   - Division by zero (SQLite gives NULL, PostgreSQL an error). Integer division truncates
//     toward zero in both, so it needs nothing.
#pragma once

#include <string>
#include <string_view>

namespace pelorn::db::pg {

// The PostgreSQL form of the SQLite statement `sql`, as listed above. Never fails: a construct it
// does not know is passed through for the server to judge. Pure; callable from any thread.
std::string TranslateSqlite(std::string_view sql);

}  // namespace pelorn::db::pg
