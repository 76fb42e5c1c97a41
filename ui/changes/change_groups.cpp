/*
 * Puts a change into a numbered state group by testing its state and its wait in a fixed order,
 * where the first match wins, and finds display groups by key.
 */
#include "ui/changes/change_groups.hpp"

#include <nlohmann/json.hpp>

#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

uint8_t change_state_group(const nlohmann::json& view) {
  const std::string_view state = text_of(view, "state");
  const std::string_view on = text_in(view, "wait", "on");
  if (state == "judging" || state == "running" || state == "preparing" || state == "debouncing") return 0;
  if (state == "landing" || state == "merging") return 1;
  if (state == "red" || state == "error" || state == "failed") return 2;
  if (state == "conflict") return 3;
  // Tested before the passed states, so a green change waiting on the train is in group 4, not 6.
  if (on == "train" || on == "ahead") return 4;
  if (state == "green" || state == "reused" || state == "standing") return 6;
  if (state == "waiting") return on == "compute" ? 5 : 6;
  if (state == "draft") return 7;
  if (state == "superseded") return 8;
  return 9;
}

const ChangeGroup* change_group_by_key(std::string_view key) {
  for (const auto& g : CHANGE_GROUPS)
    if (g.key == key) return &g;
  return nullptr;
}

}  // namespace halvorix::ui
