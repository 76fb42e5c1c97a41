/*
 * Filters and orders the job and run lists that pages are given, and builds small pieces of HTML
 * for them. The filters return new arrays and leave their input alone, while `backend_order` sorts
 * in place.
 */
#include "ui/jobs/job_blocks.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "ui/rows.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

// Only the exact string "queued" drops a job; one with a missing or non-string state is kept, so
// odd data stays visible.
nlohmann::json unqueued_jobs(const nlohmann::json& jobs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& j : items(jobs)) {
    const Json* state = member(j, "state");
    if (state && state->is_string() && as_text(*state) == "queued") continue;
    out.push_back(j);
  }
  return out;
}

void backend_order(nlohmann::json& jobs) {
  // Anything but an array is left as it is, since sorting other JSON values would throw.
  if (!jobs.is_array()) return;
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Json& a, const Json& b) { return text_of(a, "backend") < text_of(b, "backend"); });
}

// Neither filters nor sorts `jobs` itself; `unqueued_jobs` and `backend_order` are separate steps
// for the caller.
std::string running_checks_section(const nlohmann::json& jobs) {
  return ledger_table("Checks running now",
                      {{"PR", "", false, false},
                       {"Check", "", false, false},
                       {"Backend", "", false, true},
                       {"Elapsed", "", false, false},
                       {"State", "", false, true}},
                      running_job_row(jobs), "No checks are running.");
}

std::string operator_backend_button(std::string_view csrf, std::string_view action, std::string_view name,
                                    std::string_view label) {
  // `action` and `label` are pasted unescaped, and `action` unquoted, so pass fixed words without
  // blanks.
  return fmt::format("<form class=\"form inline\" method=post action=/operator/backends>"
                     "<input type=hidden name=csrf value=\"{}\"><input type=hidden name=name value=\"{}\">"
                     "<button class=btn name=do value={}>{}</button></form>",
                     html_escape(csrf), html_escape(name), action, label);
}

nlohmann::json done_runs(const nlohmann::json& runs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : items(runs))
    if (const Json* state = member(r, "state"); state && state->is_string() && as_text(*state) == "done")
      out.push_back(r);
  return out;
}

std::string hidden_inputs(const std::vector<NamedValue>& fields) {
  std::string out;
  for (const auto& [name, value] : fields)
    out += fmt::format("<input type=hidden name={} value=\"{}\">", name, html_escape(value));
  return out;
}

}  // namespace halvorix::ui
