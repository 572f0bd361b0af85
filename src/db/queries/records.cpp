/*
 * Maps empty text and non-positive numbers to SQL NULL.
 */
#include "db/queries/records.h"

#include <utility>

namespace pelorn::queries {

NullableString StringOrNull(std::string s) {
  // Read before the move below, which may leave `s` empty.
  const bool valid = !s.empty();
  return NullableString{std::move(s), valid};
}

NullableInt64 PositiveOrNull(int64_t v) { return v > 0 ? NullableInt64{v, true} : NullableInt64{}; }

NullableFloat64 PositiveOrNull(double v) {
  return v > 0 ? NullableFloat64{v, true} : NullableFloat64{};
}

}  // namespace pelorn::queries
