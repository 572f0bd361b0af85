/*
 * Turns a raw query string into decoded name and value entries, then lets typed takers pull them
 * out by name and check them. Take marks its entry, so CheckAllTaken gives a true answer only
 * after the last taker has run. The takers share a pattern: an absent name gives the fallback or
 * an empty optional, a bad value an error that names the parameter. AppendQuery goes the other way
 * and writes pairs that Parse decodes to the same bytes.
 */
#include "inventory/params.h"

#include <algorithm>
#include <charconv>

#include "inventory/time_text.h"
#include "log/format.h"
#include "server/http/percent_decode.h"

namespace pelorn::inventory {

namespace {

// What a refused value looked like, quoted and cut short: a parameter may be long.
std::string shown(std::string_view value) {
  constexpr std::size_t kShown = 64;
  if (value.size() <= kShown) return log::Quote(value);
  return log::Quote(value.substr(0, kShown)) + "...";
}

Status takeText(Params& p, std::string_view name, std::optional<std::string>& out) {
  out = p.Take(name);
  if (out && out->empty()) return ParamError(name, "must not be empty");
  return Ok();
}

}  // namespace

Result<Params> Params::Parse(std::string_view raw) { return parse(raw, false); }

Result<Params> Params::ParseForm(std::string_view raw) { return parse(raw, true); }

Result<Params> Params::parse(std::string_view raw, bool form) {
  Params p;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    // The last pair has no "&" after it, and npos + 1 would wrap to 0 and hand the same pair to
    // the loop again.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    std::string spaced;
    std::string_view text = pair;
    if (form) {
      spaced.assign(pair);
      // Done before the percent-decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a
      // b+c".
      std::replace(spaced.begin(), spaced.end(), '+', ' ');
      text = spaced;
    }
    const std::size_t eq = text.find('=');
    // Left out before the duplicate check, so "q=&q=web" passes as a single q, where Parse refuses
    // it.
    if (form && (eq == std::string_view::npos || eq + 1 == text.size())) continue;
    // Split first and decoded after, so an escaped "&" or "=" stays part of its value. Only the
    // first "=" divides: "q=a=b" is q with "a=b", and in Parse a bare "q" is q with an empty
    // value.
    auto name = http::PercentDecode(text.substr(0, eq));
    auto value = http::PercentDecode(eq == std::string_view::npos ? std::string_view()
                                                                  : text.substr(eq + 1));
    if (!name || !value) {
      return Error("malformed percent escape in the query string near " + shown(pair));
    }
    // The names are compared decoded, so "q" and "%71" count as the same one.
    for (const Entry& e : p.entries_) {
      if (e.name == *name) return ParamError(*name, "given more than once");
    }
    p.entries_.push_back({std::move(*name), std::move(*value)});
  }
  return p;
}

void AppendQuery(std::string& out, std::string_view name, std::string_view value) {
  constexpr char kHex[] = "0123456789ABCDEF";
  auto append = [&](std::string_view text) {
    for (const char c : text) {
      // A plain char may be negative, and the shift below would then index before kHex. As
      // unsigned, the byte 0xE9 gives "%E9".
      const auto u = static_cast<unsigned char>(c);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out += c;
      } else {
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
      }
    }
  };
  if (!out.empty()) out += '&';
  append(name);
  out += '=';
  append(value);
}

std::optional<std::string> Params::Take(std::string_view name) {
  for (Entry& e : entries_) {
    if (e.name == name) {
      e.taken = true;
      return e.value;
    }
  }
  return std::nullopt;
}

bool Params::Has(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return true;
  }
  return false;
}

Status Params::CheckAllTaken() const {
  for (const Entry& e : entries_) {
    if (!e.taken) return Error("unknown parameter " + shown(e.name));
  }
  return Ok();
}

Error ParamError(std::string_view name, std::string_view why) {
  return Error("parameter " + log::Quote(name) + ": " + std::string(why));
}

Result<int64_t> TakeTime(Params& p, std::string_view name, int64_t fallback) {
  const auto v = p.Take(name);
  if (!v) return fallback;
  auto t = ParseTime(*v);
  if (!t) return ParamError(name, t.error().Text() + ", got " + shown(*v));
  return *t;
}

Result<int64_t> TakeInt(Params& p, std::string_view name, int64_t min, int64_t max,
                        int64_t fallback) {
  const auto v = p.Take(name);
  if (!v) return fallback;
  int64_t n = 0;
  // Parsing stops at the first character that does not fit, so `end` catches "10x", while `ec`
  // catches an empty or overflowing text. A leading "+" or space is refused too. The fallback is
  // returned without a range check.
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n < min || n > max) {
    return ParamError(name, "want a whole number from " + std::to_string(min) + " to " +
                                std::to_string(max) + ", got " + shown(*v));
  }
  return n;
}

Result<std::optional<bool>> TakeBool(Params& p, std::string_view name) {
  const auto v = p.Take(name);
  if (!v) return std::optional<bool>();
  if (*v == "true") return std::optional<bool>(true);
  if (*v == "false") return std::optional<bool>(false);
  return ParamError(name, "want true or false, got " + shown(*v));
}

Result<std::size_t> TakeChoice(Params& p, std::string_view name,
                               const std::vector<std::string_view>& choices, std::size_t fallback) {
  const auto v = p.Take(name);
  if (!v) return fallback;
  std::string list;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (*v == choices[i]) return i;
    // Collects the wording for the error in case nothing matches: "present, deleted or all" for
    // three choices.
    list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + std::string(choices[i]);
  }
  return ParamError(name, "want " + list + ", got " + shown(*v));
}

std::string Filters::Key() const {
  // Length-prefixed fields: no value can make two filter sets print alike.
  std::string key;
  // An absent field adds "-;" and the value "prod" adds "4:prod;". The fields need no names
  // because their order is fixed.
  auto add = [&key](const std::optional<std::string>& v) {
    key += v ? std::to_string(v->size()) + ":" + *v : "-";
    key += ';';
  };
  add(vcenter);
  add(datacenter);
  add(cluster);
  add(resource_pool);
  add(folder);
  add(q);
  key += powered_on ? (*powered_on ? "1" : "0") : "-";
  key += is_template ? (*is_template ? "1" : "0") : "-";
  key += std::to_string(static_cast<int>(state));
  return key;
}

Result<Filters> TakeFilters(Params& p) {
  Filters f;
  for (auto [name, field] : {std::pair{"vcenter", &f.vcenter},
                             {"datacenter", &f.datacenter},
                             {"cluster", &f.cluster},
                             {"resource_pool", &f.resource_pool},
                             {"folder", &f.folder},
                             {"q", &f.q}}) {
    if (Status st = takeText(p, name, *field); !st) return st.error();
  }
  // "/dc/vm/prod//" becomes "/dc/vm/prod". The loop keeps the last character, so "///" ends as "/"
  // and is refused below instead of turning into an empty filter.
  if (f.folder) {
    while (f.folder->size() > 1 && f.folder->back() == '/') f.folder->pop_back();
    if (*f.folder == "/") return ParamError("folder", "want a folder path or name, got \"/\"");
  }
  // Index 2 lies past both choices and stands for an absent parameter, which leaves powered_on
  // empty.
  auto power = TakeChoice(p, "power", {"on", "off"}, 2);
  if (!power) return power.error();
  if (*power < 2) f.powered_on = *power == 0;
  auto tmpl = TakeBool(p, "template");
  if (!tmpl) return tmpl.error();
  f.is_template = *tmpl;
  // The index is cast to State below, so the choices must stay in the order of its enumerators.
  auto state = TakeChoice(p, "state", {"present", "deleted", "all"}, 0);
  if (!state) return state.error();
  f.state = static_cast<State>(*state);
  return f;
}

}  // namespace pelorn::inventory
