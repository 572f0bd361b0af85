/*
 * Checks and rewrites HTTP/1 text for the session without touching its stream, and keeps no state
 * between calls. On a gathered header, takeLongFields runs before the parser, while
 * finalCodingIsChunked reads the fields the parser produced. If the body then fails, isIoEnd helps
 * decide whether an answer can still reach the client.
 */
#include "server/http_session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace pelorn::server {

std::size_t findBareLf(std::string_view data, std::size_t from, std::size_t to) {
  for (std::size_t i = data.find('\n', from); i < to; i = data.find('\n', i + 1)) {
    // The look-back may reach before `from`, so a CR that ended the previously searched part still
    // pairs with an LF at `from`.
    if (i == 0 || data[i - 1] != '\r') return i;
  }
  return std::string_view::npos;
}

bool finalCodingIsChunked(const bhttp::request_header<>& req) {
  std::string_view last;
  const auto [first, end] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto f = first; f != end; ++f) {
    // Each coding overwrites the one before, across repeated fields too: "gzip, chunked" gives
    // true, "chunked, gzip" false, and no coding at all false.
    for (const auto& coding : bhttp::ext_list(f->value())) last = coding.first;
  }
  return beast::iequals(last, "chunked");
}

// Errors from outside the HTTP category, such as a reset or a time-out, count as the end; a
// malformed chunk is an HTTP error and does not.
bool isIoEnd(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category();
}

namespace {

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view trimBlanks(std::string_view v) {
  const auto first = v.find_first_not_of(" \t");
  // An all-blank value becomes empty here; substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(" \t") - first + 1);
}

// The fields that the parser reads itself to frame the message or the connection, and those
// that the session reads from the message.
bool parserMustRead(std::string_view name) {
  switch (bhttp::string_to_field(name)) {
    case bhttp::field::content_length:
    case bhttp::field::transfer_encoding:
    case bhttp::field::connection:
    case bhttp::field::proxy_connection:
    case bhttp::field::upgrade:
    case bhttp::field::host:
    case bhttp::field::expect:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> takeLongFields(std::string_view header,
                                          std::vector<std::pair<std::string, std::string>>& out) {
  // No field of a header this short can be too long.
  if (header.size() <= kFieldMax) return std::nullopt;
  std::string rest;
  std::size_t copied = 0;                  // header[0, copied) is in `rest` or taken out
  std::size_t line = header.find("\r\n");  // the request line is no field
  if (line == std::string_view::npos) return std::nullopt;
  line += 2;
  for (std::size_t end; (end = header.find("\r\n", line)) != std::string_view::npos && end != line;
       line = end + 2) {
    const std::string_view text = header.substr(line, end - line);
    if (text.size() <= kFieldMax) continue;
    const auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = trimBlanks(text.substr(colon + 1));
    // A long line can still have parts that fit: a 5-byte name, a colon and a 65533-byte value
    // make 65539 bytes, yet the field stays.
    if (name.size() + 2 <= kFieldMax && value.size() <= kFieldMax) continue;
    const bool folded =
        end + 2 < header.size() && (header[end + 2] == ' ' || header[end + 2] == '\t');
    // Taking out only the first line of a folded field would attach its continuation to the field
    // before it.
    if (folded || parserMustRead(name)) continue;
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }) ||
        !std::all_of(value.begin(), value.end(),
                     [](char c) { return isValueChar(static_cast<unsigned char>(c)); })) {
      continue;
    }
    out.emplace_back(name, value);
    // Copies what lies between the last removed field and this one, then skips this line with its
    // CRLF; `copied` thus stays 0 only while nothing was removed.
    rest.append(header.substr(copied, line - copied));
    copied = end + 2;
  }
  if (copied == 0) return std::nullopt;
  rest.append(header.substr(copied));
  return rest;
}

bool looksLikeHttp(std::string_view hdr) {
  static constexpr std::array<std::string_view, 5> kStarts = {"GET /", "HEAD ", "POST ", "PUT /",
                                                              "OPTIO"};
  // The starts are five bytes each and case-sensitive, so a shorter `hdr` matches none.
  return std::find(kStarts.begin(), kStarts.end(), hdr.substr(0, 5)) != kStarts.end();
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // The day and month names follow the C locale, so they stay English only while the process keeps
  // an English or "C" time locale.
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
