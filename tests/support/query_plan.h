// SQLite's plan for a statement, read through the service's own statement runner, for the tests
// that prove a query seeks its index rather than scanning its table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/queries/queries.h"
#include "support/test_support.h"

namespace pelorn::testing {

// The detail text of each step of the plan for `sql` with `args` on `db`, in SQLite's order
// ("SEARCH i USING INDEX InventoryName (Name>?)"); a failure fails the test.
inline std::vector<std::string> QueryPlan(queries::DBTX& db, std::string_view sql,
                                          std::span<const queries::Arg> args) {
  std::vector<std::string> steps;
  EXPECT_OK(db.QueryContext(Context::Background(), "EXPLAIN QUERY PLAN " + std::string(sql), args,
                            [&](queries::RowReader& r) {
                              int64_t id = 0, parent = 0, unused = 0;
                              std::string detail;
                              r.Read(id);
                              r.Read(parent);
                              r.Read(unused);
                              r.Read(detail);
                              steps.push_back(std::move(detail));
                              return Ok();
                            }));
  return steps;
}

}  // namespace pelorn::testing
