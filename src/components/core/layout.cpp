/*
 * Assembles whole HTML documents from components that run only when rendered. Page writes the
 * head, then renders the navigation bar, the given body and the footer into the same buffer,
 * stopping at the first failure. The closures own what they need, because they run after the
 * function that made them has returned.
 */
#include "components/core/layout.h"

#include <utility>

#include "components/core/footer.h"
#include "components/core/header.h"
#include "version/version.h"

namespace pelorn::core {

namespace {

struct Entry {
  Nav page;
  std::string_view path;
  std::string_view label;
};

// Array order is the order of the links. Paths and labels are written unescaped, so they must stay
// plain constants, and a Nav value without an entry here gets no link.
constexpr Entry kEntries[] = {
    {Nav::Status, "/", "Status"},          {Nav::Inventory, "/inventory", "Inventory"},
    {Nav::Summary, "/summary", "Summary"}, {Nav::Usage, "/usage", "Usage"},
    {Nav::Events, "/events", "Events"},
};

}  // namespace

components::Component Navigation(Nav current) {
  return components::Component([current](const Context&, std::string& out) -> Status {
    out +=
        "<nav class=\"pl-nav\" aria-label=\"Pages\"><a class=\"pl-brand\" "
        "href=\"/\">Pelorn</a><ul>";
    for (const Entry& e : kEntries) {
      out += "<li><a href=\"";
      out += e.path;
      // Either string also closes the href quote opened above.
      out += e.page == current ? "\" aria-current=\"page\">" : "\">";
      out += e.label;
      out += "</a></li>";
    }
    out += "</ul></nav>";
    return Ok();
  });
}

components::Component Page(std::string title, Nav current, components::Component body) {
  return components::Component([title = std::move(title), current, body = std::move(body)](
                                   const Context& ctx, std::string& out) -> Status {
    out +=
        "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
        "<meta name=\"color-scheme\" content=\"light dark\"><title>";
    components::EscapeHtml(title, out);
    // The two escaped bytes are the UTF-8 middle dot. Deferred scripts run in document order, so
    // the chart library is ready before pages.js.
    out +=
        " \xC2\xB7 Pelorn</title>"
        "<script src=\"/assets/js/user@example.com\"></script>"
        "<script src=\"/assets/js/chart.umd.min.js\" defer></script>"
        "<script src=\"/assets/js/pages.js\" defer></script>"
        "<link href=\"";
    components::EscapeHtml(StylesheetPath(version::Value), out);
    out += "\" rel=\"stylesheet\"></head><body class=\"pl-page\">";
    if (auto s = Navigation(current).Render(ctx, out); !s) return s;
    out += "<main class=\"pl-main\" id=\"main\">";
    // A failure here leaves `out` ending inside an open <main>, with no footer or closing tags, so
    // the caller must not treat the buffer as a complete page.
    if (auto s = body.Render(ctx, out); !s) return s;
    out += "</main>";
    if (auto s = Footer().Render(ctx, out); !s) return s;
    out += "</body></html>";
    return Ok();
  });
}

// Yields only a section, without head or navigation, so it fits as the `body` of Page.
components::Component ErrorMessage(std::string message) {
  return components::Component(
      [message = std::move(message)](const Context&, std::string& out) -> Status {
        out += "<section class=\"pl-error\" role=\"alert\"><h1>Cannot show this page</h1><p>";
        components::EscapeHtml(message, out);
        out += "</p></section>";
        return Ok();
      });
}

}  // namespace pelorn::core
