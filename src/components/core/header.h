// The document head of every page: metadata, the htmx script and the generated stylesheet that
// belongs to the build's version.
#pragma once

#include <string>
#include <string_view>

#include "components/component.h"

namespace pelorn::core {

// "/assets/css/output@<version>.css": the full stylesheet for "dev", the minified one for a
// release (the file tree has one only for "0.0.1").
std::string StylesheetPath(std::string_view version);

// The head for the build's own version (version::Value).
components::Component Header();
// The head for `version`: the stylesheet it links is StylesheetPath(version).
components::Component Header(std::string_view version);

}  // namespace pelorn::core
