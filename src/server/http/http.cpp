/*
 * Gathers a handler's answer in memory and settles its status and Content-Type before it is sent.
 * Write, Stream and Finish all go through WriteHeader, so the first of them fixes the status at
 * 200 unless one was written earlier. Finish has to come last, since it sniffs the gathered body.
 */
#include "server/http/http.h"

#include <array>
#include <cctype>

namespace pelorn::http {

void ResponseWriter::WriteHeader(unsigned status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::Stream(std::function<void(const ChunkWriter&)> producer) {
  WriteHeader(200);
  producer([this](std::string_view piece) {
    body_.append(piece);
    return true;
  });
}

void ResponseWriter::Drain() {}

void ResponseWriter::Finish() {
  WriteHeader(200);
  const bool body_allowed = !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
  if (!body_allowed || body_.empty()) return;
  if (header_.find(boost::beast::http::field::content_type) != header_.end()) return;
  // Sniffing encoded bytes, gzip for instance, would describe the encoding and not the content; an
  // empty value does not count as an encoding.
  if (auto ce = header_.find(boost::beast::http::field::content_encoding);
      ce != header_.end() && !ce->value().empty()) {
    return;
  }
  header_.set(boost::beast::http::field::content_type, DetectContentType(body_));
}

void Error(ResponseWriter& w, std::string_view text, unsigned status) {
  auto& h = w.Header();
  h.erase(boost::beast::http::field::content_length);
  h.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  // If a status was already written, this one is ignored, yet the text is still appended to the
  // body.
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

namespace {

constexpr std::size_t kSniffLen = 512;

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML signature matches case-insensitively and must end in a blank or '>'.
bool matchesHtml(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    if (std::isalpha(s) ? (std::toupper(d) != s) : (d != s)) return false;
  }
  // For "<BODY>" the signature "<B" fails here on 'O', and the later "<BODY" matches on '>'.
  const char end = data[sig.size()];
  return end == ' ' || end == '>';
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  std::size_t first = 0;
  while (first < data.size() && isWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  const std::string_view trimmed = data.substr(first);
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHtml) {
    if (matchesHtml(trimmed, sig)) return "text/html; charset=utf-8";
  }

  // Tested before the byte scan, so a body with this mark is text even when control bytes follow.
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  for (unsigned char c : data) {
    // Tab, LF, FF, CR, ESC and bytes from 0x7F up pass, so UTF-8 stays text; a single NUL makes
    // the body binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace pelorn::http
