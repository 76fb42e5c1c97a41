#pragma once
// What the move and tests pages run for each element of an answer: the row
// of a check result, the cell of a check a fix was handed for, the tests
// that pick the change's cost entry, a change of a branch, a failing row of
// a check and a flaky test a failure names.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::ui {

// The move page's makers a check row needs.
struct CheckRowMakers {
  // The cause chips of a row; none when it has none.
  std::function<std::optional<std::string>(const nlohmann::json& row)> verdict_chips;
  // The log address of a check (not the whole log).
  std::function<std::string(std::string_view check)> check_log_url;
  // The anchor of a check's first error.
  std::function<std::string(std::string_view check)> first_error_anchor;
};

// The cells Check, Status, Cause and Log of one element of the log
// answer's `checks`.
std::vector<std::string> check_result_row(const nlohmann::json& row, const CheckRowMakers& makers);
// "<code>{check}</code>" of one item of the move answer's `work`.`items`.
std::string work_item_check_cell(const nlohmann::json& item);
// The costs entry's `repo` and `move` are the repo and the branch.
bool is_cost_entry_of_move(const nlohmann::json& entry, std::string_view repo, std::string_view branch);
// The change view's `repo` and `from` are the repo and the branch.
bool is_move_of_branch(const nlohmann::json& view, std::string_view repo, std::string_view branch);
// The first view of the list that is the branch's change; nullptr for none.
const nlohmann::json* move_of_branch(const nlohmann::json& views, std::string_view repo, std::string_view branch);
// A failing row of the check: one the target fails too ("standing",
// "blocked by target"), or, with a target given, one whose `target` list
// names it.
bool failing_row_matches(const nlohmann::json& row, std::string_view check, std::optional<std::string_view> target);
// The flakes entry has flaked and its test name is in the text.
bool flake_in_text(const nlohmann::json& entry, std::string_view text);

// ---- the rows of the panel and the History tab -----------------------------------------

// One event of the History tab: its text (HTML), the head it was about
// (may be empty) and its time (0: none).
struct HistoryEvent {
  std::string text;
  std::string head;
  uint64_t at = 0;
};
// Stable, by time ascending, entries without a time last.
void history_time_order(std::vector<HistoryEvent>& entries);
// The job waits for a machine and checks the branch of the repo.
bool job_queued_for_move(std::string_view repo, std::string_view branch, const nlohmann::json& job);
// The job checks the view's branch and is not waiting for a machine (a job
// without a `state` runs).
bool job_running_for_move(const nlohmann::json& view, const nlohmann::json& job);
// The largest `elapsed` of the jobs queued for the view's change; none when
// no such job has one (or the jobs answer is no list).
std::optional<uint64_t> longest_queued_wait(const nlohmann::json& view, const nlohmann::json& jobs);
// "<code>check</code> 1m 15s of ~10m 0s": one running check as HTML.
std::string running_check_line(const nlohmann::json& job);
// The names of the check results whose `result` is "standing", in order.
std::vector<std::string> standing_check_name(const nlohmann::json& checks);
// The sum of a field over the objects; an error names the first object
// without it as a non-negative integer.
Result<uint64_t> sum_json_field(const nlohmann::json& objects, std::string_view field);
// The text before and after the first "changes checks: ".
std::optional<std::pair<std::string, std::string>> split_changes_checks(std::string_view text);

}  // namespace halvorix::ui
