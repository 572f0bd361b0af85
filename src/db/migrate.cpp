/*
 * Applies numbered SQL files to the database and records them in a version table. MigrateUp
 * gathers the files with CollectMigrations, reads the recorded versions, lets PendingMigrations
 * pick what is newer and runs each through applyUp, which parses the text and executes it in one
 * transaction together with its version row. A failure therefore undoes its own file only; files
 * before it stay applied and the next run goes on from there. ReadSetVersion and RefuseNewer only
 * read and compare, so they can run before anything is written.
 */
#include "db/migrate.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "db/database.h"
#include "log/format.h"

namespace pelorn::db {

const Error kNoNextVersion{"no next version found"};
const Error kNoMigrationFiles{"no migration files found"};

namespace {

using namespace std::string_literals;
using queries::Arg;

// The version table as existing databases hold it, byte for byte.
std::string createTableSql(std::string_view table) {
  return "CREATE TABLE "s + std::string(table) +
         " (\n"
         "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
         "\t\tversion_id INTEGER NOT NULL,\n"
         "\t\tis_applied INTEGER NOT NULL,\n"
         "\t\ttstamp TIMESTAMP DEFAULT (datetime('now'))\n"
         "\t)";
}
// A table name cannot be a bound parameter in SQLite, so it is spliced in unquoted here and in the
// builders beside this one: it must be a plain identifier. The values stay bound.
std::string insertVersionSql(std::string_view table) {
  return "INSERT INTO "s + std::string(table) + " (version_id, is_applied) VALUES (?, ?)";
}
std::string listMigrationsSql(std::string_view table) {
  return "SELECT version_id, is_applied from "s + std::string(table) + " ORDER BY id DESC";
}

constexpr std::string_view kTableExistsSql =
    "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?";

}  // namespace

// Shortens a statement for error texts; runStatements executes the original. The first pass drops
// lines that begin with "--" and the line breaks after them, the second drops empty lines: "--
// a\n\nSELECT 1;\n\nSELECT 2;\n" becomes "SELECT 1;\nSELECT 2;\n". An indented comment, or one
// behind code, stays.
std::string ClearStatement(std::string_view s) {
  std::string no_comments;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t eol = s.find('\n', pos);
    if (eol == std::string_view::npos) eol = s.size();
    if (s.substr(pos, 2) == "--") {
      pos = eol;
      while (pos < s.size() && (s[pos] == '\n' || s[pos] == '\r')) ++pos;
      continue;
    }
    no_comments.append(s.substr(pos, std::min(eol + 1, s.size()) - pos));
    pos = eol + 1;
  }
  std::string out;
  const std::string_view t = no_comments;
  for (std::size_t pos = 0; pos < t.size();) {
    if (t[pos] == '\n') {
      while (pos < t.size() && (t[pos] == '\n' || t[pos] == '\r')) ++pos;
      continue;
    }
    std::size_t eol = t.find('\n', pos);
    if (eol == std::string_view::npos) eol = t.size();
    out.append(t.substr(pos, std::min(eol + 1, t.size()) - pos));
    pos = eol + 1;
  }
  return out;
}

namespace {

// True when the last word before any "--" comment ends in a semicolon.
bool endsWithSemicolon(std::string_view line) {
  // prev is the last word seen before a comment: "SELECT 1; -- one" leaves "1;" and is true,
  // "SELECT 1 -- one;" leaves "1" and is false. A line without words leaves it empty, so false.
  // Only a word that starts with "--" counts as a comment, so "1;--x" is one word and does not end
  // the statement.
  std::string_view prev;
  std::size_t pos = 0;
  constexpr std::string_view ws = " \t\r\n\f\v";
  while (true) {
    const auto b = line.find_first_not_of(ws, pos);
    if (b == std::string_view::npos) break;
    auto e = line.find_first_of(ws, b);
    if (e == std::string_view::npos) e = line.size();
    const std::string_view word = line.substr(b, e - b);
    if (word.starts_with("--")) break;
    prev = word;
    pos = e;
  }
  return prev.ends_with(";");
}

enum class Annotation { kUp, kDown, kStatementBegin, kStatementEnd };

// Reduces the line to its command word: "-- +goose Up" loses every "--" and then "+goose", is
// trimmed and lowercased, and "up" is looked up. Case and spacing around the word therefore do not
// matter, but text after it makes the annotation unknown.
Result<Annotation> extractAnnotation(std::string_view line) {
  // The caller recognises an annotation by the trimmed line, so an indented one arrives here and
  // is refused instead of passing as a comment.
  if (line.starts_with(" ") || line.starts_with("\t")) {
    return Error(log::Quote(line) + " contains leading whitespace");
  }
  std::string cmd;
  for (std::size_t i = 0; i < line.size();) {
    if (line.substr(i, 2) == "--") {
      i += 2;
    } else {
      cmd += line[i++];
    }
  }
  if (const auto at = cmd.find("+goose"); at != std::string::npos) cmd.erase(at, 6);
  if (cmd.find("+goose") != std::string::npos) {
    return Error(log::Quote(cmd) + " contains multiple '+goose' annotations");
  }
  static const std::map<std::string, Annotation, std::less<>> kKnown = {
      {"up", Annotation::kUp},
      {"down", Annotation::kDown},
      {"statementbegin", Annotation::kStatementBegin},
      {"statementend", Annotation::kStatementEnd},
  };
  const auto it = kKnown.find(AsciiLower(TrimAsciiSpace(cmd)));
  if (it == kKnown.end()) return Error("unknown annotation");
  return it->second;
}

// The parser's states; their numbers appear in its error texts.
enum State {
  kStart = 0,
  kUp = 1,
  kBeginUp = 2,
  kEndUp = 3,
  kDown = 4,
  kBeginDown = 5,
  kEndDown = 6,
};

Error missingSemicolon(State state, std::string_view rest) {
  return Error("failed to parse migration: state " + std::to_string(state) +
               ", direction: up: unexpected unfinished SQL query: " + log::Quote(rest) +
               ": missing semicolon?");
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct Recorded {
  int64_t version_id = 0;
  bool is_applied = false;
};

// The version in front of the first underscore of a file's base name; must be above 0.
Result<int64_t> numericComponent(std::string_view path) {
  const std::string_view base = baseName(path);
  const auto idx = base.find('_');
  if (idx == std::string_view::npos) return Error("no filename separator '_' found");
  std::string_view digits = base.substr(0, idx);
  const std::string_view shown = digits;
  bool negative = false;
  // from_chars takes no sign for an unsigned type, so one sign is taken off by hand; a second one
  // fails as invalid syntax.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const std::string parsing = "strconv.ParseInt: parsing " + log::Quote(shown) + ": ";
  // from_chars moves past all the digits even when the number is too large, so a wrong character
  // behind them is still reported as bad syntax, and range trouble only for a pure number.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Error(parsing + "invalid syntax");
  }
  // A negative number may go one further, to 2^63, as int64_t does. Its negation is done in
  // uint64_t, where it wraps instead of overflowing. Negative values and 0 are then turned down
  // for not being above zero, not as bad syntax.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Error(parsing + "value out of range");
  }
  const int64_t n =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (n <= 0) return Error("migration IDs must be greater than zero");
  return n;
}

// Newest first, by id.
Result<std::vector<Recorded>> listMigrations(const Context& ctx, Pool& pool,
                                             std::string_view table) {
  std::vector<Recorded> rows;
  auto st = pool.QueryContext(ctx, listMigrationsSql(table), {}, [&](queries::RowReader& r) {
    Recorded m;
    int64_t applied = 0;
    r.Read(m.version_id);
    r.Read(applied);
    m.is_applied = applied != 0;
    rows.push_back(m);
    return Ok();
  });
  if (!st) return st.error();
  return rows;
}

// Creates the table and its applied row for version 0 in one transaction. Without that row
// ensureDBVersion would find no applied version in a new table and fail with kNoNextVersion.
Status createVersionTable(const Context& ctx, Pool& pool, std::string_view table) {
  auto tx = pool.BeginTx(ctx);
  if (!tx) return tx.error();
  if (Status st = (*tx)->ExecContext(ctx, createTableSql(table), {}); !st) return st;
  const Arg args[] = {int64_t{0}, int64_t{1}};
  if (Status st = (*tx)->ExecContext(ctx, insertVersionSql(table), args); !st) return st;
  return (*tx)->Commit();
}

// The current version: the newest row whose latest record says applied. Creates the table
// (with its row for version 0) when it cannot be read.
Result<int64_t> ensureDBVersion(const Context& ctx, Pool& pool, std::string_view table) {
  auto rows = listMigrations(ctx, pool, table);
  // A read that failed for another reason than a missing table ends here too; the CREATE TABLE has
  // no IF NOT EXISTS, so on an existing table its error is returned.
  if (!rows) {
    if (Status st = createVersionTable(ctx, pool, table); !st) return st.error();
    return int64_t{0};
  }
  // Only the latest record of a version counts. With rows (3, not applied), (3, applied), (2,
  // applied), newest first, 3 goes into skip at the first row, the second is passed over and 2 is
  // returned.
  std::set<int64_t> skip;
  for (const Recorded& m : *rows) {
    if (skip.contains(m.version_id)) continue;
    if (m.is_applied) return m.version_id;
    skip.insert(m.version_id);
  }
  return kNoNextVersion;
}

// The version row goes into the same transaction as the statements, so a file is either applied
// and recorded or neither. A file without statements still gets its row, or it would be pending
// again at every start.
Status runStatements(const Context& ctx, Pool& pool, const std::vector<std::string>& statements,
                     int64_t version, std::string_view table) {
  auto tx = pool.BeginTx(ctx);
  if (!tx) return Error::Wrap("failed to begin transaction", tx.error());
  for (const std::string& q : statements) {
    if (Status st = (*tx)->ExecContext(ctx, q, {}); !st) {
      (void)(*tx)->Rollback();
      return Error::WithCause(
          "failed to execute SQL query " + log::Quote(ClearStatement(q)) + ": " + st.error().Text(),
          st.error());
    }
  }
  const Arg version_args[] = {version, int64_t{1}};
  if (Status st = (*tx)->ExecContext(ctx, insertVersionSql(table), version_args); !st) {
    (void)(*tx)->Rollback();
    return Error::Wrap("failed to insert new goose version", st.error());
  }
  if (Status st = (*tx)->Commit(); !st) {
    return Error::Wrap("failed to commit transaction", st.error());
  }
  return Ok();
}

Status applyUp(const Context& ctx, Pool& pool, const Migration& m, log::PlainLogger& out,
               std::string_view table) {
  const std::string base(baseName(m.source));
  auto parsed = ParseSQLMigration(m.text);
  if (!parsed) {
    return Error::Wrap("ERROR " + base + ": failed to parse SQL migration file", parsed.error());
  }
  const auto start = std::chrono::steady_clock::now();
  if (Status st = runStatements(ctx, pool, *parsed, m.version, table); !st) {
    return Error::Wrap("ERROR " + base + ": failed to run SQL migration", st.error());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  out.Print(AppliedLine(m.source, parsed->empty(), elapsed));
  return Ok();
}

}  // namespace

// Splits the Up part into statements with a small state machine. Lines collect in buf; in kUp a
// line that ends with a semicolon closes the statement, while between StatementBegin and
// StatementEnd just the end annotation does. The lines "-- +goose Up", "CREATE TABLE t (", "id
// INT" and ");" thus give one statement of three lines. The Down part goes through matching states
// and leaves nothing.
Result<std::vector<std::string>> ParseSQLMigration(std::string_view text) {
  std::vector<std::string> statements;
  State state = kStart;
  std::string buf;

  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    // Blank lines and plain comments may stand before the Up annotation; SQL there runs into the
    // unexpected state error below.
    if (state == kStart && TrimAsciiSpace(line).empty()) continue;

    if (TrimAsciiSpace(line).starts_with("--") && line.find("+goose") != std::string_view::npos) {
      auto cmd = extractAnnotation(line);
      if (!cmd) {
        return Error::Wrap("failed to parse annotation line " + log::Quote(line), cmd.error());
      }
      const std::string st = "stateMachine=" + std::to_string(state);
      switch (*cmd) {
        case Annotation::kUp:
          if (state != kStart) {
            return Error("duplicate '-- +goose Up' annotations; " + st);
          }
          state = kUp;
          continue;
        case Annotation::kDown:
          if (state != kUp && state != kEndUp) {
            return Error("must start with '-- +goose Up' annotation, " + st);
          }
          // Up statements must be complete before the direction changes, or the rest in buf would
          // be lost when the Down part clears it.
          if (const auto rest = TrimAsciiSpace(buf); !rest.empty()) {
            return missingSemicolon(state, rest);
          }
          state = kDown;
          continue;
        case Annotation::kStatementBegin:
          if (state == kUp || state == kEndUp) {
            state = kBeginUp;
          } else if (state == kDown || state == kEndDown) {
            state = kBeginDown;
          } else {
            return Error(
                "'-- +goose StatementBegin' must be defined after '-- +goose Up' or '-- +goose "
                "Down' annotation, " +
                st);
          }
          continue;
        case Annotation::kStatementEnd:
          if (state == kBeginUp) {
            state = kEndUp;
          } else if (state == kBeginDown) {
            state = kEndDown;
          } else {
            return Error(
                "'-- +goose StatementEnd' must be defined after '-- +goose StatementBegin'");
          }
          break;  // falls through to storing the block
      }
    }

    // Comments and empty lines before a statement are dropped; inside one they are kept.
    if (buf.empty() && (TrimAsciiSpace(line).starts_with("--") || line.empty())) continue;

    // The StatementEnd line itself reaches this point with its end state and must not become part
    // of the SQL.
    if (state != kEndUp && state != kEndDown) {
      buf += line;
      buf += '\n';
    }

    const bool in_up = state == kUp || state == kBeginUp || state == kEndUp;
    const bool in_down = state == kDown || state == kBeginDown || state == kEndDown;
    if (!in_up && !in_down) {
      return Error("failed to parse migration: unexpected state " + std::to_string(state) +
                   " on line " + log::Quote(line));
    }
    // The "Down" part is never run: only its annotations are checked.
    if (in_down) {
      buf.clear();
      continue;
    }

    // Checked by line and without regard for quotes: a trigger body or a literal with a line
    // ending in a semicolon would be cut, so such text needs a StatementBegin block. Two
    // statements on one line stay one entry.
    if (state == kUp && endsWithSemicolon(line)) {
      statements.emplace_back(TrimAsciiSpace(buf));
      buf.clear();
    } else if (state == kEndUp) {
      statements.emplace_back(TrimAsciiSpace(buf));
      buf.clear();
      state = kUp;
    }
  }

  if (state == kStart) {
    return Error("failed to parse migration: must start with '-- +goose Up' annotation");
  }
  if (state == kBeginUp || state == kBeginDown) {
    return Error("failed to parse migration: missing '-- +goose StatementEnd' annotation");
  }
  if (const auto rest = TrimAsciiSpace(buf); !rest.empty()) {
    return missingSemicolon(state, rest);
  }
  return statements;
}

// Keeps two decimals of the largest unit that d exceeds. 1234567 ns is above a millisecond, so m
// is 10000 ns and r is 4567; twice that is below m, which gives 1230000 ns. With 1235000 ns, r is
// 5000 and the result is 1240000 ns. A microsecond or less is returned unchanged.
std::chrono::nanoseconds RoundElapsed(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  for (const nanoseconds unit :
       {nanoseconds(seconds(1)), nanoseconds(milliseconds(1)), nanoseconds(microseconds(1))}) {
    if (d > unit) {
      // Halves round away from zero.
      const nanoseconds m = unit / 100;
      const nanoseconds r = d % m;
      return r + r < m ? d - r : d + m - r;
    }
  }
  return d;
}

Result<std::vector<Migration>> CollectMigrations(std::span<const MigrationFile> files,
                                                 std::string_view dir) {
  // With the slash, "migrations" does not also match files in "migrations_pelorn/".
  const std::string prefix = std::string(dir) + "/";
  const bool dir_exists = std::any_of(files.begin(), files.end(), [&](const MigrationFile& f) {
    return f.path.starts_with(prefix);
  });
  if (!dir_exists) return Error(std::string(dir) + " directory does not exist");

  std::vector<Migration> found;
  for (const MigrationFile& f : files) {
    if (!f.path.starts_with(prefix)) continue;
    const std::string_view name = f.path.substr(prefix.size());
    // Files in subfolders and those without ".sql" are passed over before their names have to hold
    // a version.
    if (name.find('/') != std::string_view::npos || !name.ends_with(".sql")) continue;
    auto v = numericComponent(f.path);
    if (!v) {
      return Error::WithCause(
          "could not parse SQL migration file " + log::Quote(f.path) + ": " + v.error().Text(),
          v.error());
    }
    found.push_back(Migration{*v, std::string(f.path), f.text});
  }
  // After sorting, equal versions are neighbours, so comparing each with the one before finds
  // them; "7_a.sql" and "007_b.sql" collide as 7. The stable sort names them in the order given.
  std::stable_sort(found.begin(), found.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t i = 1; i < found.size(); ++i) {
    if (found[i].version == found[i - 1].version) {
      return Error("goose: duplicate version " + std::to_string(found[i].version) + " detected:\n" +
                   found[i - 1].source + "\n" + found[i].source);
    }
  }
  if (found.empty()) return kNoMigrationFiles;
  return found;
}

// Returns pointers into found, which has to outlive them unchanged. With files 1 to 4 and versions
// 0, 1 and 3 applied, db_max is 3 and file 2 is an error, since its turn was before 3; with 2
// applied as well, only 4 is pending.
Result<std::vector<const Migration*>> PendingMigrations(const std::vector<Migration>& found,
                                                        const std::set<int64_t>& applied,
                                                        int64_t db_max) {
  std::vector<const Migration*> missing;
  for (const Migration& m : found) {
    if (!applied.contains(m.version) && m.version < db_max) missing.push_back(&m);
  }
  if (!missing.empty()) {
    std::string list;
    for (const Migration* m : missing) {
      if (!list.empty()) list += "\n\t";
      list += "version " + std::to_string(m->version) + ": " + m->source;
    }
    return Error("error: found " + std::to_string(missing.size()) +
                 " missing migrations before current version " + std::to_string(db_max) + ":\n\t" +
                 list);
  }
  std::vector<const Migration*> pending;
  for (const Migration& m : found) {
    if (applied.contains(m.version) || m.version <= db_max) continue;
    pending.push_back(&m);
  }
  return pending;
}

std::string AppliedLine(std::string_view source, bool empty, std::chrono::nanoseconds elapsed) {
  return (empty ? "EMPTY " : "OK   ") + std::string(baseName(source)) + " (" +
         log::FormatDuration(RoundElapsed(elapsed)) + ")";
}

std::string MigratedLine(int64_t version) {
  return "goose: successfully migrated database to version: " + std::to_string(version);
}

std::string UpToDateLine(int64_t version) {
  return "goose: no migrations to run. current version: " + std::to_string(version);
}

Result<SetVersion> ReadSetVersion(const Context& ctx, Pool& pool,
                                  std::span<const MigrationFile> files, std::string_view dir,
                                  std::string_view table) {
  auto found = CollectMigrations(files, dir);
  if (!found) return found.error();
  SetVersion v{.newest_known = found->back().version};
  const Arg name[] = {table};
  int64_t tables = 0;
  if (Status st = pool.QueryContext(ctx, kTableExistsSql, name,
                                    [&](queries::RowReader& r) {
                                      r.Read(tables);
                                      return Ok();
                                    });
      !st) {
    return st.error();
  }
  // No table means that no migration of this set is recorded: v keeps its initial recorded value
  // and nothing is created, unlike in MigrateUp.
  if (tables == 0) return v;
  auto recorded = listMigrations(ctx, pool, table);
  if (!recorded) return recorded.error();
  // As MigrateUp reads it: files at or below the newest recorded version are never applied.
  for (const Recorded& r : *recorded) v.recorded = std::max(v.recorded, r.version_id);
  return v;
}

Status MigrateUp(const Context& ctx, Pool& pool, std::span<const MigrationFile> files,
                 std::string_view dir, log::PlainLogger& out, std::string_view table) {
  auto found = CollectMigrations(files, dir);
  if (!found) return found.error();

  // Comes first because it creates a missing table, which listMigrations could not read. The
  // version itself is not used here.
  if (auto v = ensureDBVersion(ctx, pool, table); !v) return v.error();
  auto recorded = listMigrations(ctx, pool, table);
  if (!recorded) return recorded.error();
  std::set<int64_t> applied_in_db;
  int64_t db_max = 0;
  for (const Recorded& r : *recorded) {
    applied_in_db.insert(r.version_id);
    db_max = std::max(db_max, r.version_id);
  }
  if (recorded->empty()) return kNoNextVersion;

  auto pending = PendingMigrations(*found, applied_in_db, db_max);
  if (!pending) return pending.error();
  for (const Migration* m : *pending) {
    // Stops at the first failure: later files may build on the one that failed.
    if (Status st = applyUp(ctx, pool, *m, out, table); !st) return st;
  }
  if (!pending->empty()) {
    out.Print(MigratedLine(pending->back()->version));
    return Ok();
  }
  auto v = ensureDBVersion(ctx, pool, table);
  if (!v) return v.error();
  out.Print(UpToDateLine(*v));
  return Ok();
}

const Error kNewerSchema{"database was migrated by a newer build"};

Status RefuseNewer(const SetVersion& builtin, const SetVersion& own) {
  // The built-in set is looked at first, so when both are newer the error names that one.
  // kNewerSchema is kept as the cause for callers to recognise.
  for (const auto& [set, table] :
       {std::pair{builtin, kVersionTable}, std::pair{own, kPelornVersionTable}}) {
    if (set.newer()) {
      return Error::WithCause(kNewerSchema.Text() + ": " + std::string(table) +
                                  " records version " + std::to_string(set.recorded) +
                                  ", this build knows up to " + std::to_string(set.newest_known) +
                                  "; run that build or a later one, or restore a backup",
                              kNewerSchema);
    }
  }
  return Ok();
}

}  // namespace pelorn::db
