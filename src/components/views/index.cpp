#include "components/views/index.h"

#include <string>
#include <string_view>
#include <utility>

#include "components/core/footer.h"
#include "components/core/header.h"
#include "components/core/layout.h"

namespace pelorn::views {

namespace {

void line(std::string& out, std::string_view label, std::string_view value) {
  out += "<p class=\"mt-4\"><strong>";
  out += label;
  out += "</strong> ";
  components::EscapeHtml(value, out);
  out += "</p>";
}

}  // namespace

components::Component Index(BuildInfo info, EventsInfo events) {
  return components::Component(
      [info = std::move(info), events](const Context& ctx, std::string& out) -> Status {
        out += "<!doctype html><html lang=\"en\">";
        if (auto s = core::Header().Render(ctx, out); !s) return s;
        out += "<body class=\"flex flex-col min-h-screen\">";
        if (auto s = core::Navigation(core::Nav::Status).Render(ctx, out); !s) return s;
        out +=
            "<main class=\"flex-grow\"><div>"
            "<h1 class=\"text-5xl font-bold\">Build Information</h1>";
        line(out, "Build Time:", info.BuildTime);
        line(out, "SHA1 Version:", info.SHA1Ver);
        line(out, "Runtime Version:", info.RuntimeVersion);
        line(out, "Events aged out unprocessed:",
             events.AgedOut ? std::to_string(*events.AgedOut) : "unknown");
        out += "</div></main>";
        if (auto s = core::Footer().Render(ctx, out); !s) return s;
        out += "</body></html>";
        return Ok();
      });
}

}  // namespace pelorn::views
