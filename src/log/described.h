// Records declared once with BOOST_DESCRIBE_STRUCT: the walk over their members, each with its
// name and JSON key, for every form a record takes (log lines, answers, JSON, decoding, SQL
// parameters and rows), and the DescribeFields that makes such a record a log::Value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/pfr/core.hpp>

#include "log/value.h"

namespace pelorn::log {

// A struct whose public members are listed by BOOST_DESCRIBE_STRUCT.
template <class R>
concept Described = boost::describe::has_describe_members<R>::value;

// A member whose JSON key is not its name. A record with such members has an ADL-visible
// `constexpr auto JsonKeys(const R*)` returning an array of them; the others need nothing.
struct JsonKey {
  std::string_view member;
  std::string_view key;
};

template <Described R>
using Members = boost::describe::describe_members<R, boost::describe::mod_public>;

template <Described R>
inline constexpr std::size_t kMemberCount = boost::mp11::mp_size<Members<R>>::value;

// The JSON key of R's member `name`.
template <Described R>
constexpr std::string_view JsonKeyOf(std::string_view name) {
  if constexpr (requires { JsonKeys(static_cast<const R*>(nullptr)); }) {
    for (const JsonKey& k : JsonKeys(static_cast<const R*>(nullptr))) {
      if (k.member == name) return k.key;
    }
  }
  return name;
}

namespace detail {
// Every JsonKeys entry names a member, so a misspelt one fails the build.
template <class R>
constexpr bool jsonKeysNameMembers() {
  if constexpr (requires { JsonKeys(static_cast<const R*>(nullptr)); }) {
    for (const JsonKey& k : JsonKeys(static_cast<const R*>(nullptr))) {
      bool found = false;
      boost::mp11::mp_for_each<Members<R>>(
          [&](auto d) { found = found || k.member == std::string_view(decltype(d)::name); });
      if (!found) return false;
    }
  }
  return true;
}

// Whether the description lists every data member, so one added to the struct alone fails the
// build. Only an aggregate's members can be counted.
template <class R>
constexpr bool listsEveryMember() {
  if constexpr (std::is_aggregate_v<R>) {
    return kMemberCount<R> == boost::pfr::tuple_size_v<R>;
  } else {
    return true;
  }
}
}  // namespace detail

// Calls f(name, json_key, member) for each member of `record` in declaration order; `member` is
// a reference, const exactly when `record` is.
template <class Self, class F>
requires Described<std::remove_const_t<Self>>
void ForEachField(Self& record, F&& f) {
  using R = std::remove_const_t<Self>;
  static_assert(detail::jsonKeysNameMembers<R>(), "a JsonKeys entry names no member");
  static_assert(detail::listsEveryMember<R>(), "a member is missing from BOOST_DESCRIBE_STRUCT");
  boost::mp11::mp_for_each<Members<R>>([&](auto d) {
    constexpr std::string_view name = decltype(d)::name;
    constexpr std::string_view key = JsonKeyOf<R>(name);
    f(name, key, record.*decltype(d)::pointer);
  });
}

// How a member reaches the encoders. Optional text is JSON held verbatim, null when absent; an
// absent optional record is null.
template <class T>
Value FieldValue(const T& member) {
  return Value(member);
}
inline Value FieldValue(const std::optional<std::string>& raw) {
  return RawJson{raw ? std::string_view(*raw) : std::string_view(), raw.has_value()};
}
template <Described R>
Value FieldValue(const std::optional<R>& record) {
  return Value(record ? &*record : static_cast<const R*>(nullptr));
}

// Found through FieldSink, so every described record is Describable wherever this header is seen.
template <Described R>
void DescribeFields(const R& record, FieldSink& sink) {
  ForEachField(record, [&](std::string_view name, std::string_view key, const auto& member) {
    sink.Field(name, key, FieldValue(member));
  });
}

}  // namespace pelorn::log
