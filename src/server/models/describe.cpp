// The JSON form of the request records: every member, in declaration order, under its JSON key.
#include "log/value.h"
#include "server/models/models.h"
#include "server/models/schema.h"

namespace pelorn::models {
namespace {

template <class T>
log::Value valueOf(const T& member) {
  return log::Value(member);
}
// Opaque members print as the JSON they held, or null.
log::Value valueOf(const std::optional<std::string>& raw) {
  return log::RawJson{raw ? std::string_view(*raw) : std::string_view(), raw.has_value()};
}
// An absent nested record prints as null.
log::Value valueOf(const std::optional<ConfigChangesReceived>& changes) {
  return log::Value(changes ? &*changes : static_cast<const ConfigChangesReceived*>(nullptr));
}

template <class R>
void describe(const R& r, log::FieldSink& s) {
  Schema<R>::each(r, [&](std::string_view name, std::string_view json_key, const auto& member) {
    s.Field(name, json_key, valueOf(member));
  });
}

}  // namespace

void DescribeFields(const ManagedObjectReference& r, log::FieldSink& s) { describe(r, s); }
void DescribeFields(const ConfigChangesReceived& r, log::FieldSink& s) { describe(r, s); }
void DescribeFields(const ComputeResourceEventArgument& r, log::FieldSink& s) { describe(r, s); }
void DescribeFields(const DatacenterEventArgument& r, log::FieldSink& s) { describe(r, s); }
void DescribeFields(const HostEventArgument& r, log::FieldSink& s) { describe(r, s); }
void DescribeFields(const VmEventArgument& r, log::FieldSink& s) { describe(r, s); }
void DescribeFields(const EventData& r, log::FieldSink& s) { describe(r, s); }
void DescribeFields(const CloudEvent& r, log::FieldSink& s) { describe(r, s); }
void DescribeFields(const CloudEventReceived& r, log::FieldSink& s) { describe(r, s); }
void DescribeFields(const ImportReceived& r, log::FieldSink& s) { describe(r, s); }

}  // namespace pelorn::models
