// Sorting and paging of the listings: the sort parameter, and the opaque cursor that carries a
// page's end to the next request. A cursor pins the moment and the query it was made for, so a
// next page can neither shift in time nor mix filters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "inventory/as_of.h"
#include "inventory/params.h"
#include "inventory/table.h"

namespace pelorn::inventory {

inline constexpr int64_t kDefaultLimit = 500;
inline constexpr int64_t kMaxLimit = 10000;

struct Sort {
  std::size_t field = 0;  // index into the listing's columns
  bool descending = false;
};

// `sort`: a column name of `columns`, "-" first for descending; `fallback` (a name) when absent.
Result<Sort> TakeSort(Params& p, std::span<const Column> columns, std::string_view fallback);

// Where the next page starts: after the row with this sort value and id, in the listing
// made at `as_of` for the query whose hash is `query`.
struct Cursor {
  int64_t as_of = 0;
  uint64_t query = 0;
  Cell last;  // the sort value of the page's last row
  int64_t last_id = 0;
};

// A stable 64-bit hash of a query's text (what Filters::Key and the sort give): FNV-1a.
uint64_t QueryHash(std::string_view text);

// base64url text without padding.
std::string EncodeCursor(const Cursor& c);
// Errors name the "cursor" parameter.
Result<Cursor> DecodeCursor(std::string_view text);

// The order of a listing: the sort value, then the row id, both ascending or both descending.
// Ascending puts NULL values first and descending last, as SQLite orders them; a `nullable` key
// says so in the text, since a database server orders them the other way round, and AppendAfter's
// ranges rely on that order. (SQLite serves the spelled-out order from the same index.)
using AppendExpr = std::function<void(Statement&)>;
void AppendOrderBy(Statement& st, const AppendExpr& key, std::string_view id, bool nullable,
                   bool descending);
// Appends " AND (...)": the rows after the cursor's in that order. `nullable` false lets a
// key that is never NULL use a plain row-value range, which an index can serve.
void AppendAfter(Statement& st, const AppendExpr& key, std::string_view id, bool nullable,
                 bool descending, const Cursor& after);

}  // namespace pelorn::inventory
