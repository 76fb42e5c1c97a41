/*
 * Builds the pieces of HTML forms as text. Plain arguments go through push_escaped, while those
 * named with _html are added as they are, so the caller must already have escaped what is in them.
 * The fields put their input inside the label, which ties the two together without an id. The
 * results are meant to be joined and passed to filter_bar or disclosure as ready HTML.
 */
#include "ui/widgets/forms.hpp"

#include "ui/widgets/page_buffer.hpp"

namespace halvorix::ui {

// On a get form the browser replaces the query of the action with the form's own fields.
// Parameters that must survive a filter change therefore belong in hidden, not in action.
std::string filter_bar(std::string_view action, std::string_view label, const std::vector<HiddenField>& hidden,
                       std::string_view fields_html, std::string_view button_label) {
  std::string out = "<form class=\"f-bar\" method=\"get\" action=\"";
  push_escaped(out, action);
  out += "\" aria-label=\"";
  push_escaped(out, label);
  out += "\">";
  for (const auto& field : hidden) {
    out += "<input type=\"hidden\" name=\"";
    push_escaped(out, field.name);
    out += "\" value=\"";
    push_escaped(out, field.value);
    out += "\">";
  }
  out += fields_html;
  out += form_button(button_label, false);
  out += "</form>";
  return out;
}

// A search field changes twice: its input type and the f-grow class.
std::string text_field(std::string_view name, std::string_view label, std::string_view value,
                       std::string_view placeholder, bool search, bool inline_field) {
  std::string out = "<label class=\"f-field";
  if (inline_field) out += " f-inline";
  if (search) out += " f-grow";
  out += "\"><span class=\"f-label\">";
  push_escaped(out, label);
  out += "</span><input class=\"f-control\" type=\"";
  out += search ? "search" : "text";
  out += "\" name=\"";
  push_escaped(out, name);
  out += "\" value=\"";
  push_escaped(out, value);
  out += "\" placeholder=\"";
  push_escaped(out, placeholder);
  out += "\"></label>";
  return out;
}

std::string select_field(std::string_view name, std::string_view label, const std::vector<SelectOption>& options,
                         std::string_view current, bool inline_field) {
  std::string out = "<label class=\"f-field";
  if (inline_field) out += " f-inline";
  out += "\"><span class=\"f-label\">";
  push_escaped(out, label);
  out += "</span><select class=\"f-control f-select\" name=\"";
  push_escaped(out, name);
  out += "\">";
  for (const auto& option : options) {
    out += "<option value=\"";
    push_escaped(out, option.value);
    out += '"';
    // Compares the raw values, before escaping. If no option matches, none is marked and the
    // browser shows the first.
    if (option.value == current) out += " selected";
    out += '>';
    push_escaped(out, option.label);
    out += "</option>";
  }
  out += "</select></label>";
  return out;
}

// A ticked box sends its name with the value 1; an unticked one sends nothing, so the receiver
// must read a missing name as off.
std::string checkbox_field(std::string_view name, std::string_view label, bool checked) {
  std::string out = "<label class=\"f-check\"><input type=\"checkbox\" name=\"";
  push_escaped(out, name);
  out += "\" value=\"1\"";
  if (checked) out += " checked";
  out += "><span>";
  push_escaped(out, label);
  out += "</span></label>";
  return out;
}

// Without a type attribute, a button inside a form submits it.
std::string form_button(std::string_view label, bool ink) {
  std::string out = ink ? "<button class=\"btn f-button btn-ink\">" : "<button class=\"btn f-button\">";
  push_escaped(out, label);
  out += "</button>";
  return out;
}

// The pressed state appears both as a class and as aria-pressed, which must agree. The icon is
// hidden from screen readers, so the title supplies the spoken name.
std::string toggle_button(std::string_view name, std::string_view value, std::string_view icon,
                          std::string_view title, std::string_view classes, bool pressed,
                          std::optional<uint64_t> count) {
  std::string out = "<button class=\"f-toggle ";
  push_escaped(out, classes);
  if (pressed) out += " f-on";
  out += "\" type=\"submit\" name=\"";
  push_escaped(out, name);
  out += "\" value=\"";
  push_escaped(out, value);
  out += "\" aria-label=\"";
  push_escaped(out, title);
  out += "\" title=\"";
  push_escaped(out, title);
  out += "\" aria-pressed=\"";
  out += pressed ? "true" : "false";
  out += "\"><span class=\"f-icon\" aria-hidden=\"true\">";
  push_escaped(out, icon);
  out += "</span>";
  out += count_badge(count);
  out += "</button>";
  return out;
}

// No count gives no badge, but a count of 0 still draws one.
std::string count_badge(std::optional<uint64_t> count) {
  if (!count) return {};
  std::string out = "<span class=\"f-count\">";
  push_decimal(out, *count);
  out += "</span>";
  return out;
}

// Starts closed, since no open attribute is written.
std::string disclosure(std::string_view classes, std::string_view summary_html, std::string_view body_html) {
  std::string out = "<details class=\"f-disclosure ";
  push_escaped(out, classes);
  out += "\"><summary>";
  out += summary_html;
  out += "</summary>";
  out += body_html;
  out += "</details>";
  return out;
}

}  // namespace halvorix::ui
