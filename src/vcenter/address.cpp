#include "vcenter/address.h"

#include <cctype>
#include <charconv>

#include <curl/curl.h>

#include "base/ascii.h"
#include "base/c_handle.h"

namespace pelorn::vcenter {
namespace {

using CurlUrl = CHandle<CURLU, curl_url_cleanup>;
using CurlText = CHandle<char, curl_free>;

// Brackets go only as a pair: "[FE80::1]" becomes "fe80::1".
std::string unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return AsciiLower(host);
}

// The cast is needed because isalnum is undefined for negative char values, as in UTF-8 bytes.
bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Length of a leading "word+://", or 0.
size_t schemeLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isWord(s[i])) ++i;
  return i > 0 && s.substr(i, 3) == "://" ? i + 3 : 0;
}

Error urlError(CURLUcode code) { return Error(curl_url_strerror(code)); }

Result<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, which, &raw, flags);
  // Owns curl's string before the result is checked, so it is freed on every return.
  CurlText text(raw);
  if (rc != CURLUE_OK) return urlError(rc);
  return std::string(text.get());
}

// The whole text must be a number from 1 to 65535; "", "0", "443x" and "65536" give nullopt.
// Refusing 0 keeps it free to mean that no port was given.
std::optional<uint16_t> portOf(std::string_view text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::optional<Address>> CompleteAddress(std::string_view vUrl) {
  if (vUrl.empty()) return std::optional<Address>();
  std::string text(vUrl);
  if (schemeLength(text) == 0) text = "https://" + text;
  if (text.back() == '/') text.pop_back();

  // curl reports an empty path as "/", so emptiness is read from the text itself.
  size_t authority = schemeLength(text);
  size_t authority_end = text.find_first_of("/?#", authority);
  bool empty_path = authority_end == std::string::npos || text[authority_end] != '/';

  CurlUrl u(curl_url());
  if (!u) return Error("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return urlError(rc);
  }
  if (empty_path) curl_url_set(u.get(), CURLUPART_PATH, "/sdk", 0);
  // User information is cleared before the URL is read back below; otherwise it would end up in
  // a.url.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);

  Address a;
  auto url = part(u.get(), CURLUPART_URL);
  if (!url) return url.error();
  a.url = std::move(*url);
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return scheme.error();
  a.scheme = AsciiLower(*scheme);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host) return host.error();
  a.host = unbracket(*host);
  // The flag makes curl report the scheme's default port when the text has none. A port that
  // cannot be read leaves 0, which IsAllowed matches with no entry.
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port) a.port = portOf(*port).value_or(0);
  return std::optional<Address>(std::move(a));
}

std::vector<AllowedHost> ParseAllowedHosts(std::string_view setting) {
  std::vector<AllowedHost> out;
  while (!setting.empty()) {
    size_t comma = setting.find(',');
    std::string_view entry = TrimAsciiSpace(setting.substr(0, comma));
    // Advances before any check, so the skips below move on to the next entry.
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
    if (entry.empty()) continue;

    AllowedHost h;
    h.entry = std::string(entry);
    if (size_t n = schemeLength(entry); n > 0) {
      // Cuts the "://" that schemeLength counted; an entry with a scheme other than these two is
      // dropped.
      std::string scheme = AsciiLower(entry.substr(0, n - 3));
      if (scheme != "https" && scheme != "http") continue;
      h.scheme = std::move(scheme);
      entry.remove_prefix(n);
      if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
      if (entry.empty()) continue;
    }
    std::string_view port;
    // A bracketed host may be followed only by nothing or by ":" and a port, so "[::1]x" is
    // skipped.
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string_view::npos) continue;
      h.host = unbracket(entry.substr(0, close + 1));
      std::string_view rest = entry.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') continue;
        port = rest.substr(1);
      }
    } else if (size_t colon = entry.find(':');
               colon != std::string_view::npos &&
               entry.find(':', colon + 1) == std::string_view::npos) {
      // Exactly one colon separates host and port; with two or more, as in "fe80::1", the entry is
      // taken as a bare IPv6 address.
      h.host = AsciiLower(entry.substr(0, colon));
      port = entry.substr(colon + 1);
    } else {
      h.host = AsciiLower(entry);  // a name, an IPv4 address or a bare IPv6 address
    }
    if (h.host.empty()) continue;
    // A trailing colon, as in "vc:", promises a port, so it goes to portOf, which refuses the
    // empty text, and the entry is skipped.
    if (!port.empty() || (entry.back() == ':')) {
      auto p = portOf(port);
      if (!p) continue;
      h.port = *p;
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::string SdkUrl(const AllowedHost& host) {
  return host.scheme + "://" + HostText(host) + "/sdk";
}

uint16_t EffectivePort(const AllowedHost& host) {
  return host.port != 0 ? host.port : host.scheme == "http" ? 80 : 443;
}

bool NamesHost(const Address& address, const AllowedHost& host) {
  return host.host == address.host && EffectivePort(host) == address.port;
}

const AllowedHost* FindAllowed(const Address& address, const std::vector<AllowedHost>& allowed) {
  // The client speaks nothing else.
  if (address.scheme != "https" && address.scheme != "http") return nullptr;
  for (const auto& h : allowed) {
    if (h.scheme == address.scheme && NamesHost(address, h)) return &h;
  }
  return nullptr;
}

bool IsAllowed(const Address& address, const std::vector<AllowedHost>& allowed) {
  return FindAllowed(address, allowed) != nullptr;
}

std::string HostText(const AllowedHost& host) {
  std::string out = host.host.find(':') != std::string::npos ? "[" + host.host + "]" : host.host;
  if (host.port != 0) out += ":" + std::to_string(host.port);
  return out;
}

}  // namespace pelorn::vcenter
