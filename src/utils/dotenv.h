// The .env file: KEY=VALUE lines that fill environment variables which are not already set.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelorn::utils {

// The assignments of a .env text, the last one winning for a repeated key. Accepts an
// optional "export " prefix, "=" or ":" as separator, unquoted values with trailing " #"
// comments, 'literal' and "escaped" quoted values (both may span lines), and $NAME / ${NAME}
// references to keys defined earlier in the same text. A key character other than letters,
// digits, "_" and ".", a line without separator, or an unterminated quote is an error.
Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text);

// Reads `path` whole and sets every variable of it that the environment does not hold yet,
// even with an empty value: the environment wins. Sets nothing when the file is missing,
// unreadable or malformed.
Status LoadDotenv(const std::string& path);

}  // namespace pelorn::utils
