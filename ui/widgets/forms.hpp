#pragma once
// The kit of the small forms that narrow or act on a list: the filter bar (a
// GET form of one row of controls), its labelled fields, icon toggles with
// counts, plain buttons and the disclosure that folds content away.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::ui {

struct HiddenField {
  std::string name;
  std::string value;
};

struct SelectOption {
  std::string value;
  std::string label;
};

// `fields_html` is written as it is.
std::string filter_bar(std::string_view action, std::string_view label, const std::vector<HiddenField>& hidden,
                       std::string_view fields_html, std::string_view button_label);
std::string text_field(std::string_view name, std::string_view label, std::string_view value,
                       std::string_view placeholder, bool search, bool inline_field);
std::string select_field(std::string_view name, std::string_view label, const std::vector<SelectOption>& options,
                         std::string_view current, bool inline_field);
std::string checkbox_field(std::string_view name, std::string_view label, bool checked);
std::string form_button(std::string_view label, bool ink);
std::string toggle_button(std::string_view name, std::string_view value, std::string_view icon,
                          std::string_view title, std::string_view classes, bool pressed,
                          std::optional<uint64_t> count);
std::string count_badge(std::optional<uint64_t> count);
// `summary_html` and `body_html` are written as they are.
std::string disclosure(std::string_view classes, std::string_view summary_html, std::string_view body_html);

}  // namespace halvorix::ui
