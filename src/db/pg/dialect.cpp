#include "db/pg/dialect.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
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
      translate(t);
    }
    return std::move(out_);
  }

 private:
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

  void translate(const Token& t) {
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
    if (is(&t, "NOT") && is(next, "INDEXED")) {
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
};

}  // namespace

std::string TranslateSqlite(std::string_view sql) { return Translator(sql).Run(); }

}  // namespace pelorn::db::pg
