// Turns the compiler's function signature ("void pelorn::db::LocalDB::Close() const") into the
// qualified name the JSON log shows ("pelorn::db::LocalDB::Close").
#pragma once

#include <string>
#include <string_view>

namespace pelorn::log {

// Drops the return type, parameters, template arguments and qualifiers; a lambda shows as
// "<lambda>" after its enclosing function. Best effort: unusual declarators give a shorter text.
std::string QualifiedFunctionName(std::string_view signature);

}  // namespace pelorn::log
