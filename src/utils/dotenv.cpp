/*
 * Turns .env text into a map of assignments and copies the ones the environment lacks into it.
 * LoadDotenv reads the file, ParseDotenv drops the carriage return of each CRLF pair, and Parser
 * walks the rest with one forward cursor: find a statement, read key and separator, read value,
 * store. References are looked up in the map built so far, not in the environment. The environment
 * is touched only once the whole text has parsed.
 */
#include "utils/dotenv.h"

#include <cerrno>
#include <cstdlib>

#include "base/posix_io.h"
#include "log/format.h"
#include "utils/sys_error.h"

namespace pelorn::utils {
namespace {

// A blank within a line; a line feed is not one.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool isSpaceOrNewline(char c) { return isBlank(c) || c == '\n'; }
bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}
// Narrower than isKeyChar: without lower-case letters and dots, "$HOSTname" looks up HOST and
// leaves "name" as text.
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// $NAME, ${NAME} (and the stray "$(" of the same pattern) become the value NAME got earlier in
// the file; "\$NAME" stays literal without its backslash; a "$" without a name stays as it is.
std::string expandVariables(std::string_view v, const std::map<std::string, std::string>& vars) {
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    const bool escaped = v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$';
    if (!escaped && v[i] != '$') {
      out += v[i++];
      continue;
    }
    const std::size_t start = i;
    std::size_t j = escaped ? i + 2 : i + 1;
    if (j < v.size() && v[j] == '(') ++j;
    if (j < v.size() && v[j] == '{') ++j;
    const std::size_t name_start = j;
    while (j < v.size() && isNameChar(v[j])) ++j;
    const std::string_view name = v.substr(name_start, j - name_start);
    if (j < v.size() && v[j] == '}') ++j;
    const std::string_view match = v.substr(start, j - start);
    if (escaped) {
      out += match.substr(1);
    } else if (!name.empty()) {
      // A name with no earlier assignment adds nothing, so "a${NONE}b" becomes "ab".
      if (auto it = vars.find(std::string(name)); it != vars.end()) out += it->second;
    } else {
      out += match;
    }
    // Continues behind the reference in the input; the inserted value is not scanned again, so a
    // "$" inside it stays literal.
    i = j;
  }
  return out;
}

// Inside double quotes: \n and \r are line feed and carriage return, "\$" is kept for the
// expansion to see, any other backslash is dropped before the character it precedes.
std::string expandEscapes(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char next = v[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out += next;
    }
  }
  return out;
}

class Parser {
 public:
  // Only a view is kept, so the text must outlive the parser. Run moves the map out, which makes a
  // parser good for one run.
  explicit Parser(std::string_view src) : src_(src) {}

  Result<std::map<std::string, std::string>> Run() {
    while (skipToStatement()) {
      auto key = readKey();
      if (!key) return key.error();
      auto value = readValue();
      if (!value) return value.error();
      // The value was expanded before this store, so a key may refer to its own former value: P=a
      // followed by P=${P}:b ends as "a:b".
      vars_[std::move(*key)] = std::move(*value);
    }
    return std::move(vars_);
  }

 private:
  // Skips white space, blank lines and comment lines; false at the end of the text.
  bool skipToStatement() {
    for (;;) {
      while (pos_ < src_.size() && isSpaceOrNewline(src_[pos_])) ++pos_;
      if (pos_ == src_.size()) return false;
      if (src_[pos_] != '#') return true;
      const std::size_t eol = src_.find('\n', pos_);
      if (eol == std::string_view::npos) return false;
      pos_ = eol;
    }
  }

  void skipBlanks() {
    while (pos_ < src_.size() && isBlank(src_[pos_])) ++pos_;
  }

  Result<std::string> readKey() {
    constexpr std::string_view kExport = "export";
    // The word counts as a prefix only with a blank behind it, so "export=1" and "exported=1" are
    // ordinary keys.
    if (src_.substr(pos_, kExport.size()) == kExport && pos_ + kExport.size() < src_.size() &&
        isBlank(src_[pos_ + kExport.size()])) {
      pos_ += kExport.size();
      skipBlanks();
    }
    const std::size_t start = pos_;
    while (pos_ < src_.size() && isKeyChar(src_[pos_])) ++pos_;
    const std::string_view key = src_.substr(start, pos_ - start);
    skipBlanks();
    // The statement's first line, for error messages. Without a line feed the count is npos minus
    // start, which substr cuts to what is left.
    const std::string_view near = src_.substr(start, src_.find('\n', start) - start);
    if (pos_ == src_.size()) {
      return Error("unexpected end of file after variable name near " + log::Quote(near));
    }
    const char sep = src_[pos_];
    if (sep != '=' && sep != ':') {
      return Error("unexpected character " + log::Quote(std::string_view(&src_[pos_], 1)) +
                   " in variable name near " + log::Quote(near));
    }
    if (key.empty()) return Error("missing variable name near " + log::Quote(near));
    ++pos_;
    // Stops at a line feed, so "KEY=" on its own line gets an empty value and not the text of the
    // next line.
    skipBlanks();
    return std::string(key);
  }

  Result<std::string> readValue() {
    if (pos_ == src_.size()) return std::string();
    const char quote = src_[pos_];
    if (quote != '"' && quote != '\'') return unquoted();
    for (std::size_t i = pos_ + 1; i < src_.size(); ++i) {
      // A quote behind a backslash does not close the value. This holds for single quotes too,
      // where the backslash then stays in the content.
      if (src_[i] != quote || src_[i - 1] == '\\') continue;
      const std::string_view content = src_.substr(pos_ + 1, i - pos_ - 1);
      // The cursor stops right behind the closing quote; a "# note" later on the line is skipped
      // as a comment by the next skipToStatement.
      pos_ = i + 1;
      if (quote == '\'') return std::string(content);
      // Escapes go first and leave "\$" intact. The text \$A thus reaches expandVariables
      // unchanged and comes out as the literal $A; the other order would turn line feeds and
      // dollars inside inserted values into fresh escapes.
      return expandVariables(expandEscapes(content), vars_);
    }
    const std::string_view rest = src_.substr(pos_, src_.find('\n', pos_) - pos_);
    return Error("unterminated quoted value " + std::string(rest));
  }

  // Takes the rest of the line, cuts the comment, trims, then expands, so blanks inside a
  // referenced value survive. "a # b # c" gives "a # b", and "a#b" stays whole because no blank
  // precedes the "#". Index 0 is not tested, as it has no character before it.
  std::string unquoted() {
    std::size_t eol = src_.find_first_of("\n\r", pos_);
    if (eol == std::string_view::npos) eol = src_.size();
    std::string_view line = src_.substr(pos_, eol - pos_);
    pos_ = eol;
    // The last " #" on the line starts a comment.
    for (std::size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && isBlank(line[i - 1])) {
        line = line.substr(0, i);
        break;
      }
    }
    return expandVariables(trimBlanks(line), vars_);
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::map<std::string, std::string> vars_;
};

}  // namespace

Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Done ahead of parsing so that quoted values spanning lines hold plain line feeds; a carriage
    // return elsewhere is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  return Parser(normalized).Run();
}

Status LoadDotenv(const std::string& path) {
  if (path.empty()) return Error("open : no such file or directory");
  auto data = ReadFile(path);
  if (!data) return Error(PathErrorText(data.error().op, path, data.error().err));
  auto vars = ParseDotenv(*data);
  if (!vars) return vars.error();
  for (const auto& [key, value] : *vars) {
    if (std::getenv(key.c_str()) != nullptr) continue;
    // A failure ends the loop, but variables set by earlier passes stay set.
    if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
      return Error("setenv " + key + ": " + ErrnoText(errno));
    }
  }
  return Ok();
}

}  // namespace pelorn::utils
