#include "ui/move/move_row_helpers.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/small.hpp"

namespace halvorix::ui {

namespace detail_move_row_helpers {

std::optional<double> wait_position(const nlohmann::json& view) {
  if (!view.is_object()) return std::nullopt;
  auto wait = view.find("wait");
  if (wait == view.end() || !wait->is_object()) return std::nullopt;
  auto pos = wait->find("position");
  if (pos == wait->end() || !pos->is_number()) return std::nullopt;
  return pos->get<double>();
}

}  // namespace detail_move_row_helpers

std::vector<std::string> check_result_row(const nlohmann::json& row, const CheckRowMakers& makers) {
  const std::string check(text_of(row, "check"));
  const std::string_view result = text_of(row, "result");
  const std::optional<std::string> cause = makers.verdict_chips ? makers.verdict_chips(row) : std::nullopt;
  std::string log;
  const bool has_log = flag_of(row, "log");
  if (has_log && cause)
    log = fmt::format("<a href=\"{}#{}\">log</a>", makers.check_log_url(check), makers.first_error_anchor(check));
  else if (has_log)
    log = fmt::format("<a href=\"{}\">log</a>", makers.check_log_url(check));
  else if (result == "reused")
    log = "<span class=dim>reused: no run of its own</span>";
  else
    log = "<span class=dim>no log</span>";
  return {"<code>" + html_escape(check) + "</code>", state_chip(result.empty() ? text_of(row, "state") : result),
          cause.value_or(""), log};
}

std::string work_item_check_cell(const nlohmann::json& item) {
  return "<code>" + html_escape(text_of(item, "check")) + "</code>";
}

bool is_cost_entry_of_move(const nlohmann::json& entry, std::string_view repo, std::string_view branch) {
  return text_of(entry, "repo") == repo && text_of(entry, "move") == branch;
}

bool is_move_of_branch(const nlohmann::json& view, std::string_view repo, std::string_view branch) {
  return text_of(view, "repo") == repo && text_of(view, "from") == branch;
}

bool failing_row_matches(const nlohmann::json& row, std::string_view check, std::optional<std::string_view> target) {
  if (text_of(row, "check") != check) return false;
  const std::string_view result = text_of(row, "result");
  if (result == "standing" || result == "blocked by target") return true;
  if (!target) return false;
  for (const auto& t : list_of(row, "target"))
    if (t.is_string() && t.get_ref<const std::string&>() == *target) return true;
  return false;
}

bool flake_in_text(const nlohmann::json& entry, std::string_view text) {
  if (!entry.is_object()) return false;
  auto flakes = entry.find("flakes");
  if (flakes == entry.end() || !flakes->is_number() || !(flakes->get<double>() > 0)) return false;
  const std::string_view test = text_of(entry, "test");
  return !test.empty() && text.find(test) != std::string_view::npos;
}

void queue_position_order(std::vector<const nlohmann::json*>& views) {
  namespace d = detail_move_row_helpers;
  std::stable_sort(views.begin(), views.end(), [](const nlohmann::json* a, const nlohmann::json* b) {
    const auto pa = d::wait_position(*a), pb = d::wait_position(*b);
    if (!pb) return false;
    if (!pa) return true;
    return *pa < *pb;
  });
}

}  // namespace halvorix::ui
