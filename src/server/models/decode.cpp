// Decoding of request bodies. A syntax error fills nothing, since nothing in such a body can be
// trusted; a wrong type is remembered and the rest of the body is still decoded, so one odd member
// does not cost the others, and the first such error is reported at the end.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/core/type_name.hpp>

#include "base/ascii.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "log/described.h"
#include "server/http/percent_decode.h"
#include "server/models/models.h"

namespace pelorn::models {
namespace {

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A key that is not exactly a member's key still selects it when both fold to the same upper
// case. Member keys are ASCII, so besides ASCII only the two letters whose upper case is ASCII
// can match: U+0131 (dotless i) and U+017F (long s).
bool foldEqual(std::string_view key, std::string_view member_key) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < member_key.size()) {
    char folded;
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      folded = upperAscii(key[i]);
      i += 1;
    } else if (key.substr(i, 2) == "\xC4\xB1") {
      folded = 'I';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded = 'S';
      i += 2;
    } else {
      return false;
    }
    if (folded != upperAscii(member_key[j])) return false;
    ++j;
  }
  return i == key.size() && j == member_key.size();
}

// Whether a key of the body selects the member keyed `member_key`, as the decoder matches them.
bool selects(std::string_view key, std::string_view member_key) {
  return key == member_key || foldEqual(key, member_key);
}

// The record's type name as declared, without its namespace, for error texts.
template <class R>
std::string recordName() {
  const std::string name = boost::core::type_name<R>();
  return name.substr(name.rfind(':') + 1);
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : in_(text) {}

  template <class R>
  Status Run(R& out) {
    decode(out);
    if (error_) return *error_;
    return Ok();
  }

 private:
  // Consumes the mismatched value and keeps the first error.
  void mismatch(json::Kind got, std::string_view type) {
    const std::string_view literal = in_.Skip();
    if (error_) return;
    std::string what(json::KindName(got));
    if (got == json::Kind::kNumber) what += " " + std::string(literal);
    error_ = typeError(what, type);
  }

  // Null leaves every plain member as it was.
  bool skipNull(json::Kind k) {
    if (k != json::Kind::kNull) return false;
    in_.Skip();
    return true;
  }

  void decode(std::string& out) {
    const json::Kind k = in_.Peek();
    if (skipNull(k)) return;
    if (k != json::Kind::kString) return mismatch(k, "string");
    out.clear();
    json::AppendUnquoted(out, in_.Literal());
  }

  void decode(int64_t& out) {
    const json::Kind k = in_.Peek();
    if (skipNull(k)) return;
    if (k != json::Kind::kNumber) return mismatch(k, "int64");
    const std::string_view lit = in_.Literal();
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (ec != std::errc() || end != lit.data() + lit.size()) {
      if (!error_) error_ = typeError("number " + std::string(lit), "int64");
      return;
    }
    out = v;
  }

  void decode(double& out) {
    const json::Kind k = in_.Peek();
    if (skipNull(k)) return;
    if (k != json::Kind::kNumber) return mismatch(k, "float64");
    const std::string lit(in_.Literal());
    // strtod rounds correctly and tells overflow (an error) from underflow (taken as is).
    const double v = std::strtod(lit.c_str(), nullptr);
    if (std::isinf(v)) {
      if (!error_) error_ = typeError("number " + lit, "float64");
      return;
    }
    out = v;
  }

  void decode(bool& out) {
    const json::Kind k = in_.Peek();
    if (skipNull(k)) return;
    if (k != json::Kind::kBool) return mismatch(k, "bool");
    out = in_.Literal()[0] == 't';
  }

  // An opaque member: any value, held as its exact text; null leaves none.
  void decode(std::optional<std::string>& out) {
    const json::Kind k = in_.Peek();
    const std::string_view text = in_.Skip();
    if (k == json::Kind::kNull) {
      out.reset();
    } else {
      out.emplace(text);
    }
  }

  // An optional record is created by any value but null, even one of the wrong type, and a
  // second occurrence decodes into the existing one.
  template <log::Described R>
  void decode(std::optional<R>& out) {
    if (in_.Peek() == json::Kind::kNull) {
      in_.Skip();
      out.reset();
      return;
    }
    if (!out) out.emplace();
    decode(*out);
  }

  template <log::Described R>
  void decode(R& out) {
    const json::Kind k = in_.Peek();
    if (skipNull(k)) return;
    if (k != json::Kind::kObject) return mismatch(k, recordName<R>());
    in_.EnterObject();
    std::string_view literal;
    std::string key;
    while (in_.NextKey(literal)) {
      key.clear();
      json::AppendUnquoted(key, literal);
      bool taken = false;
      const auto take = [&](auto matches) {
        log::ForEachField(out, [&](std::string_view, std::string_view json_key, auto& member) {
          if (taken || !matches(json_key)) return;
          taken = true;
          path_.push_back(json_key);
          decode(member);
          path_.pop_back();
        });
      };
      take([&](std::string_view json_key) { return json_key == key; });
      if (!taken) take([&](std::string_view json_key) { return foldEqual(key, json_key); });
      if (!taken) in_.Skip();
    }
  }

  Error typeError(const std::string& what, std::string_view type) const {
    std::string where;
    for (std::string_view key : path_) {
      if (!where.empty()) where += '.';
      where += key;
    }
    return Error("json: cannot unmarshal " + what + " into " +
                 (where.empty() ? std::string("value") : "field " + where) + " of type " +
                 std::string(type));
  }

  json::Reader in_;
  std::vector<std::string_view> path_;
  std::optional<Error> error_;
};

template <class R>
Status decodeBody(std::string_view body, R& out) {
  if (auto st = json::Validate(body); !st) return st;
  return Decoder(body).Run(out);
}

// What the top-level object of a checked body says about its shape.
struct TopLevelKeys {
  bool wrapper = false;  // the wrapper's own key
  bool event = false;    // an attribute that every CloudEvent has
};

TopLevelKeys topLevelKeys(std::string_view checked_body) {
  static constexpr std::string_view kWrapper = log::JsonKeyOf<CloudEventReceived>("CloudEvent");
  static constexpr std::string_view kEvent[] = {log::JsonKeyOf<CloudEvent>("Specversion"),
                                                log::JsonKeyOf<CloudEvent>("ID"),
                                                log::JsonKeyOf<CloudEvent>("Source")};
  TopLevelKeys found;
  json::Reader in(checked_body);
  if (in.Peek() != json::Kind::kObject) return found;
  in.EnterObject();
  std::string_view literal;
  std::string key;
  while (in.NextKey(literal)) {
    key.clear();
    json::AppendUnquoted(key, literal);
    found.wrapper = found.wrapper || selects(key, kWrapper);
    found.event = found.event || std::ranges::any_of(kEvent, [&](std::string_view event_key) {
                    return selects(key, event_key);
                  });
    in.Skip();
  }
  return found;
}

// The JSON event format only: a batch, or an event in another format, is not one event in JSON,
// and is left to the other rules, which refuse what they cannot decode.
bool isStructured(const http::Fields& headers) {
  const auto it = headers.find(boost::beast::http::field::content_type);
  if (it == headers.end()) return false;
  const std::string_view value = it->value();
  return AsciiLower(TrimAsciiSpace(value.substr(0, value.find(';')))) ==
         "application/cloudevents+json";
}

bool hasAttributeHeader(const http::Fields& headers) {
  return std::ranges::any_of(headers, [](const auto& field) {
    const std::string_view name = field.name_string();
    return AsciiLower(name.substr(0, 3)) == "ce-";
  });
}

// An attribute's text from its header value, which the parser has already trimmed: quotes
// removed and a backslash inside them taken as escaping the next character, then %XX decoded.
// Nullopt for an unclosed quote, a "%" that starts no escape, or bytes that are not UTF-8: a
// sender that encodes as the CloudEvents HTTP binding asks writes none of them, and guessing
// would store a source or an id that nobody sent.
std::optional<std::string> attributeText(std::string_view value) {
  std::string unquoted;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted && value[i] == '\\' && i + 1 < value.size()) ++i;
    unquoted += value[i];
  }
  if (quoted) return std::nullopt;
  std::optional<std::string> text = http::PercentDecode(unquoted);
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < text->size();) {
    const Rune r = DecodeRune(*text, i);
    if (r.value == kRuneError && r.size == 1) return std::nullopt;
    i += r.size;
  }
  return text;
}

// Each text attribute of the CloudEvent travels as "ce-" and its JSON key, which is the
// attribute's name.
template <class Event>
Status attributesFromHeaders(const http::Fields& headers, Event& out) {
  Status result = Ok();
  log::ForEachField(out, [&](std::string_view, std::string_view json_key, auto& member) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>) {
      if (!result) return;
      const std::string name = "ce-" + std::string(json_key);
      const auto [first, last] = headers.equal_range(name);
      if (first == last) return;
      // Two values would leave the event's identity to whichever one is read.
      if (std::next(first) != last) {
        result = Error("repeated " + name + " header");
      } else if (auto text = attributeText(first->value())) {
        member = std::move(*text);
      } else {
        result = Error(name + " header is not percent-encoded UTF-8");
      }
    }
  });
  return result;
}

// The shape rules of Decode with headers, for either record of an event delivery.
template <class Received>
Status decodeEvent(std::string_view body, const http::Fields& headers, Received& out) {
  if (auto st = json::Validate(body); !st) return st;
  const TopLevelKeys top = topLevelKeys(body);
  if (top.wrapper) return Decoder(body).Run(out);
  if (isStructured(headers)) return Decoder(body).Run(out.CloudEvent);
  if (hasAttributeHeader(headers)) {
    if (auto st = attributesFromHeaders(headers, out.CloudEvent); !st) return st;
    return Decoder(body).Run(out.CloudEvent.Data);
  }
  if (top.event) return Decoder(body).Run(out.CloudEvent);
  return Decoder(body).Run(out);
}

}  // namespace

Status Decode(std::string_view body, CloudEventReceived& out) { return decodeBody(body, out); }
Status Decode(std::string_view body, ImportReceived& out) { return decodeBody(body, out); }

Status Decode(std::string_view body, const http::Fields& headers, CloudEventReceived& out) {
  return decodeEvent(body, headers, out);
}
Status Decode(std::string_view body, const http::Fields& headers, LifecycleReceived& out) {
  return decodeEvent(body, headers, out);
}

Status CheckIdentity(const CloudEvent& event) {
  std::string missing;
  if (event.Source.empty()) missing = "source";
  if (event.ID.empty()) missing += missing.empty() ? "id" : " and no id";
  if (missing.empty()) return Ok();
  return Error("CloudEvent has no " + missing);
}

}  // namespace pelorn::models
