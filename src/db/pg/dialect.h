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
//     statements depend on; a text whose order meets NULLs says NULLS FIRST or LAST itself,
//     which SQLite accepts too.
//   - A boolean summed (`sum(a = b)`: PostgreSQL has no sum of booleans; a boolean read into a
//     number is read as 1 or 0 by the runner, as SQLite stores it), SQLite's bare column of a
//     max() or min() aggregate (`SELECT v, max(t) FROM ...`, which PostgreSQL rejects without a
//     GROUP BY v), printf, and SQLite's date functions.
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
