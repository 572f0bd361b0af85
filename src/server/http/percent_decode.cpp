#include "server/http/percent_decode.h"

#include <boost/url/pct_string_view.hpp>
// Boost 1.81 ships Boost.URL without a compiled library: this unit builds it, and no other may.
#include <boost/url/src.hpp>

namespace pelorn::http {

std::optional<std::string> PercentDecode(std::string_view text) {
  const auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return std::nullopt;
  return checked->decode();
}

}  // namespace pelorn::http
