/*
 * Appends one constant string and ignores the context, which Component::Render has already checked
 * by the time this body runs.
 */
#include "components/core/footer.h"

namespace pelorn::core {

components::Component Footer() {
  return components::Component([](const Context&, std::string& out) -> Status {
    out +=
        "<footer class=\"fixed p-1 bottom-0 bg-gray-100 w-full border-t\">"
        "<div class=\"rounded-lg p-4 text-xs italic text-gray-700 text-center\">"
        "\xC2\xA9 2024 Pelorn. All rights reserved.</div></footer>";
    return Ok();
  });
}

}  // namespace pelorn::core
