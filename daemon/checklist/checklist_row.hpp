#pragma once
// The rows of the setup checklists (the install's and each tenant's), the
// helpers that make them and the answer both checklists give: the rows and
// how many of them need attention.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/checklist/declined_items.hpp"

namespace halvorix::daemon {

enum class RowState : uint8_t { ok, off, declined, unset, broken, silent };

std::string_view row_state_word(RowState state);
// Whether a row made in this state needs attention.
bool row_state_red(RowState state);

// The one value a fix asks the person for.
struct FixInput {
  std::string name;  // the argument it fills
  std::string label;
  std::string placeholder;
};

// The operation that fixes a row, with its arguments (all texts).
struct RowFix {
  std::string label;
  std::string op;
  std::map<std::string, std::string> args;
  std::optional<FixInput> input;
};

// The row that must be fixed first.
struct RowNeed {
  std::string id;
  std::string title;
  bool ok = false;
};

struct ChecklistRow {
  std::string id;
  std::string title;
  RowState state = RowState::off;
  bool red = false;
  std::string why;
  std::optional<RowFix> fix;
  std::optional<std::string> how;
  std::optional<RowNeed> needs;
  std::optional<std::string> cost;
  std::optional<std::string> choice;
  std::optional<Choice> declined;
};

ChecklistRow new_checklist_row(std::string id, std::string title, RowState state, std::string why);
void row_with_fix(ChecklistRow& row, std::string label, std::string op, std::map<std::string, std::string> args = {});
void row_with_need(ChecklistRow& row, std::string id, std::string title, bool ok);
// A row that may be declined: its cost and item; turned "Off by choice"
// when the choices hold the item (its fix, how and needs stay).
void mark_row_choice(ChecklistRow& row, std::string_view item, std::string cost, const SetupChoices& choices);

// Whole units rounded down: "59 s", "1 min", "23 h", "1 d".
std::string short_duration(uint64_t secs);
// "{count} {word}" with an "s" unless the count is 1.
std::string counted(uint64_t count, std::string_view word);

nlohmann::json checklist_row_json(const ChecklistRow& row);
// {"red": N, "rows": [...]} in the rows' order.
nlohmann::json checklist_answer(const std::vector<ChecklistRow>& rows);

}  // namespace halvorix::daemon
