// The pieces the pages' GET forms, links and table cells are made of, so that every page marks
// them up the same way: each writes onto `out`, every text, name and value escaped.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace pelorn::core {

// One option of a drop-down: the value the form sends, the text shown.
struct Choice {
  std::string_view value;
  std::string_view label;
};

// <a href="href"[attributes]>text</a>; `attributes` is markup, written as given (" rel=\"next\"").
void AppendLink(std::string& out, std::string_view href, std::string_view text,
                std::string_view attributes = {});

// <option value="value"[ selected]>label</option>, selected when `value` is `current`.
void AppendOption(std::string& out, std::string_view value, std::string_view label,
                  std::string_view current);

// <label><span>label</span><select name="name"> one option per choice </select></label>.
void AppendSelect(std::string& out, std::string_view name, std::string_view label,
                  std::span<const Choice> choices, std::string_view current);
void AppendSelect(std::string& out, std::string_view name, std::string_view label,
                  std::initializer_list<Choice> choices, std::string_view current);

// <label><span>label</span><input type="type" name="name" value="value"[attributes]></label>;
// `attributes` is markup, written as given.
void AppendInput(std::string& out, std::string_view type, std::string_view name,
                 std::string_view label, std::string_view value, std::string_view attributes = {});

// <input type="hidden" name="name" value="value">, nothing when `value` is empty.
void AppendHidden(std::string& out, std::string_view name, std::string_view value);

// The attributes of a table cell that holds a number: right-aligned in the pages' tables.
inline constexpr std::string_view kNumericCell = " class=\"pl-num\"";

// <td[attributes]>text</td>; `attributes` is markup, written as given (kNumericCell).
void AppendCell(std::string& out, std::string_view text, std::string_view attributes = {});

}  // namespace pelorn::core
