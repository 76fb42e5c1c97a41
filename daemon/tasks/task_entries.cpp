/*
 * Joins each listed task's definition with its runs and stored records into one JSON object. For
 * each input, task_entries reads the recent runs, picks the latest finished one and the latest
 * good one, adds the unfinished runs of the same name, and lets job_when word the schedule.
 * Nothing is kept between calls. A pause or slot record that can't be read becomes null, so its
 * task still gets an entry.
 */
#include "daemon/tasks/task_entries.hpp"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "base/json_write.hpp"
#include "daemon/tasks/task_views.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

namespace detail_task_entries {

using nlohmann::json;

// A failed read, a missing key and text that isn't JSON all give null, so callers test one value.
// Parsing runs without exceptions, and a bad text comes back as a discarded value.
json stored_object(const TaskScope& scope, const std::string& key) {
  auto bytes = seam::store_read(scope.tenant_store(), key);
  if (!bytes || !*bytes) return nullptr;
  json j = json::parse(**bytes, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

}  // namespace detail_task_entries

std::vector<Run> unfinished_task_runs(std::vector<Run> runs) {
  std::erase_if(runs, [](const Run& r) { return r.state == "done"; });
  return runs;
}

std::vector<std::string> keys_with_prefix(std::vector<std::string> keys, std::string_view prefix) {
  std::erase_if(keys, [&](const std::string& k) { return !std::string_view(k).starts_with(prefix); });
  return keys;
}

std::string task_priority_word(const config::Task& task, std::string_view name, bool install) {
  if (task.priority) return std::string(base::to_word(*task.priority));
  if (install) return name == "run" ? "normal" : "idle";
  return "normal";
}

std::vector<nlohmann::json> task_entries(std::vector<TaskEntryInput> inputs, const std::vector<Run>& unfinished,
                                         const TaskScope& scope, uint64_t now) {
  using namespace detail_task_entries;
  std::vector<json> out;
  out.reserve(inputs.size());
  for (TaskEntryInput& in : inputs) {
    const config::Task& t = in.task;
    // Twenty runs bound the search below: a success older than these shows as no success.
    const std::vector<Run> recent = list_task_runs(scope, in.name, 20).value_or(std::vector<Run>{});
    json live = json::array();
    for (const Run& r : unfinished)
      if (r.task == in.name) live.push_back(run_json(r));
    // The runs come newest first, so the first finished one is the latest. It points into
    // `recent`, which must stay unchanged until the entry is built.
    const Run* last = nullptr;
    for (const Run& r : recent)
      if (r.state == "done") {
        last = &r;
        break;
      }
    json last_success = nullptr;
    for (const Run& r : recent)
      if (r.outcome == "ok") {
        if (r.ended) last_success = *r.ended;
        break;
      }
    // Set only when nothing is live and the latest finished run ended "failed" or "infra". With
    // runs ok, then failed, it carries the failed run's end and reason; a waiting retry clears it.
    json not_running = nullptr;
    if (last && live.empty() && (last->outcome == "failed" || last->outcome == "infra"))
      not_running = json{{"since", last->ended ? json(*last->ended) : json(nullptr)}, {"why", last->why}};
    const json slot = stored_object(scope, fmt::format("tasks/schedule/{}.json", in.name));
    const json paused = stored_object(scope, fmt::format("tasks/paused/{}.json", in.name));
    json entry = json::object();
    entry["task"] = in.name;
    entry["spec"] = json::parse(base::to_json(t));
    entry["source"] = std::move(in.source);
    entry["by"] = std::move(in.by);
    entry["priority"] = task_priority_word(t, in.name, scope.is_host);
    auto [mode, next] = job_when(scope, in.name, t, recent, !live.empty(), !paused.is_null(), now);
    entry["schedule"] = std::move(mode);
    entry["cron"] = t.schedule ? json(*t.schedule) : json(nullptr);
    entry["paused"] = paused;
    entry["next"] = std::move(next);
    entry["live"] = std::move(live);
    entry["last"] = last ? run_json(*last) : json(nullptr);
    entry["last_success"] = std::move(last_success);
    entry["not_running"] = std::move(not_running);
    entry["error"] = slot.is_object() && slot.contains("error") && slot["error"].is_string() ? slot["error"]
                                                                                           : json(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace halvorix::daemon
