// Typed attribute values for the three log channels, and the one way a record describes its
// fields to every encoder (text and JSON log lines, the record text form of answers, the
// diagnostic printer). A Value only views what it was made from: build it for one call.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace pelorn::log {

class FieldSink;
class Value;

// A record takes part by an ADL-visible `void DescribeFields(const T&, log::FieldSink&)` that
// reports its members in declaration order.
template <class T>
concept Describable = requires(const T& t, FieldSink& s) { DescribeFields(t, s); };

// An identifier such as a UUID, printed in its text form.
struct Id {
  std::string_view text;
};
// JSON text held verbatim ("configSpec", "Ds"); `present` false prints as null.
struct RawJson {
  std::string_view text;
  bool present = false;
};
// A list of bytes: Base64 text in JSON.
struct Bytes {
  std::string_view data;
};

class Value {
 public:
  enum class Kind {
    kNull, kString, kInt64, kUint64, kDouble, kBool, kDuration, kTime, kError, kId, kRecord,
    kRawJson, kBytes
  };

  Value() = default;
  Value(std::string_view s) : kind_(Kind::kString), str_(s) {}           // NOLINT
  Value(const std::string& s) : kind_(Kind::kString), str_(s) {}         // NOLINT
  Value(const char* s) : kind_(Kind::kString), str_(s) {}                // NOLINT
  template <class T>
    requires(std::same_as<T, bool>)
  Value(T b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}                    // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : kind_(Kind::kInt64), int_(i) {}                           // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : kind_(Kind::kUint64), int_(static_cast<int64_t>(u)) {}    // NOLINT
  template <std::floating_point T>
  Value(T d) : kind_(Kind::kDouble), dbl_(static_cast<double>(d)) {}     // NOLINT
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)                            // NOLINT
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Value(std::chrono::system_clock::time_point t)                         // NOLINT
      : kind_(Kind::kTime),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}
  Value(const Error& e) : kind_(Kind::kError), str_(e.Text()) {}         // NOLINT
  Value(Id id) : kind_(Kind::kId), str_(id.text) {}                      // NOLINT
  Value(RawJson j) : kind_(j.present ? Kind::kRawJson : Kind::kNull), str_(j.text) {}  // NOLINT
  Value(Bytes b) : kind_(Kind::kBytes), str_(b.data) {}                  // NOLINT
  template <Describable T>
  Value(const T& record) : kind_(Kind::kRecord), record_(&record), describe_(&Thunk<T>) {}  // NOLINT
  // A reference to a record: "&{...}" in text, the record itself in JSON, null for nullptr.
  template <Describable T>
  Value(const T* record)                                                  // NOLINT
      : kind_(record ? Kind::kRecord : Kind::kNull), by_ref_(true), record_(record),
        describe_(&Thunk<T>) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }  // kString, kError, kId, kRawJson, kBytes
  int64_t int64() const { return int_; }         // kInt64, kBool, kDuration, kTime (ns)
  uint64_t uint64() const { return static_cast<uint64_t>(int_); }
  double dbl() const { return dbl_; }
  bool by_ref() const { return by_ref_; }
  // kRecord: reports the members to `sink` in declaration order.
  void Describe(FieldSink& sink) const { describe_(record_, sink); }

 private:
  template <class T>
  static void Thunk(const void* p, FieldSink& s) {
    DescribeFields(*static_cast<const T*>(p), s);
  }

  Kind kind_ = Kind::kNull;
  bool by_ref_ = false;
  std::string_view str_;
  int64_t int_ = 0;
  double dbl_ = 0;
  const void* record_ = nullptr;
  void (*describe_)(const void*, FieldSink&) = nullptr;
};

class FieldSink {
 public:
  // `name`: the member's own name. `json_key`: its key in the record's JSON form.
  virtual void Field(std::string_view name, std::string_view json_key, const Value& value) = 0;

 protected:
  ~FieldSink() = default;
};

// Shorthands for DescribeFields bodies.
inline void Field(FieldSink& s, std::string_view name, const Value& v) { s.Field(name, name, v); }
inline void Field(FieldSink& s, std::string_view name, std::string_view json_key, const Value& v) {
  s.Field(name, json_key, v);
}

}  // namespace pelorn::log
