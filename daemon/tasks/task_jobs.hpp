#pragma once
// The jobs of a task scope: its tasks file, the continuous series started
// from the command line, pause markers and cron slots, the operations on
// tasks and runs, and the "tasks" thread that keeps continuous jobs running
// and starts cron jobs at their minutes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/tasks/task_runs.hpp"

namespace halvorix::daemon {

class LiveTenants;
struct Home;

// The one entry of every task and run operation (the name without "_host").
Result<nlohmann::json> task_op(const TaskScope& scope, std::string_view op, const nlohmann::json& args,
                               std::string_view caller);

std::string read_tasks_text(const TaskScope& scope);
Result<std::map<std::string, config::Task>> load_tasks(const TaskScope& scope);
Result<std::map<std::string, config::Task>> write_tasks_text(const TaskScope& scope, std::string_view text);
Result<std::pair<std::string, config::Task>> parse_run_request(const TaskScope& scope, const nlohmann::json& args);

struct TaskJob {
  config::Task task;
  std::string label;  // "tasks file", or the series' `by`
};
Result<std::map<std::string, TaskJob>> continuous_jobs(const TaskScope& scope);

// When the next run of a continuous job may start.
struct RestartVerdict {
  enum Kind { start_now, in_flight, wait } kind = start_now;
  std::string reason;
  uint64_t until = 0;
};
RestartVerdict restart_delay(const std::vector<Run>& runs, uint64_t now);

// A cron job's slot: the schedule text it was kept for and the last minute
// it was started for; none when missing or unreadable.
struct TaskSlot {
  std::string cron;
  uint64_t at = 0;
};
std::optional<TaskSlot> read_task_slot(const TaskScope& scope, std::string_view name);

std::optional<std::string> keep_continuous_job(const TaskScope& scope, std::string_view name, const config::Task& task,
                                               std::string_view label, uint64_t now);
std::vector<std::string> run_due_schedules(const TaskScope& scope, uint64_t now);

// One cycle of the tasks thread over one scope at `now`.
void tasks_cycle(const TaskScope& scope, uint64_t now);

// One round of the "tasks" thread at `now`: a cycle for the install's scope
// and for each live tenant's, a panic in one kept to its own scope.
void tasks_body(const Home& home, const LiveTenants& live, uint64_t now);

// Adopts the runs an earlier daemon left, then starts the "tasks" thread.
void adopt_task_runs_at_start(const Home& home, std::shared_ptr<const LiveTenants> live);

}  // namespace halvorix::daemon
