/*
 * Works out the stylesheet path once, when the component is made; each render then appends it
 * between fixed pieces of markup.
 */
#include "components/core/header.h"

#include "version/version.h"

namespace pelorn::core {

std::string StylesheetPath(std::string_view version) {
  return "/assets/css/output@" + std::string(version) + ".css";
}

components::Component Header() { return Header(version::Value); }

components::Component Header(std::string_view version) {
  // The lambda owns the finished path, so the component may outlive the characters `version`
  // points to.
  return components::Component(
      [stylesheet = StylesheetPath(version)](const Context&, std::string& out) -> Status {
        out +=
            "<head><meta charset=\"UTF-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
            "<meta name=\"description\" content=\"Pelorn API endpoint\">"
            "<title>Pelorn API</title>"
            "<script src=\"/assets/js/user@example.com\"></script>"
            "<link href=\"";
        // Inside a quoted attribute, a raw quote would end the href early.
        components::EscapeHtml(stylesheet, out);
        out += "\" rel=\"stylesheet\"></head>";
        return Ok();
      });
}

}  // namespace pelorn::core
