/*
 * Picks the fields of a posted form by the prefix of their names, and turns channel ids and kinds
 * into words for the page. The prefixes tie this code to the forms: channel_checkbox writes "ch."
 * and hooks_section writes "ev.", and the ticked lists cut them off again. A form that is not an
 * object gives an empty list.
 */
#include "ui/settings/form_pickers.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_form_pickers {

// The rest of every field name under the prefix whose value is a non-empty
// text; nlohmann keeps an object's members in byte order of their keys.
std::vector<std::string> ticked_under(const nlohmann::json& form, std::string_view prefix) {
  std::vector<std::string> out;
  if (!form.is_object()) return out;
  for (const auto& [name, value] : form.items()) {
    if (!std::string_view(name).starts_with(prefix)) continue;
    // Browsers leave unticked boxes out of a form, so a field that is there with some text means
    // ticked.
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
    // Only the leading prefix goes: "ev.move.red" gives "move.red".
    out.push_back(name.substr(prefix.size()));
  }
  return out;
}

}  // namespace detail_form_pickers

std::vector<std::pair<std::string, std::string>> channel_field_pairs(const nlohmann::json& form) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!form.is_object()) return out;
  for (const auto& [name, value] : form.items()) {
    if (!std::string_view(name).starts_with("f.") || !value.is_string()) continue;
    const std::string_view trimmed = ui_trim_text(value.get_ref<const std::string&>());
    // A field of blanks alone counts as not filled in and yields no pair.
    if (trimmed.empty()) continue;
    out.emplace_back(name.substr(2), std::string(trimmed));
  }
  return out;
}

std::vector<std::string> ticked_event_kinds(const nlohmann::json& form) {
  return detail_form_pickers::ticked_under(form, "ev.");
}

std::vector<std::string> ticked_channels(const nlohmann::json& form) {
  return detail_form_pickers::ticked_under(form, "ch.");
}

std::vector<std::string> channel_names(const nlohmann::json& channels, const nlohmann::json& records) {
  std::vector<std::string> out;
  for (const auto& id : items(channels)) {
    if (!id.is_string()) continue;
    const std::string_view want = as_text(id);
    const nlohmann::json* found = nullptr;
    // The first record with the id wins.
    for (const auto& r : items(records))
      if (const nlohmann::json* rid = member(r, "id"); rid && rid->is_string() && as_text(*rid) == want) {
        found = &r;
        break;
      }
    out.push_back(html_escape(found ? text_of(*found, "name") : want));
  }
  return out;
}

// The result is ready for HTML: unfamiliar kinds are escaped here and the fixed phrases need none,
// so callers must not escape it again.
std::vector<std::string> channel_kind_text(const nlohmann::json& kinds) {
  std::vector<std::string> out;
  for (const auto& k : items(kinds)) {
    if (!k.is_string()) continue;
    const std::string_view kind = as_text(k);
    if (kind == "plugin") out.emplace_back("notify plugins the operator installed on the host");
    else if (kind == "webhook") out.emplace_back("Webhooks (each event sent as JSON in a POST to your URL)");
    else out.push_back(html_escape(kind) + " (set up by the operator)");
  }
  return out;
}

}  // namespace halvorix::ui
