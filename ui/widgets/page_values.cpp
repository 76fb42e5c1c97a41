#include "ui/widgets/page_values.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

std::string estimate_dollars(const nlohmann::json& value) {
  if (!value.is_number()) return "—";
  return fmt::format("${:.3f}", value.get<double>());
}

std::string text_options(const std::vector<std::string>& texts) {
  std::string out;
  // The one escaped text fills both the value and the label, so a form posts back the text that
  // the reader saw.
  for (const auto& t : texts) out += fmt::format("<option value=\"{0}\">{0}</option>", html_escape(t));
  return out;
}

std::string text_options_with_all(const std::vector<std::string>& texts) {
  return "<option value=\"all\">all</option>" + text_options(texts);
}

std::string count_or_unknown(const nlohmann::json* object, std::string_view key) {
  if (!object) return "unknown";
  const auto n = count_of(*object, key);
  // The optional is tested, not the number, so a stored 0 shows as "0".
  return n ? std::to_string(*n) : std::string("unknown");
}

uint64_t project_item_count(std::span<const nlohmann::json> items, std::span<const std::string_view> repos,
                            bool reds_only) {
  uint64_t n = 0;
  for (const auto& item : items) {
    // An item must match one of the repos before its state is looked at. An empty repo list
    // therefore counts nothing.
    if (std::find(repos.begin(), repos.end(), text_of(item, "repo")) == repos.end()) continue;
    if (reds_only && text_of(item, "state") != "red") continue;
    ++n;
  }
  return n;
}

std::vector<PickerItem> project_switch_links(std::span<const std::pair<std::string, std::string>> projects,
                                             std::string_view page_path, const std::optional<std::string>& current) {
  std::vector<PickerItem> out;
  // The name "web" with the page path "/queue" gives "/web/queue", and with "/" it gives "/web"
  // without a trailing slash. With no current project no entry is marked.
  for (const auto& [name, title] : projects)
    out.push_back({"/" + url_encode_component(name) + (page_path == "/" ? std::string() : std::string(page_path)), title,
                   current && *current == name});
  return out;
}

std::vector<nlohmann::json> your_tokens(const nlohmann::json& tokens, std::string_view viewer) {
  std::vector<nlohmann::json> out;
  // Matching records are copied, so the result stays valid after the answer is gone.
  for (const auto& t : items(tokens))
    if (text_of(t, "who") == viewer) out.push_back(t);
  return out;
}

}  // namespace halvorix::ui
