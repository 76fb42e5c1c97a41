/*
 * Turns single elements of the pages' JSON answers into HTML cells, matches and small sums. The
 * functions share no state: a caller walks an answer and hands in one element, or hands in the
 * list and gets back one match, a total or a longest wait. `check_result_row` also takes callbacks
 * for the parts that depend on the page, so the row layout stays apart from addresses and causes.
 * Texts taken from the JSON are escaped here, while what the callbacks return goes in as it is and
 * must already be HTML.
 */
#include "ui/move/move_row_helpers.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/small.hpp"

namespace halvorix::ui {


// `verdict_chips` may be left unset, since calling an empty std::function throws; `check_log_url`
// and `first_error_anchor` are called without such a test and must be set. A row with both a log
// and a cause links to the first error inside the log, a row with a log alone to the log's page.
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
  // An empty `result` falls back to `state`, so a row without a result still gets a status chip.
  return {"<code>" + html_escape(check) + "</code>", state_chip(result.empty() ? text_of(row, "state") : result),
          cause.value_or(""), log};
}

std::string work_item_check_cell(const nlohmann::json& item) {
  return "<code>" + html_escape(text_of(item, "check")) + "</code>";
}

// Both fields are compared as whole texts, so `branch` must be spelled as the entry's `move` is:
// `cost_tab` passes the branch, an arrow and the target.
bool is_cost_entry_of_move(const nlohmann::json& entry, std::string_view repo, std::string_view branch) {
  return text_of(entry, "repo") == repo && text_of(entry, "move") == branch;
}

bool is_move_of_branch(const nlohmann::json& view, std::string_view repo, std::string_view branch) {
  return text_of(view, "repo") == repo && text_of(view, "from") == branch;
}

// The pointer leads into `views`, so it must not outlive that answer.
const nlohmann::json* move_of_branch(const nlohmann::json& views, std::string_view repo, std::string_view branch) {
  for (const auto& v : items(views))
    if (is_move_of_branch(v, repo, branch)) return &v;
  return nullptr;
}

bool failing_row_matches(const nlohmann::json& row, std::string_view check, std::optional<std::string_view> target) {
  if (text_of(row, "check") != check) return false;
  const std::string_view result = text_of(row, "result");
  if (result == "standing" || result == "blocked by target") return true;
  if (!target) return false;
  // The type is tested first because `get_ref` throws on an element that is no string.
  for (const auto& t : list_of(row, "target"))
    if (t.is_string() && t.get_ref<const std::string&>() == *target) return true;
  return false;
}

bool flake_in_text(const nlohmann::json& entry, std::string_view text) {
  if (!entry.is_object()) return false;
  auto flakes = entry.find("flakes");
  // Reading as double takes whole and fractional counts alike; a count of zero means no flake.
  if (flakes == entry.end() || !flakes->is_number() || !(flakes->get<double>() > 0)) return false;
  const std::string_view test = text_of(entry, "test");
  // An empty test name would be found in every text, so it never matches.
  return !test.empty() && text.find(test) != std::string_view::npos;
}

void history_time_order(std::vector<HistoryEvent>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const HistoryEvent& a, const HistoryEvent& b) {
    // Two entries without a time compare as equal, which keeps the order strict and leaves them as
    // they came: times 5, 0, 3, 0 become 3, 5, 0, 0.
    if (a.at == 0 || b.at == 0) return a.at != 0 && b.at == 0;
    return a.at < b.at;
  });
}

bool job_queued_for_move(std::string_view repo, std::string_view branch, const nlohmann::json& job) {
  return text_of(job, "state") == "queued" && text_of(job, "repo") == repo && text_of(job, "move") == branch;
}

bool job_running_for_move(const nlohmann::json& view, const nlohmann::json& job) {
  return text_of(job, "repo") == text_of(view, "repo") && text_of(job, "move") == text_of(view, "from") &&
         text_of(job, "state") != "queued";
}

std::optional<uint64_t> longest_queued_wait(const nlohmann::json& view, const nlohmann::json& jobs) {
  std::optional<uint64_t> out;
  for (const auto& j : items(jobs)) {
    if (!job_queued_for_move(text_of(view, "repo"), text_of(view, "from"), j)) continue;
    // Queued jobs without an `elapsed` are passed over: 40, none and 90 give 90.
    if (auto e = count_of(j, "elapsed"); e && (!out || *e >= *out)) out = e;
  }
  return out;
}

std::string running_check_line(const nlohmann::json& job) {
  const Json* check = member(job, "check");
  const std::string name = check && check->is_string() ? html_escape(as_text(*check)) : std::string("preparing");
  const uint64_t elapsed = count_of(job, "elapsed").value_or(0);
  const auto expected = count_of(job, "expected");
  // An expected time of zero counts as unknown, so no "of ~0s" is shown.
  if (!expected || *expected == 0) return fmt::format("<code>{}</code> {}", name, format_secs_short(elapsed));
  return fmt::format("<code>{}</code> {} of ~{}", name, format_secs_short(elapsed), format_secs_short(*expected));
}

std::vector<std::string> standing_check_name(const nlohmann::json& checks) {
  std::vector<std::string> out;
  for (const auto& c : items(checks)) {
    const Json* check = member(c, "check");
    if (text_of(c, "result") == "standing" && check && check->is_string()) out.emplace_back(as_text(*check));
  }
  return out;
}

Result<uint64_t> sum_json_field(const nlohmann::json& objects, std::string_view field) {
  uint64_t sum = 0;
  size_t at = 0;
  for (const auto& o : items(objects)) {
    const auto n = count_of(o, field);
    // `at` counts from zero: with `n` present in the first object and absent in the second, the
    // error names element 1, and no partial sum is returned.
    if (!n) return fail("element {} has no `{}` count", at, field);
    sum += *n;
    ++at;
  }
  return sum;
}

// The marker itself is dropped and later ones stay in the second text: "a changes checks: b" gives
// "a " and "b".
std::optional<std::pair<std::string, std::string>> split_changes_checks(std::string_view text) {
  constexpr std::string_view kMarker = "changes checks: ";
  const size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, at)), std::string(text.substr(at + kMarker.size()))};
}

}  // namespace halvorix::ui
