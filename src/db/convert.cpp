/*
 * Copies named, dynamically typed fields into an insert parameter record. ConvertFields pairs
 * member names with typed pointers into the record, looks each name up in the input, and lets the
 * pointer's type choose the assign overload. An overload writes only when the value's kind fits,
 * so an absent or mismatched field leaves the member as the caller set it.
 */
#include "db/convert.h"

#include <algorithm>
#include <string_view>
#include <variant>

namespace pelorn::db {

namespace {

using log::Value;
using Target = std::variant<std::string*, int64_t*, double*, queries::NullableString*,
                            queries::NullableInt64*, queries::NullableFloat64*>;

bool isText(const Value& v) { return v.kind() == Value::Kind::kString; }
bool isInt(const Value& v) {
  return v.kind() == Value::Kind::kInt64 || v.kind() == Value::Kind::kUint64;
}
bool isFloat(const Value& v) { return v.kind() == Value::Kind::kDouble; }

void assign(const Value& v, std::string* out) {
  if (isText(v)) *out = std::string(v.str());
}
void assign(const Value& v, int64_t* out) {
  if (isInt(v)) *out = v.int64();
}
void assign(const Value& v, double* out) {
  if (isFloat(v)) *out = v.dbl();
}
// Valid depends on the kind alone, so an empty text is stored as a present value, not as null.
void assign(const Value& v, queries::NullableString* out) {
  if (isText(v)) *out = {std::string(v.str()), true};
}
void assign(const Value& v, queries::NullableInt64* out) {
  // Zero is stored as null: 7 gives {7, true}, while 0 replaces whatever was there with an empty
  // NullableInt64.
  if (isInt(v))
    *out = v.int64() != 0 ? queries::NullableInt64{v.int64(), true} : queries::NullableInt64{};
}
void assign(const Value& v, queries::NullableFloat64* out) {
  if (isFloat(v)) {
    *out = v.dbl() != 0 ? queries::NullableFloat64{v.dbl(), true} : queries::NullableFloat64{};
  }
}

}  // namespace

void ConvertFields(std::span<const SourceField> input, queries::CreateInventoryParams& o) {
  const std::pair<std::string_view, Target> targets[] = {
      {"Name", &o.Name},
      {"Vcenter", &o.Vcenter},
      {"VmId", &o.VmId},
      {"EventKey", &o.EventKey},
      {"CloudId", &o.CloudId},
      {"CreationTime", &o.CreationTime},
      {"ResourcePool", &o.ResourcePool},
      {"VmType", &o.VmType},
      {"IsTemplate", &o.IsTemplate},
      {"Datacenter", &o.Datacenter},
      {"Cluster", &o.Cluster},
      {"Folder", &o.Folder},
      {"ProvisionedDisk", &o.ProvisionedDisk},
      {"InitialVcpus", &o.InitialVcpus},
      {"InitialRam", &o.InitialRam},
      {"SrmPlaceholder", &o.SrmPlaceholder},
      {"PowerState", &o.PowerState},
  };
  for (const auto& [name, target] : targets) {
    // A copy, because clang before 16 does not let a lambda capture a structured binding.
    const std::string_view wanted = name;
    // The first field of that name wins. A later duplicate is not looked at, even when the first
    // one has the wrong kind.
    const auto it = std::find_if(input.begin(), input.end(),
                                 [&](const SourceField& f) { return f.name == wanted; });
    if (it == input.end()) continue;
    std::visit([&](auto* out) { assign(it->value, out); }, target);
  }
}

}  // namespace pelorn::db
