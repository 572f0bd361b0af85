#include "server/http_session.h"

#include <array>
#include <cstring>
#include <ctime>

#include <boost/beast/http/rfc7230.hpp>

namespace pelorn::server {

std::size_t findBareLf(std::string_view data, std::size_t from, std::size_t to) {
  for (std::size_t i = data.find('\n', from); i < to; i = data.find('\n', i + 1)) {
    if (i == 0 || data[i - 1] != '\r') return i;
  }
  return std::string_view::npos;
}

bool finalCodingIsChunked(const bhttp::request_header<>& req) {
  std::string_view last;
  const auto [first, end] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto f = first; f != end; ++f) {
    for (const auto& coding : bhttp::ext_list(f->value())) last = coding.first;
  }
  return beast::iequals(last, "chunked");
}

bool isIoEnd(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category();
}

bool looksLikeHttp(std::string_view hdr) {
  static constexpr std::array<std::string_view, 5> kStarts = {"GET /", "HEAD ", "POST ", "PUT /",
                                                              "OPTIO"};
  return std::find(kStarts.begin(), kStarts.end(), hdr.substr(0, 5)) != kStarts.end();
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string_view statusReason(unsigned status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    default:
      return {};
  }
}

}  // namespace pelorn::server
