// The "tasks" thread: every 5 s, for the install's scope and each live
// tenant's, it adopts this daemon's runs that lost their watcher, keeps
// every continuous job running (backing off after failures) and starts each
// cron job once for every minute its schedule names.

#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/record.hpp"
#include "core/clock.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/tasks/task_jobs.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon::detail_task_schedule {

// A cron task's slot: the last minute it was started for, and why the start
// failed when it did.
struct Slot {
  // The schedule text this slot was written for. When the task's text differs, the slot is treated
  // as out of date.
  std::string cron;
  // Unix seconds of the last minute dealt with. It is also set when a schedule is first seen,
  // without a start.
  uint64_t at = 0;
  std::optional<std::string> error;
};

// A task's pause: who paused it, and when.
struct Paused {
  std::string by;
  uint64_t at = 0;
};

}  // namespace halvorix::daemon::detail_task_schedule

// Used for reading only; `write_slot` builds the text by hand, so a key changed here must be
// changed there too.
template <>
struct halvorix::base::Shape<halvorix::daemon::detail_task_schedule::Slot> {
  using T = halvorix::daemon::detail_task_schedule::Slot;
  static constexpr std::string_view name = "Slot";
  static constexpr auto keys =
      KeyList{key("cron", &T::cron, must), key("at", &T::at, must), key("error", &T::error, omit_empty)};
};

template <>
struct halvorix::base::Shape<halvorix::daemon::detail_task_schedule::Paused> {
  using T = halvorix::daemon::detail_task_schedule::Paused;
  static constexpr std::string_view name = "Paused";
  static constexpr auto keys = KeyList{key("by", &T::by, must), key("at", &T::at, must)};
};

namespace halvorix::daemon {

namespace detail_task_schedule {

using nlohmann::json;


std::string cron_slot_key(std::string_view name) { return fmt::format("tasks/schedule/{}.json", name); }

// A failed read, a missing record and one that does not parse all come back as no slot, which
// `run_due_schedules` takes for a schedule seen for the first time.
std::optional<Slot> read_slot(const TaskScope& scope, std::string_view name) {
  auto bytes = seam::store_read(scope.tenant_store(), cron_slot_key(name));
  if (!bytes || !*bytes) return std::nullopt;
  auto slot = base::from_json_bytes<Slot>(**bytes);
  if (!slot) return std::nullopt;
  return std::move(*slot);
}

// Doubled braces are fmt's way to write one. `json(...).dump()` quotes and escapes the strings,
// giving for example {"cron":"0 * * * *","at":7200}; `error` appears only when set.
void write_slot(const TaskScope& scope, std::string_view name, const Slot& slot) {
  std::string text = fmt::format("{{\"cron\":{},\"at\":{}", json(slot.cron).dump(), slot.at);
  if (slot.error) text += fmt::format(",\"error\":{}", json(*slot.error).dump());
  text += "}";
  (void)seam::store_write(scope.tenant_store(), cron_slot_key(name), text);
}

// A marker counts only if it can be read and parsed; in all other cases the task is taken as not
// paused.
bool is_paused(const TaskScope& scope, std::string_view name) {
  auto bytes = seam::store_read(scope.tenant_store(), fmt::format("tasks/paused/{}.json", name));
  if (!bytes || !*bytes) return false;
  return base::from_json_bytes<Paused>(**bytes).has_value();
}

// The scopes of a cycle: the install's first, then each live tenant's.
std::vector<TaskScope> cycle_scopes(const Home& home, const LiveTenants& live) {
  // A scope that cannot be built is left out of this cycle and tried again in the next, so one
  // tenant's trouble does not hold up the rest.
  std::vector<TaskScope> out;
  if (auto install = install_task_scope(home.path, home.store, home.secrets)) out.push_back(std::move(*install));
  for (const auto& [name, tenant] : live.live_tenant_list())
    if (auto scope = tenant_task_scope(tenant.service, tenant.secrets)) out.push_back(std::move(*scope));
  return out;
}

}  // namespace detail_task_schedule

using namespace detail_task_schedule;

// Expects the runs newest first, as `list_task_runs` returns them: `front()` decides the kind of
// wait and the leading failures decide its length.
RestartVerdict restart_delay(const std::vector<Run>& runs, uint64_t now) {
  for (const Run& r : runs)
    if (r.state != "done") return RestartVerdict{RestartVerdict::in_flight, {}, 0};
  if (runs.empty()) return {};
  // Counts failures from the newest back to the first run that ended otherwise, so a single
  // success or cancel resets the backoff.
  uint32_t k = 0;
  for (const Run& r : runs) {
    if (r.outcome != "failed" && r.outcome != "infra") break;
    ++k;
  }
  const Run& n = runs.front();
  // A finished run without an end time is taken as ending now.
  const uint64_t e = n.ended.value_or(now);
  std::string reason;
  uint64_t until = 0;
  if (n.outcome == "cancelled") {
    reason = "its last run was stopped";
    until = e + 60;
  } else if (n.outcome == "ok") {
    // A missing start, or an end not after it, counts as 0 seconds, which also avoids unsigned
    // wraparound. Started at 1000 and ended at 1045, a run worked 45 s, so the next waits until
    // 1105; ended at 1100 it worked 100 s and adds no wait.
    const uint64_t worked = n.started && e > *n.started ? e - *n.started : 0;
    if (n.started && worked >= 60) {
      until = e;
    } else {
      reason = fmt::format("its last run did its work in under {} s: the next waits that long", 60);
      until = e + 60;
    }
  } else {
    // The pause doubles with each failure: 30 s, 60 s, 120 s, up to 1920 s for the seventh; the
    // eighth would be 3840 s and is capped at 3600. The bound on the shift keeps it well inside 64
    // bits however long the row. `k` is 0 when the newest outcome is missing or none of the known
    // words.
    const uint64_t b = k == 0 ? 30 : std::min<uint64_t>(30ull << std::min<uint32_t>(k - 1, 20), 3600);
    reason = fmt::format("backing off {} s after {} failed run(s) in a row ({})", b, k, n.why);
    until = e + b;
  }
  // The wait is over at `until` itself, not a second later.
  if (now >= until) return {};
  return RestartVerdict{RestartVerdict::wait, std::move(reason), until};
}

std::optional<TaskSlot> read_task_slot(const TaskScope& scope, std::string_view name) {
  std::optional<Slot> slot = read_slot(scope, name);
  if (!slot) return std::nullopt;
  return TaskSlot{std::move(slot->cron), slot->at};
}

// Returns the new run's id, or nothing when none was started, whatever the cause; only a failed
// creation is reported. If the runs cannot be listed nothing starts, since one may still be in
// flight. The label is passed on as who asked for the run.
std::optional<std::string> keep_continuous_job(const TaskScope& scope, std::string_view name, const config::Task& task,
                                               std::string_view label, uint64_t now) {
  auto runs = list_task_runs(scope, std::string(name), 20);
  if (!runs) return std::nullopt;
  if (restart_delay(*runs, now).kind != RestartVerdict::start_now) return std::nullopt;
  auto run = create_task_run(scope, name, task, label);
  if (!run) {
    say_task_line(fmt::format("halvorix: task {} not started: {}", name, run.error().to_string()));
    return std::nullopt;
  }
  return run->id;
}

// Starts at most one run per task and call. Only the latest due time is looked at, so several
// minutes missed in between lead to a single start.
std::vector<std::string> run_due_schedules(const TaskScope& scope, uint64_t now) {
  std::vector<std::string> started;
  auto tasks = load_tasks(scope);
  if (!tasks) return started;
  std::vector<Run> unfinished;
  // Gathered once for the whole pass, so the tasks below do not each walk the run directories.
  for (Run& r : list_live_task_runs(scope))
    if (r.state != "done") unfinished.push_back(std::move(r));
  for (const auto& [name, task] : *tasks) {
    const std::optional<config::CronSchedule> cron = config::task_cron(task);
    if (!cron || !task.schedule) continue;
    // The slot is left alone during a pause, so with an unchanged schedule a minute that fell due
    // meanwhile is started after the pause ends.
    if (is_paused(scope, name)) continue;
    const std::optional<Slot> slot = read_slot(scope, name);
    const bool current = slot && slot->cron == *task.schedule;
    const std::optional<int64_t> due = config::last_cron_time(*cron, static_cast<int64_t>(now));
    // A new or changed schedule only records its latest due time, so a minute already past does
    // not fire at once. An hourly schedule first seen at 10:20 stores 10:00 and first starts at
    // 11:00.
    if (!current) {
      write_slot(scope, name, Slot{*task.schedule, due ? static_cast<uint64_t>(*due) : now, std::nullopt});
      continue;
    }
    if (!due || static_cast<uint64_t>(*due) <= slot->at) continue;
    const bool in_flight =
        std::any_of(unfinished.begin(), unfinished.end(), [&](const Run& r) { return r.task == name; });
    // Leaves the slot as it was, so the due minute stays pending and a later cycle starts it once
    // the earlier run is done.
    if (in_flight) continue;
    auto run = create_task_run(scope, name, task, "schedule");
    if (run) {
      started.push_back(run->id);
      write_slot(scope, name, Slot{*task.schedule, static_cast<uint64_t>(*due), std::nullopt});
    } else {
      // A failed start also moves the slot forward, so the same minute is not tried again in each
      // cycle; the error is kept beside it.
      write_slot(scope, name, Slot{*task.schedule, static_cast<uint64_t>(*due), run.error().to_string()});
    }
  }
  return started;
}

// Adoption comes first, so that runs without a watcher are picked up before new ones are started.
void tasks_cycle(const TaskScope& scope, uint64_t now) {
  (void)adopt_task_runs(scope, true);
  if (auto jobs = continuous_jobs(scope)) {
    for (const auto& [name, job] : *jobs)
      if (!is_paused(scope, name)) (void)keep_continuous_job(scope, name, job.task, job.label, now);
  }
  (void)run_due_schedules(scope, now);
}

void tasks_body(const Home& home, const LiveTenants& live, uint64_t now) {
  for (const TaskScope& scope : cycle_scopes(home, live)) {
    // The guard is inside the loop, so an exception in one scope does not cost the others their
    // cycle.
    try {
      tasks_cycle(scope, now);
    } catch (...) {
      say_task_line(fmt::format("halvorix: the tasks thread caught a panic: {}", panic_message(std::current_exception())));
    }
  }
}

// Takes over the runs left by other daemon processes before the thread exists, so adoption is done
// before the first cycle decides what to start. A scope that fails is reported and passed over.
void adopt_task_runs_at_start(const Home& home, std::shared_ptr<const LiveTenants> live) {
  if (auto install = install_task_scope(home.path, home.store, home.secrets); !install) {
    say_task_line(fmt::format("halvorix: the operator's task runs not adopted: {}", install.error().to_string()));
  } else if (size_t n = adopt_task_runs(*install, false); n > 0) {
    say_task_line(fmt::format("halvorix: adopted {} of the operator's task runs", n));
  }
  for (const auto& [name, tenant] : live->live_tenant_list()) {
    auto scope = tenant_task_scope(tenant.service, tenant.secrets);
    if (!scope) {
      say_task_line(fmt::format("halvorix: {}'s task runs not adopted: {}", name, scope.error().to_string()));
      continue;
    }
    (void)adopt_task_runs(*scope, false);
  }
  // The thread outlives this call, so it gets its own copy of the home instead of the caller's
  // reference; `live` is already shared.
  auto shared_home = std::make_shared<const Home>(home);
  Status started = spawn_named_thread("tasks", [shared_home, live] {
    for (;;) {
      // A round that panics is let go; the next one runs 5 s later.
      try {
        // Clock and tenant list are read afresh each round, so tenants that come or go are noticed
        // without a restart.
        tasks_body(*shared_home, *live, core::now_unix_secs());
      } catch (...) {
        (void)caught_panic_record(std::current_exception());
      }
      // The pause follows the work, so a round begins 5 s after the previous one ended.
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  });
  if (!started) say_task_line(fmt::format("halvorix: continuous tasks not started: {}", started.error().to_string()));
}

}  // namespace halvorix::daemon
