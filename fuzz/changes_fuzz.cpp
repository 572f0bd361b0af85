// Feeds arbitrary change text to the reconfiguration parser: it must never crash, every entry
// it reports must be a non-empty piece of the input, and every unmatched piece must be trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/handler/config_changes.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pelorn::handler::forEachConfigChange(
      text,
      [&](std::string_view type, std::string_view new_value) {
        if (type.empty() || new_value.empty() || !inside(type, text) || !inside(new_value, text) ||
            type.find_first_of(" \t\n\r\f") != std::string_view::npos ||
            new_value.find(';') != std::string_view::npos) {
          std::abort();
        }
      },
      [&](std::string_view piece) {
        if (piece.empty() || !inside(piece, text) || piece.find('\n') != std::string_view::npos ||
            piece.front() == ' ' || piece.back() == ' ') {
          std::abort();
        }
      });
  return 0;
}
