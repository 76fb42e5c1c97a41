/*
 * Turns stored jobs, runs and cron slots into the JSON shown for a scope. The listing joins the
 * tasks file's jobs with the continuous ones and passes on a read error of either, while the
 * alarms use the same two sources but leave out what cannot be read. Run histories are taken
 * newest first, and the restart verdict drawn from them feeds both a continuous job's next start
 * and the end of an alarm's text.
 */
#include "daemon/tasks/task_views.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "config/cron.hpp"
#include "daemon/tasks/task_entries.hpp"
#include "daemon/tasks/task_jobs.hpp"

namespace halvorix::daemon {

namespace detail_task_views {

using nlohmann::json;

// "HH:MMZ" of a time, in UTC.
std::string hours_minutes(uint64_t secs) {
  // For 90061, the full day goes and 3661 is left, which gives 01:01Z; the date is lost.
  const uint64_t in_day = secs % 86400;
  return fmt::format("{:02}:{:02}Z", in_day / 3600, (in_day % 3600) / 60);
}

}  // namespace detail_task_views

std::string job_mode_word(const config::Task& task) {
  if (task.schedule) return "cron";
  return task.continuous ? "continuous" : "manual";
}

std::pair<std::string, nlohmann::json> job_when(const TaskScope& scope, std::string_view name, const config::Task& task,
                                                const std::vector<Run>& runs, bool live, bool paused, uint64_t now) {
  using nlohmann::json;
  std::string mode = job_mode_word(task);
  // Tested before `live`, so a paused job whose run is still going gets null, not "running".
  if (paused) return {std::move(mode), nullptr};
  if (live) return {std::move(mode), json{{"due", "running"}}};
  if (!task.schedule) {
    if (!task.continuous) return {std::move(mode), nullptr};
    const RestartVerdict verdict = restart_delay(runs, now);
    switch (verdict.kind) {
      case RestartVerdict::start_now: return {std::move(mode), json{{"due", "now"}}};
      case RestartVerdict::in_flight: return {std::move(mode), json{{"due", "running"}}};
      case RestartVerdict::wait: return {std::move(mode), json{{"at", verdict.until}, {"why", verdict.reason}}};
    }
  }
  const std::optional<config::CronSchedule> cron = config::task_cron(task);
  if (!cron) return {std::move(mode), nullptr};
  const std::optional<TaskSlot> slot = read_task_slot(scope, name);
  // A slot counts only if it was stored for the schedule text the job has now; after an edit, or
  // with no slot, the job is shown at its next time and not as overdue.
  if (slot && slot->cron == *task.schedule) {
    const std::optional<int64_t> due = config::last_cron_time(*cron, static_cast<int64_t>(now));
    // With a slot at 600 and a last cron time of 1200 the job is due now; with the slot at 1200 it
    // is not. The sign test comes first because a negative time cast to unsigned would become huge
    // and look overdue.
    if (due && *due >= 0 && static_cast<uint64_t>(*due) > slot->at) return {std::move(mode), json{{"due", "now"}}};
  }
  const std::optional<int64_t> next = config::next_cron_time(*cron, static_cast<int64_t>(now));
  return {std::move(mode), json{{"at", next ? json(*next) : json(nullptr)}}};
}

Result<nlohmann::json> jobs_view(const TaskScope& scope, uint64_t now) {
  using nlohmann::json;
  HX_ASSIGN(auto tasks, load_tasks(scope));
  HX_ASSIGN(auto continuous, continuous_jobs(scope));
  std::vector<TaskEntryInput> inputs;
  for (const auto& [n, t] : tasks) inputs.push_back({n, t, "tasks file", ""});
  // For a name held by both, the tasks file's entry wins.
  for (const auto& [n, e] : continuous)
    if (!tasks.contains(n)) inputs.push_back({n, e.task, "command line", e.label});
  const std::vector<Run> unfinished = unfinished_task_runs(list_live_task_runs(scope));
  json list = json::array();
  for (json& entry : task_entries(std::move(inputs), unfinished, scope, now)) list.push_back(std::move(entry));
  json running = json::array();
  for (const Run& r : unfinished) running.push_back(run_json(r));
  return json{{"tasks", std::move(list)}, {"running", std::move(running)}};
}

nlohmann::json task_alarms(const TaskScope& scope, uint64_t now) {
  using nlohmann::json;
  std::set<std::string> names;
  if (auto tasks = load_tasks(scope))
    for (const auto& [n, t] : *tasks) names.insert(n);
  if (auto jobs = continuous_jobs(scope))
    for (const auto& [n, j] : *jobs) names.insert(n);
  json out = json::array();
  for (const std::string& name : names) {
    const Result<std::vector<Run>> runs = list_task_runs(scope, name, 20);
    if (!runs) continue;
    // Unfinished runs are skipped, so a retry in progress does not hide the failure before it.
    const auto newest = std::find_if(runs->begin(), runs->end(), [](const Run& r) { return r.state == "done"; });
    if (newest == runs->end()) continue;
    const std::string kind = newest->outcome == "failed" ? "task.failed"
                             : newest->outcome == "infra" ? "task.infra"
                                                          : "";
    if (kind.empty()) continue;
    uint64_t k = 0;
    // Newest first, a running, a failed, an infra and then a run with another outcome give 2: the
    // unfinished run is passed over, both failure kinds count, and the first other outcome ends
    // the row.
    for (const Run& r : *runs) {
      if (r.state != "done") continue;
      if (r.outcome != "failed" && r.outcome != "infra") break;
      ++k;
    }
    std::string tail;
    const RestartVerdict verdict = restart_delay(*runs, now);
    if (verdict.kind == RestartVerdict::in_flight) tail = "; running again now";
    else if (verdict.kind == RestartVerdict::wait)
      tail = fmt::format("; tried again at {}", detail_task_views::hours_minutes(verdict.until));
    out.push_back(json{
        {"name", kind},
        {"subject", name},
        {"since", newest->ended ? json(*newest->ended) : json(nullptr)},
        {"detail", fmt::format("{} failed run(s) in a row, the last {} ({}){}", k, newest->id, newest->why, tail)}});
  }
  return out;
}

}  // namespace halvorix::daemon
