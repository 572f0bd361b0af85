// The query-string parameters of the read routes, decoded into typed requests. Every error
// text names the parameter and says what is wrong; the routes answer it as 400 (see answer.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pelorn::inventory {

// The query string of one request: every name at most once, names and values percent-decoded.
// A "+" stays a "+" (RFC 3986, not the HTML form encoding), so that a time offset such as
// "+01:00" can be written as it is; a space is "%20". A route takes the parameters it knows,
// then asks CheckAllTaken, so that a misspelt one is refused instead of quietly ignored.
class Params {
 public:
  // Fails on a malformed escape or a name given twice.
  static Result<Params> Parse(std::string_view raw_query);
  // Parse for what a browser's GET form sends to a page: a "+" is a space (the form writes a
  // plus as "%2B"), and a name with an empty value is left out, as an untouched field of the
  // form means no choice.
  static Result<Params> ParseForm(std::string_view raw_query);

  // The value of `name`, which counts as taken from then on; nullopt when absent.
  std::optional<std::string> Take(std::string_view name);
  // Whether `name` was given; does not take it.
  bool Has(std::string_view name) const;
  // `unknown parameter "x"` for the first parameter that no Take asked for.
  Status CheckAllTaken() const;

 private:
  static Result<Params> parse(std::string_view raw_query, bool form);

  struct Entry {
    std::string name;
    std::string value;
    bool taken = false;
  };
  std::vector<Entry> entries_;
};

// Appends "&name=value" ("name=value" to an empty `out`) in the form Parse reads back: every
// byte but the unreserved ones of RFC 3986 percent-encoded, a space as "%20". For the links a
// page makes to itself and to the API.
void AppendQuery(std::string& out, std::string_view name, std::string_view value);

// `parameter "name": why`, the shape of every parameter error.
Error ParamError(std::string_view name, std::string_view why);

// The value of `name` as a time (time_text.h's ParseTime), `fallback` when absent.
Result<int64_t> TakeTime(Params& p, std::string_view name, int64_t fallback);
// A decimal integer in min..max, `fallback` when absent.
Result<int64_t> TakeInt(Params& p, std::string_view name, int64_t min, int64_t max,
                        int64_t fallback);
// "true" or "false", nullopt when absent.
Result<std::optional<bool>> TakeBool(Params& p, std::string_view name);
// One of `choices`, given back as its index; `fallback` (an index) when absent.
Result<std::size_t> TakeChoice(Params& p, std::string_view name,
                               const std::vector<std::string_view>& choices, std::size_t fallback);

// Which rows as of the moment count.
enum class State {
  kPresent,  // created by then and not deleted by then (the default)
  kDeleted,  // created by then and deleted by then
  kAll,      // created by then
};

// The filters that the list, the summary and the exports share. Text filters match exactly
// (letter case counts), except:
//   folder: the folder and everything below it. A value starting with "/" is a whole path:
//     "/dc/vm/prod" matches "/dc/vm/prod" and "/dc/vm/prod/web", not "/dc/vm/production". A
//     value without one is one or more whole path segments anywhere in the path: "prod"
//     matches "/dc/vm/prod" and "/dc/vm/prod/x" and "/other/prod", not "/dc/vm/production";
//     "prod/web" matches "/dc/vm/prod/web/a". A trailing "/" is ignored.
//   q: part of the name in any letter case (ASCII letters fold; others match as they are);
//     "%" and "_" are plain characters.
//   datacenter, cluster, resource_pool, folder, q and power judge the VM's values as of the
//     moment (as_of.h: after the lifecycle changes, and for the pool also the updates, up to
//     it), not only the ones it was created with.
struct Filters {
  std::optional<std::string> vcenter;
  std::optional<std::string> datacenter;
  std::optional<std::string> cluster;
  std::optional<std::string> resource_pool;
  std::optional<std::string> folder;
  std::optional<std::string> q;
  std::optional<bool> powered_on;   // power=on|off; off is also suspended
  std::optional<bool> is_template;  // template=true|false; stored IsTemplate 1 or 0
  State state = State::kPresent;    // state=present|deleted|all

  // A text that differs whenever the filters select other rows: what a cursor pins.
  std::string Key() const;
};

// Takes vcenter, datacenter, cluster, resource_pool, folder, q, power, template and state. An
// empty text filter is refused: no row matches it usefully.
Result<Filters> TakeFilters(Params& p);

// Appends the filters that `f` sets with AppendQuery, in TakeFilters' order and names, so that
// TakeFilters reads the same Filters back: a page's links to itself, to another page and to
// the API's exports.
void AppendFilters(std::string& out, const Filters& f);

}  // namespace pelorn::inventory
