// The frame of the browser pages (/inventory, /summary, /usage, /events): the head with the
// embedded stylesheet and scripts, the navigation bar naming every page, the body a page hands
// in, the footer. The status page keeps its own document (views::Index).
#pragma once

#include <string>
#include <string_view>

#include "components/component.h"

namespace pelorn::core {

// The pages of the navigation bar, in its order.
enum class Nav { Status, Inventory, Summary, Usage, Events };

// The navigation bar: a link to each page, the one of `current` marked aria-current="page".
components::Component Navigation(Nav current);

// The whole document: doctype, a head titled "<title> · Pelorn" (escaped) that loads htmx,
// Chart.js and /assets/js/pages.js (which draws every <canvas data-chart='...'>), the
// navigation bar, `body` inside <main>, core::Footer(). Fails with the body's failure.
components::Component Page(std::string title, Nav current, components::Component body);

// A page-level failure as a readable body: the heading and `message`, escaped.
components::Component ErrorMessage(std::string message);

}  // namespace pelorn::core
