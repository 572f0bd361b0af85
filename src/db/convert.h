// ConvertToSQLParams: fills an insert parameter record from any record that describes its
// fields (log/value.h), matching members by name. The import handler's record lives above this
// folder, so the pairing is made at run time from the field descriptions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/queries/records.h"
#include "log/value.h"

namespace pelorn::db {

// One described member of the input: its name and its value, viewed for the copy only.
struct SourceField {
  std::string_view name;
  log::Value value;
};

// For each member of `output` in declaration order, takes the input member of the same name:
// a nullable text gets the text (Valid even when empty); a nullable number gets the number,
// Valid only when it is not 0; plain texts and numbers are copied. A member without a
// namesake, or whose namesake is of another kind, is left as it was.
void ConvertFields(std::span<const SourceField> input, queries::CreateInventoryParams& output);

template <log::Describable In>
void ConvertToSQLParams(const In& input, queries::CreateInventoryParams& output) {
  struct Collect final : log::FieldSink {
    std::vector<SourceField> fields;
    void Field(std::string_view name, std::string_view, const log::Value& value) override {
      fields.push_back({name, value});
    }
  } sink;
  DescribeFields(input, sink);
  ConvertFields(sink.fields, output);
}

}  // namespace pelorn::db
