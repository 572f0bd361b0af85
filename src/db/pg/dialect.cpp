#include "db/pg/dialect.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

namespace pelorn::db::pg {
namespace {

enum class Kind { kBlank, kString, kQuoted, kWord, kParam, kNumber, kPunct };

struct Token {
  Kind kind;
  std::string_view text;
};

bool isWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// The end of a literal or quoted identifier opened at `from` by `quote`, its doubled quote
// standing for itself; the text's end when it is not closed.
std::size_t closing(std::string_view s, std::size_t from, char quote) {
  for (std::size_t i = from + 1; i < s.size(); ++i) {
    if (s[i] != quote) continue;
    if (i + 1 < s.size() && s[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return s.size();
}

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto push = [&](Kind k, std::size_t end) {
    end = std::min(end, s.size());
    out.push_back({k, s.substr(i, end - i)});
    i = end;
  };
  while (i < s.size()) {
    const char c = s[i];
    const char n = i + 1 < s.size() ? s[i + 1] : '\0';
    if (std::isspace(static_cast<unsigned char>(c))) {
      std::size_t e = i;
      while (e < s.size() && std::isspace(static_cast<unsigned char>(s[e]))) ++e;
      push(Kind::kBlank, e);
    } else if (c == '-' && n == '-') {
      push(Kind::kBlank, s.find('\n', i));
    } else if (c == '/' && n == '*') {
      const std::size_t e = s.find("*/", i + 2);
      push(Kind::kBlank, e == std::string_view::npos ? s.size() : e + 2);
    } else if (c == '\'') {
      push(Kind::kString, closing(s, i, '\''));
    } else if (c == '"') {
      push(Kind::kQuoted, closing(s, i, '"'));
    } else if (c == '?') {
      std::size_t e = i + 1;
      while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
      push(Kind::kParam, e);
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && std::isdigit(static_cast<unsigned char>(n)))) {
      std::size_t e = i;
      while (e < s.size() &&
             (isWordChar(s[e]) || s[e] == '.' ||
              ((s[e] == '+' || s[e] == '-') && (s[e - 1] == 'e' || s[e - 1] == 'E')))) {
        ++e;
      }
      push(Kind::kNumber, e);
    } else if (isWordChar(c)) {
      std::size_t e = i;
      while (e < s.size() && isWordChar(s[e])) ++e;
      push(Kind::kWord, e);
    } else {
      static constexpr std::string_view kPairs[] = {"||", "<=", ">=", "<>", "!=", "==", "::"};
      const std::string_view two = s.substr(i, 2);
      const bool pair = std::find(std::begin(kPairs), std::end(kPairs), two) != std::end(kPairs);
      push(Kind::kPunct, i + (pair ? 2 : 1));
    }
  }
  return out;
}

bool is(const Token* t, std::string_view word) {
  return t != nullptr && t->kind == Kind::kWord && boost::algorithm::iequals(t->text, word);
}

bool isAny(const Token* t, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return is(t, w); });
}

bool isPunct(const Token* t, std::string_view p) {
  return t != nullptr && t->kind == Kind::kPunct && t->text == p;
}

// Words that may follow a subquery without being its alias.
constexpr std::string_view kClauseWords[] = {
    "LIMIT", "OFFSET", "UNION", "EXCEPT", "INTERSECT", "RETURNING", "WINDOW",
    "FOR",   "WHERE",  "GROUP", "ORDER",  "HAVING",    "JOIN",      "LEFT",
    "RIGHT", "INNER",  "CROSS", "FULL",   "NATURAL",   "ON",        "USING"};

constexpr std::string_view kSelectQuantifiers[] = {"DISTINCT", "ALL"};
constexpr std::string_view kSubqueryAfter[] = {"FROM", "JOIN"};
constexpr std::string_view kSubqueryStart[] = {"SELECT", "WITH", "VALUES"};

bool mixedCase(std::string_view w) {
  const bool upper = std::any_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool lower = std::any_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return upper && lower;
}

class Translator {
 public:
  explicit Translator(std::string_view sql) : tokens_(tokenize(sql)) { out_.reserve(sql.size()); }

  std::string Run() {
    for (i_ = 0; i_ < tokens_.size(); ++i_) {
      const Token& t = tokens_[i_];
      if (t.kind == Kind::kBlank) {
        out_ += t.text;
        continue;
      }
      endBareAggregate(i_);
      for (auto [it, end] = wrap_open_.equal_range(i_); it != end; ++it) out_ += '(';
      translate(t);
      for (auto [it, end] = wrap_close_.equal_range(i_); it != end; ++it) out_ += ")::int";
    }
    endBareAggregate(tokens_.size());
    return std::move(out_);
  }

 private:
  // SQLite's bare column: `SELECT v, max(x) FROM ...` without GROUP BY gives v of the row
  // holding the largest x. The aggregate's name is dropped, so that x stays a column of that
  // row, and the select ends in ORDER BY x DESC NULLS LAST LIMIT 1.
  struct BareAggregate {
    std::size_t name = 0, close = 0, end = 0;  // token indexes
    bool max = true;
    std::size_t expr_from = 0;  // where the argument's output starts
    std::string expr;
  };
  struct Level {
    std::string suffix;  // written after the closing parenthesis
    bool needs_alias = false;
  };

  // The next token after `i` that is not blank, or nullptr.
  const Token* after(std::size_t i) const {
    for (std::size_t j = i + 1; j < tokens_.size(); ++j) {
      if (tokens_[j].kind != Kind::kBlank) return &tokens_[j];
    }
    return nullptr;
  }
  // Moves past the next token that is not blank, dropping the blanks before it.
  void skip() {
    for (++i_; i_ < tokens_.size() && tokens_[i_].kind == Kind::kBlank;) ++i_;
  }
  const Token* before() const {
    for (std::size_t j = i_; j-- > 0;) {
      if (tokens_[j].kind != Kind::kBlank) return &tokens_[j];
    }
    return nullptr;
  }

  static bool isAggregate(const Token* t) {
    static constexpr std::string_view kAggregates[] = {"count",        "sum", "total", "avg",
                                                       "group_concat", "max", "min"};
    return isAny(t, kAggregates);
  }

  std::size_t index(const Token* t) const { return static_cast<std::size_t>(t - tokens_.data()); }

  // The index of the parenthesis closing the one at `open`; the text's end when none does.
  std::size_t matching(std::size_t open) const {
    int depth = 0;
    for (std::size_t j = open; j < tokens_.size(); ++j) {
      if (isPunct(&tokens_[j], "(")) ++depth;
      if (isPunct(&tokens_[j], ")") && --depth == 0) return j;
    }
    return tokens_.size();
  }

  // The bare-column form of the select whose SELECT is token `s`: one select-list item that is
  // max() or min() of one argument, another item at least and no other aggregate in the list, no
  // GROUP BY, ORDER BY, LIMIT or HAVING after its FROM.
  std::optional<BareAggregate> bareAggregate(std::size_t s) const {
    std::optional<BareAggregate> found;
    int depth = 0;
    bool item_start = true;
    bool others = false;  // a select-list item besides the aggregate
    std::size_t j = s + 1;
    for (; j < tokens_.size(); ++j) {
      const Token* t = &tokens_[j];
      if (t->kind == Kind::kBlank) continue;
      if (depth == 0 && is(t, "FROM")) break;
      if (depth == 0 && item_start && (is(t, "max") || is(t, "min")) && isPunct(after(j), "(") &&
          !severalArguments(after(j))) {
        const std::size_t close = matching(index(after(j)));
        const Token* next = after(close);
        if (found || close == tokens_.size() || !(isPunct(next, ",") || is(next, "FROM"))) {
          return std::nullopt;
        }
        found.emplace();
        found->name = j;
        found->close = close;
        found->max = is(t, "max");
        j = close;
        item_start = false;
        continue;
      }
      if (depth == 0 && isAggregate(t) && isPunct(after(j), "(")) return std::nullopt;
      others = others || item_start;
      item_start = depth == 0 && isPunct(t, ",");
      if (isPunct(t, "(")) ++depth;
      if (isPunct(t, ")") && --depth < 0) return std::nullopt;
    }
    if (!found || !others || j == tokens_.size()) return std::nullopt;
    static constexpr std::string_view kOrdered[] = {"GROUP", "ORDER", "LIMIT", "HAVING", "WINDOW"};
    static constexpr std::string_view kCompound[] = {"UNION", "EXCEPT", "INTERSECT"};
    for (++j; j < tokens_.size(); ++j) {
      const Token* t = &tokens_[j];
      if (t->kind == Kind::kBlank) continue;
      if (depth == 0 && isAny(t, kOrdered)) return std::nullopt;
      if (depth == 0 && (isAny(t, kCompound) || isPunct(t, ";"))) break;
      if (isPunct(t, "(")) ++depth;
      if (isPunct(t, ")") && --depth < 0) break;
    }
    found->end = j;
    return found;
  }

  // Marks the tokens from `from` up to the first at its depth that `stops` (or the text's end, or
  // a closing parenthesis of the depth around) to be cast to an integer when, at their own depth,
  // they compare: SQLite's comparisons are the integers 1 and 0, PostgreSQL's booleans, which it
  // neither sums nor reads as a number. A trailing `AS alias` stays outside. Gives the stopping
  // token's index.
  template <class Stops>
  std::size_t castComparison(std::size_t from, Stops stops) {
    static constexpr std::string_view kComparing[] = {"=", "==", "<>", "!=", "<", ">", "<=", ">="};
    static constexpr std::string_view kComparingWords[] = {"IS",      "IN",  "LIKE",
                                                           "BETWEEN", "AND", "OR"};
    int depth = 0;
    bool compares = false;
    std::size_t first = tokens_.size(), last = tokens_.size();
    std::size_t j = from;
    for (; j < tokens_.size(); ++j) {
      const Token* t = &tokens_[j];
      if (t->kind == Kind::kBlank) continue;
      if (depth == 0 && (stops(t) || isPunct(t, ")") || is(t, "AS"))) break;
      if (first == tokens_.size()) first = j;
      last = j;
      if (isPunct(t, "(") || is(t, "CASE")) ++depth;
      if (isPunct(t, ")") || is(t, "END")) --depth;
      if (depth == 0 && t->kind == Kind::kPunct &&
          std::find(std::begin(kComparing), std::end(kComparing), t->text) !=
              std::end(kComparing)) {
        compares = true;
      }
      if (depth == 0 && isAny(t, kComparingWords)) compares = true;
    }
    if (compares) {
      wrap_open_.insert(first);
      wrap_close_.insert(last);
    }
    // Past the alias, to the item's end.
    while (j < tokens_.size() && !(tokens_[j].kind != Kind::kBlank &&
                                   (stops(&tokens_[j]) || isPunct(&tokens_[j], ")")))) {
      if (isPunct(&tokens_[j], "(")) j = matching(j);
      ++j;
    }
    return j;
  }

  // Each item of the select list after the SELECT at token `s`.
  void castSelectedComparisons(std::size_t s) {
    const auto stops = [](const Token* t) {
      return isPunct(t, ",") || isPunct(t, ";") || is(t, "FROM") || isAny(t, kClauseWords);
    };
    for (std::size_t j = s + 1; j < tokens_.size();) {
      const Token* t = &tokens_[j];
      if (t->kind == Kind::kBlank || (j == s + 1 && isAny(t, kSelectQuantifiers))) {
        ++j;
        continue;
      }
      j = castComparison(j, stops);
      if (j == tokens_.size() || !isPunct(&tokens_[j], ",")) return;
      ++j;
    }
  }

  // Ends the bare-column select that ends before token `i`.
  void endBareAggregate(std::size_t i) {
    if (bare_.empty() || bare_.back().end != i) return;
    const BareAggregate& b = bare_.back();
    out_ += " ORDER BY " + b.expr + (b.max ? " DESC" : " ASC") + " NULLS LAST LIMIT 1";
    bare_.pop_back();
  }

  // Whether the call whose opening parenthesis is `open` has more than one argument.
  bool severalArguments(const Token* open) const {
    int depth = 0;
    for (std::size_t j = static_cast<std::size_t>(open - tokens_.data()); j < tokens_.size(); ++j) {
      const Token& t = tokens_[j];
      if (isPunct(&t, "(")) ++depth;
      if (isPunct(&t, ")") && --depth == 0) return false;
      if (depth == 1 && isPunct(&t, ",")) return true;
    }
    return false;
  }

  void translate(const Token& t) {
    for (BareAggregate& b : bare_) {
      if (b.name == i_) {
        // The argument stands for itself; its parenthesis follows.
        return;
      }
      if (b.name + 1 <= i_ && b.expr_from == 0 && isPunct(&t, "(")) {
        punct(t);
        b.expr_from = out_.size();
        return;
      }
      if (b.close == i_) b.expr = out_.substr(b.expr_from);
    }
    switch (t.kind) {
      case Kind::kParam:
        param(t.text);
        return;
      case Kind::kPunct:
        punct(t);
        return;
      case Kind::kWord:
        word(t);
        return;
      default:
        out_ += t.text;
        return;
    }
  }

  void param(std::string_view text) {
    std::size_t n = max_param_ + 1;
    if (text.size() > 1) std::from_chars(text.data() + 1, text.data() + text.size(), n);
    max_param_ = std::max(max_param_, n);
    out_ += '$';
    out_ += std::to_string(n);
  }

  void punct(const Token& t) {
    if (t.text == "(") {
      Level level;
      level.suffix = std::exchange(pending_suffix_, {});
      level.needs_alias = isAny(before(), kSubqueryAfter) && isAny(after(i_), kSubqueryStart);
      levels_.push_back(std::move(level));
      out_ += '(';
    } else if (t.text == ")" && !levels_.empty()) {
      Level level = std::move(levels_.back());
      levels_.pop_back();
      out_ += ')';
      out_ += level.suffix;
      const Token* next = after(i_);
      const bool has_alias =
          next != nullptr && (next->kind == Kind::kQuoted ||
                              (next->kind == Kind::kWord && !isAny(next, kClauseWords)));
      if (level.needs_alias && !has_alias) out_ += " AS \"_s" + std::to_string(++aliases_) + "\"";
    } else if (t.text == "==") {
      out_ += '=';
    } else {
      out_ += t.text;
    }
  }

  void word(const Token& t) {
    const Token* next = after(i_);
    if (isAggregate(&t) && isPunct(next, "(") && !severalArguments(next)) {
      castComparison(index(next) + 1, [](const Token*) { return false; });
    }
    if (is(&t, "SELECT")) {
      if (auto b = bareAggregate(i_)) bare_.push_back(std::move(*b));
      castSelectedComparisons(i_);
      out_ += t.text;
    } else if (is(&t, "NOT") && is(next, "INDEXED")) {
      skip();
    } else if (is(&t, "INDEXED") && is(next, "BY")) {
      skip();
      skip();
    } else if (is(&t, "IS")) {
      static constexpr std::string_view kKept[] = {"NULL", "TRUE", "FALSE", "DISTINCT", "UNKNOWN"};
      if (is(next, "NOT")) {
        if (isAny(after(static_cast<std::size_t>(next - tokens_.data())), kKept)) {
          out_ += t.text;
        } else {
          out_ += "IS DISTINCT FROM";
          skip();
        }
      } else {
        out_ += isAny(next, kKept) ? "IS" : "IS NOT DISTINCT FROM";
      }
    } else if (is(&t, "LIMIT") && isPunct(next, "-")) {
      const Token* num = after(static_cast<std::size_t>(next - tokens_.data()));
      if (num != nullptr && num->kind == Kind::kNumber && num->text == "1") {
        out_ += "LIMIT ALL";
        skip();
        skip();
      } else {
        out_ += t.text;
      }
    } else if (isPunct(next, "(") && (is(&t, "max") || is(&t, "min")) && severalArguments(next)) {
      out_ += is(&t, "max") ? "GREATEST" : "LEAST";
    } else if (isPunct(next, "(") && is(&t, "instr")) {
      out_ += "strpos";
    } else if (isPunct(next, "(") && is(&t, "ifnull")) {
      out_ += "COALESCE";
    } else if (isPunct(next, "(") && is(&t, "total")) {
      out_ += "COALESCE(sum";
      pending_suffix_ = ", 0.0)";
    } else if (mixedCase(t.text)) {
      out_ += '"';
      out_ += t.text;
      out_ += '"';
    } else {
      out_ += t.text;
    }
  }

  std::vector<Token> tokens_;
  std::size_t i_ = 0;
  std::string out_;
  std::size_t max_param_ = 0;
  int aliases_ = 0;
  std::string pending_suffix_;
  std::vector<Level> levels_;
  std::vector<BareAggregate> bare_;  // innermost last
  // The tokens before which a cast comparison opens, and after which it closes.
  std::multiset<std::size_t> wrap_open_, wrap_close_;
};

}  // namespace

std::string TranslateSqlite(std::string_view sql) { return Translator(sql).Run(); }

}  // namespace pelorn::db::pg
