/*
 * Pages through a sorted list by remembering the last row's key and id instead of an offset, so
 * rows added or removed earlier in the order do not shift the next page. TakeSort picks the field,
 * AppendOrderBy sorts by key and then id, and AppendAfter admits only what follows the cursor in
 * that order. The two must be given the same direction and nullability, or pages would skip or
 * repeat rows. Between requests the cursor travels as base64url text that carries its own
 * checksum.
 */
#include "inventory/paging.h"

#include <charconv>
#include <type_traits>

namespace pelorn::inventory {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Bumped when the layout changes, so that an old cursor is refused rather than misread.
constexpr std::string_view kVersion = "c1";

// Writes no "=" padding: three bytes become four characters, and a remainder of one or two bytes
// becomes two or three.
std::string base64url(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Through unsigned char, since a negative char would be sign-extended and overwrite the bits
    // of its neighbours.
    const uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    const uint32_t v =
        static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> unbase64url(std::string_view in) {
  // One character left over holds only 6 bits, less than a byte, so the encoder never produces
  // such a length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // At most 12 bits are pending at a time; older ones are shifted out at the top of `acc` and
    // masked off here.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// from_chars stops quietly at the first character it cannot use, so the end is checked as well:
// "12x" fails, as do an empty text and a value out of range.
template <class T>
bool number(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

const Error kBadCursor = ParamError("cursor", "not a cursor that this service gave out");

}  // namespace

// "-Name" gives the index of Name in `columns` with descending set. The fallback is parsed the
// same way, so it may start with "-" too. The error quotes at most 64 bytes of the input.
Result<Sort> TakeSort(Params& p, std::span<const Column> columns, std::string_view fallback) {
  const std::string name = p.Take("sort").value_or(std::string(fallback));
  Sort s;
  std::string_view field = name;
  if (field.starts_with('-')) {
    s.descending = true;
    field.remove_prefix(1);
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == field) {
      s.field = i;
      return s;
    }
  }
  return ParamError("sort", "want a field name, \"-\" first for descending, got \"" +
                                std::string(name.substr(0, 64)) + "\"");
}

// 64-bit FNV-1a; the product is meant to wrap around. Changing it invalidates the cursors already
// handed out, because their checksum is computed with it.
uint64_t QueryHash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Moment 1700000000, query 42, last id 7 and an integer key of 300 give "c1|1700000000|42|7|i300",
// then "#" and the checksum.
std::string EncodeCursor(const Cursor& c) {
  // Fields apart by "|"; the value is last, so that its text may hold anything.
  std::string t(kVersion);
  t += '|' + std::to_string(c.as_of) + '|' + std::to_string(c.query) + '|' +
       std::to_string(c.last_id) + '|';
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The leading letter keeps the type, so that the key is later bound as it was read: a NULL
        // ("n") stays apart from an empty text ("t"), and an integer 5 from a real 5.
        if constexpr (std::is_same_v<T, std::monostate>) {
          t += 'n';
        } else if constexpr (std::is_same_v<T, int64_t>) {
          t += 'i' + std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[32];
          const auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest exact text
          t += 'r';
          t.append(buf, r.ptr);
        } else {
          t += 't' + v;
        }
      },
      c.last);
  // A check of the whole text, so that a cursor cut short or mistyped is refused rather than
  // read as another position.
  t += '#' + std::to_string(QueryHash(t));
  return base64url(t);
}

Result<Cursor> DecodeCursor(std::string_view text) {
  const auto raw = unbase64url(text);
  if (!raw) return kBadCursor;
  std::string_view s = *raw;
  // The last "#" is the right one: a text key may hold others, but the checksum after it is only
  // digits.
  const std::size_t check = s.rfind('#');
  uint64_t sum = 0;
  if (check == std::string_view::npos || !number(s.substr(check + 1), sum) ||
      sum != QueryHash(s.substr(0, check))) {
    return kBadCursor;
  }
  s = s.substr(0, check);
  std::string_view parts[4];
  // Cuts at the first four bars only; further ones belong to a text key and stay in `s`.
  for (auto& part : parts) {
    const std::size_t bar = s.find('|');
    if (bar == std::string_view::npos) return kBadCursor;
    part = s.substr(0, bar);
    s.remove_prefix(bar + 1);
  }
  Cursor c;
  // The test for an empty rest also protects the read of s[0] below.
  if (parts[0] != kVersion || !number(parts[1], c.as_of) || !number(parts[2], c.query) ||
      !number(parts[3], c.last_id) || s.empty()) {
    return kBadCursor;
  }
  const std::string_view value = s.substr(1);
  switch (s[0]) {
    case 'n':
      if (!value.empty()) return kBadCursor;
      break;
    case 'i': {
      int64_t v = 0;
      if (!number(value, v)) return kBadCursor;
      c.last = v;
      break;
    }
    case 'r': {
      double v = 0;
      if (!number(value, v)) return kBadCursor;
      c.last = v;
      break;
    }
    case 't':
      c.last = std::string(value);
      break;
    default:
      return kBadCursor;
  }
  return c;
}

void AppendOrderBy(Statement& st, const AppendExpr& key, std::string_view id, bool nullable,
                   bool descending) {
  const std::string_view dir = descending ? " DESC" : " ASC";
  st.Sql(" ORDER BY ");
  key(st);
  st.Sql(dir);
  // This is SQLite's own default placement, spelled out because AppendAfter depends on it.
  if (nullable) st.Sql(descending ? " NULLS LAST" : " NULLS FIRST");
  st.Sql(", ").Sql(id).Sql(dir);
}

// Expects a statement whose WHERE clause is already open. The key may be written twice, and each
// time it binds its own arguments, which keeps them in step with the "?" in the text.
void AppendAfter(Statement& st, const AppendExpr& key, std::string_view id, bool nullable,
                 bool descending, const Cursor& after) {
  auto bindLast = [&] {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (!std::is_same_v<T, std::monostate>) st.Bind(v);
        },
        after.last);
  };
  const bool last_null = std::holds_alternative<std::monostate>(after.last);
  st.Sql(" AND (");
  if (last_null) {
    // Still among the NULL values: ascending, the later ids of them and then every value;
    // descending (NULLs last), only the later ids of them.
    key(st);
    // The ascending form needs no IS NULL beside the id test, because its first half already
    // admits every row with a value.
    st.Sql(descending ? " IS NULL AND " : " IS NOT NULL OR ").Sql(id);
    st.Sql(descending ? " < " : " > ").Bind(after.last_id);
  } else {
    st.Sql("(");
    key(st);
    // Compares key first and id on a tie: descending after (300, 7), a row (300, 6) follows and
    // (300, 8) does not.
    st.Sql(", ").Sql(id).Sql(descending ? ") < (" : ") > (");
    bindLast();
    st.Sql(", ").Bind(after.last_id).Sql(")");
    // The comparison above drops NULL keys. Ascending they have already been passed, but
    // descending they are still to come.
    if (descending && nullable) {
      st.Sql(" OR ");
      key(st);
      st.Sql(" IS NULL");
    }
  }
  st.Sql(")");
}

}  // namespace pelorn::inventory
