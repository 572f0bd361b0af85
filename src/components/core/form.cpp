/*
 * Builds small HTML fragments by appending straight to the caller's string, so calls made in
 * sequence come out in document order. Labelled controls share one opening helper and write their
 * own closing tag. The `attributes` arguments bypass escaping, so they must be ready markup and
 * never request text.
 */
#include "components/core/form.h"

#include "components/component.h"

namespace pelorn::core {

using components::EscapeHtml;

void AppendLink(std::string& out, std::string_view href, std::string_view text,
                std::string_view attributes) {
  out += "<a href=\"";
  EscapeHtml(href, out);
  out += '"';
  out += attributes;
  out += '>';
  EscapeHtml(text, out);
  out += "</a>";
}

void AppendCell(std::string& out, std::string_view text, std::string_view attributes) {
  out += "<td";
  // Nothing separates the tag name from `attributes`, so a non-empty value must bring its own
  // leading space, as kNumericCell does.
  out += attributes;
  out += '>';
  EscapeHtml(text, out);
  out += "</td>";
}

void AppendOption(std::string& out, std::string_view value, std::string_view label,
                  std::string_view current) {
  out += "<option value=\"";
  EscapeHtml(value, out);
  out += '"';
  // Exact byte comparison: with no match nothing is marked, and a browser then preselects the
  // first option of the drop-down.
  if (value == current) out += " selected";
  out += '>';
  EscapeHtml(label, out);
  out += "</option>";
}

namespace {

// Leaves <label> open so the control nests inside it; the caller must append "</label>".
void labelOpen(std::string& out, std::string_view label) {
  out += "<label><span>";
  EscapeHtml(label, out);
  out += "</span>";
}

}  // namespace

void AppendSelect(std::string& out, std::string_view name, std::string_view label,
                  std::span<const Choice> choices, std::string_view current) {
  labelOpen(out, label);
  out += "<select name=\"";
  EscapeHtml(name, out);
  out += "\">";
  for (const Choice& c : choices) AppendOption(out, c.value, c.label, current);
  out += "</select></label>";
}

void AppendSelect(std::string& out, std::string_view name, std::string_view label,
                  std::initializer_list<Choice> choices, std::string_view current) {
  // The explicit span selects the other overload; passing `choices` itself would call this one
  // again without end.
  AppendSelect(out, name, label, std::span<const Choice>(choices.begin(), choices.size()), current);
}

void AppendInput(std::string& out, std::string_view type, std::string_view name,
                 std::string_view label, std::string_view value, std::string_view attributes) {
  labelOpen(out, label);
  out += "<input type=\"";
  EscapeHtml(type, out);
  out += "\" name=\"";
  EscapeHtml(name, out);
  out += "\" value=\"";
  EscapeHtml(value, out);
  out += '"';
  out += attributes;
  out += "></label>";
}

void AppendHidden(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out += "<input type=\"hidden\" name=\"";
  EscapeHtml(name, out);
  out += "\" value=\"";
  EscapeHtml(value, out);
  out += "\">";
}

}  // namespace pelorn::core
