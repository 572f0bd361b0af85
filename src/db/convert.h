// ConvertToSQLParams: fills an insert parameter record from a described record (log/described.h)
// by member name. The import handler's record lives above this folder, so the pairing is made
// from the two member lists where the handler instantiates it.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/queries/records.h"
#include "log/described.h"

namespace pelorn::db {

namespace detail {

template <class T>
concept Text = std::convertible_to<const T&, std::string_view>;
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// A pair of kinds not listed here leaves the member as it was.
template <class In, class Out>
void assign(const In&, Out&) {}
template <Text In>
void assign(const In& in, std::string& out) {
  out = std::string(std::string_view(in));
}
template <Integer In>
void assign(const In& in, int64_t& out) {
  out = static_cast<int64_t>(in);
}
template <std::floating_point In>
void assign(const In& in, double& out) {
  out = static_cast<double>(in);
}
template <Text In>
void assign(const In& in, queries::NullableString& out) {
  out = {std::string(std::string_view(in)), true};
}
template <Integer In>
void assign(const In& in, queries::NullableInt64& out) {
  const auto v = static_cast<int64_t>(in);
  out = v != 0 ? queries::NullableInt64{v, true} : queries::NullableInt64{};
}
template <std::floating_point In>
void assign(const In& in, queries::NullableFloat64& out) {
  const auto v = static_cast<double>(in);
  out = v != 0 ? queries::NullableFloat64{v, true} : queries::NullableFloat64{};
}

}  // namespace detail

// For each member of `output`, takes the input member of the same name: a nullable text gets the
// text (Valid even when empty); a nullable number gets the number, Valid only when it is not 0;
// plain texts and numbers are copied. A member without a namesake, or whose namesake is of
// another kind, is left as it was.
template <log::Described In>
void ConvertToSQLParams(const In& input, queries::CreateInventoryParams& output) {
  log::ForEachField(output, [&](std::string_view name, std::string_view, auto& out) {
    log::ForEachField(input, [&](std::string_view in_name, std::string_view, const auto& in) {
      if (in_name == name) detail::assign(in, out);
    });
  });
}

}  // namespace pelorn::db
