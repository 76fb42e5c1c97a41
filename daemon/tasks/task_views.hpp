#pragma once
// What `tasks_list` shows of a scope's jobs: the jobs with what runs now
// (`jobs_view`), each job's mode and next start (`job_when`, embedded in
// every entry) and the alarms of jobs that keep failing (`task_alarms`).
// Calls: the tasks file, the series, the runs and the cron slots. Called
// by: the task ops and the entry builder.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/tasks.hpp"
#include "daemon/tasks/task_runs.hpp"

namespace halvorix::daemon {

// "cron" with a schedule, else "continuous" when continuous, else "manual".
std::string job_mode_word(const config::Task& task);

// The mode word and the next-start descriptor: null (paused, manual, or a
// schedule that does not parse), {"due": "running"}, {"due": "now"},
// {"at": t, "why": reason} for a continuous job that waits, or {"at": t}
// for a cron job's next minute. `runs` are the job's, newest first.
std::pair<std::string, nlohmann::json> job_when(const TaskScope& scope, std::string_view name, const config::Task& task,
                                                const std::vector<Run>& runs, bool live, bool paused, uint64_t now);

// {"tasks": [entries], "running": [runs]}: the tasks file's jobs in name
// order, then the series' jobs the file does not hold; the error of a tasks
// file or series that cannot be read.
Result<nlohmann::json> jobs_view(const TaskScope& scope, uint64_t now);

// One alarm ("task.failed" or "task.infra") for each job whose newest
// finished run failed, in name order; never an error.
nlohmann::json task_alarms(const TaskScope& scope, uint64_t now);

}  // namespace halvorix::daemon
