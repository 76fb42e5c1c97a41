#pragma once
// Small values of the brain, overview, projects, navigation and account
// pages: a money estimate, the options of a select of texts, a count or
// "unknown", a project's open and red counts, the project switcher's links
// and the viewer's own tokens. Pure functions of the values they are given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/project_bar.hpp"

namespace halvorix::ui {

// "$" and the number with three decimals ("$-1.500" for a negative one);
// "—" for a value that is no JSON number.
std::string estimate_dollars(const nlohmann::json& value);
// One "<option value="t">t</option>" per text, escaped, nothing between;
// `text_options_with_all` an "all" option first.
std::string text_options(const std::vector<std::string>& texts);
std::string text_options_with_all(const std::vector<std::string>& texts);
// The field as a decimal number when it holds a non-negative integer, else
// "unknown" (also without an object).
std::string count_or_unknown(const nlohmann::json* object, std::string_view key);
// The items whose `repo` is one of the project's repos, only the red ones
// (`state` exactly "red") with `reds_only`.
uint64_t project_item_count(std::span<const nlohmann::json> items, std::span<const std::string_view> repos,
                            bool reds_only);
// One switcher entry per (name, display text) project: the project's prefix
// before the page path ("/" alone gives the prefix alone), marked current
// for the current project.
std::vector<PickerItem> project_switch_links(std::span<const std::pair<std::string, std::string>> projects,
                                             std::string_view page_path, const std::optional<std::string>& current);
// The token records of the `tenant_tokens` answer whose `who` is `viewer`.
std::vector<nlohmann::json> your_tokens(const nlohmann::json& tokens, std::string_view viewer);

}  // namespace halvorix::ui
