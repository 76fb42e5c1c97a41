#pragma once
// The entries of the task list: one JSON object per task of a task set, made
// from its definition, its recent runs, its pause record and its schedule
// slot; and the two selections over runs and run keys that the task view and
// the run index share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/tasks.hpp"
#include "daemon/tasks/task_runs.hpp"

namespace halvorix::daemon {

// One listed task: its name, its definition, where it comes from ("tasks
// file" or "command line") and who added it (empty for the tasks file's).
struct TaskEntryInput {
  std::string name;
  config::Task task;
  std::string source;
  std::string by;
};

// The runs whose state is not `done` (waiting and running), in order.
std::vector<Run> unfinished_task_runs(std::vector<Run> runs);

// The texts that begin with `prefix` (byte for byte; the prefix itself
// passes), in order.
std::vector<std::string> keys_with_prefix(std::vector<std::string> keys, std::string_view prefix);

// The priority a task shows: its own, else "normal" for the install's task
// `run` and "idle" for its other tasks, and "normal" in a tenant's task set.
std::string task_priority_word(const config::Task& task, std::string_view name, bool install);

// One entry per input, in input order. `unfinished` is `unfinished_task_runs`
// of the whole task set; each task's 20 newest runs, pause record and
// schedule slot are read from `scope` (a read that fails counts as none).
std::vector<nlohmann::json> task_entries(std::vector<TaskEntryInput> inputs, const std::vector<Run>& unfinished,
                                         const TaskScope& scope, uint64_t now);

}  // namespace halvorix::daemon
