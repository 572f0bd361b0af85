// How a column's value becomes a record's member, the one set of rules of every store's row
// reader (db/conn.cpp for the SQLite file, db/pg/runner.cpp for a database server): text read as
// a number when it spells one, a whole float as an integer, NULL only into a nullable member;
// what cannot be converted fails with Go's database/sql texts, naming the column, so that a
// caller sees the same failures from either store. Pure functions and a per-row value type.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace pelorn::db::scan {

inline constexpr std::string_view kNullToInt = "converting NULL to int64 is unsupported";
inline constexpr std::string_view kNullToFloat = "converting NULL to float64 is unsupported";
inline constexpr std::string_view kNullToText = "converting NULL to string is unsupported";
inline constexpr std::string_view kFloatToInt =
    "converting driver.Value type float64 to a int64: invalid syntax";

// `d` as an integer when it is a whole number within int64's range.
inline bool WholeInt(double d, int64_t& v) {
  if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18 &&
      d == static_cast<double>(static_cast<int64_t>(d))) {
    v = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

// A text that is a whole decimal number, nothing before or after it.
inline bool IntFromText(std::string_view t, int64_t& v) {
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return false;
  v = out;
  return true;
}
inline std::string TextToInt(std::string_view t) {
  return "converting driver.Value type string (\"" + std::string(t) +
         "\") to a int64: invalid syntax";
}

// A text that strtod reads whole.
inline bool FloatFromText(const std::string& t, double& v) {
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size()) return false;
  v = d;
  return true;
}
inline std::string TextToFloat(std::string_view t) {
  return "converting driver.Value type string (\"" + std::string(t) +
         "\") to a float64: invalid syntax";
}

// The columns of one row as a reader takes them, left to right, and its first error.
class Columns {
 public:
  explicit Columns(int count) : count_(count) {}

  // The next column's index; -1 once an error is kept, or past the last column (a count
  // mismatch is kept then).
  int Next() {
    if (err_) return -1;
    if (read_ >= count_) {
      ++read_;
      mismatch();
      return -1;
    }
    return read_++;
  }
  // Keeps the failure to convert column `i`, named `name`, for `why`.
  void Fail(int i, std::string_view name, std::string_view why) {
    err_ = Error("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                 std::string(name) + "\": " + std::string(why));
  }
  // The first error of the row, including a row whose columns were not all read.
  std::optional<Error> Finish() {
    if (!err_ && read_ != count_) mismatch();
    return err_;
  }

 private:
  void mismatch() {
    err_ = Error("sql: expected " + std::to_string(count_) + " destination arguments in Scan, not " +
                 std::to_string(read_));
  }

  const int count_;
  int read_ = 0;
  std::optional<Error> err_;
};

}  // namespace pelorn::db::scan
