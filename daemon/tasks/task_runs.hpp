#pragma once
// Operator tasks and their runs: the scope a task operation works in (a
// tenant's, or the install's own), the run record and its files, the
// registry of active runs, the run's life from placement to archive, its
// adoption by a later daemon, and the task secrets it may read.
// Calls exec/ for backends, the chooser and the machine runs, and the
// service's backends in force; called by the task ops, the tasks thread and
// the daemon's start-up.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "config/tasks.hpp"
#include "core/usage_parts.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "seam/cancel.hpp"
#include "seam/store.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

struct TenantService;

// The context of every task and run operation: a tenant's, or the install's
// own ("install").
struct TaskScope {
  seam::TenantId tenant = seam::install_tenant();
  std::filesystem::path home;
  std::shared_ptr<seam::Store> store;
  std::shared_ptr<store::SecretStore> secrets;
  BackendsInForce backends;  // enabled ones, by name
  InstallRoster roster;      // what the tenant's rooms are made without
  std::shared_ptr<TenantService> service;  // the tenant's; none for the install
  bool is_host = false;
  seam::TenantStore tenant_store() const { return {tenant, store}; }
};

// The tenant's scope, from its running service.
Result<TaskScope> tenant_task_scope(std::shared_ptr<TenantService> service,
                                    std::shared_ptr<store::SecretStore> secrets);
// The install's scope: its own compute, its own secrets.
Result<TaskScope> install_task_scope(const std::filesystem::path& home, std::shared_ptr<seam::Store> store,
                                     std::shared_ptr<store::SecretStore> secrets);

struct RunLease {
  std::string id;
  std::string dir;
  friend bool operator==(const RunLease&, const RunLease&) = default;
};

// The `why` of a run whose command was stopped at its deadline, the one
// failure without an exit code that is a timeout.
inline constexpr std::string_view kRunStoppedAtDeadline = "stopped at its deadline";

// One run of a task; `run.json` keeps its keys in this order.
struct Run {
  std::string id;
  std::string task;
  std::vector<std::string> argv;
  std::vector<std::string> requires_;
  std::string priority = "normal";
  std::string state = "waiting";  // waiting, running, done
  std::string why;
  std::optional<std::string> said;
  std::optional<std::string> outcome;  // ok, failed, infra, cancelled
  std::optional<int32_t> code;
  std::string by;
  uint64_t asked = 0;
  std::optional<uint64_t> started;
  std::optional<uint64_t> ended;
  std::optional<std::string> backend;
  std::optional<RunLease> lease;
  std::optional<uint64_t> budget;
  std::optional<uint64_t> until;
  uint64_t deadline = 0;
  uint32_t attempts = 0;
  std::optional<core::Cpu> cpu;
  uint32_t daemon = 0;
  std::string engine;
  config::Task spec;
  uint64_t minutes = 0;
  uint64_t cost = 0;
  friend bool operator==(const Run&, const Run&) = default;
};

// The words of a run's `state`, `outcome` and `priority`: the message that
// refuses a word outside its set, else empty (the readers' key checks).
inline constexpr std::array<std::string_view, 3> kRunStates{"waiting", "running", "done"};
inline constexpr std::array<std::string_view, 4> kRunOutcomes{"ok", "failed", "infra", "cancelled"};
inline constexpr std::array<std::string_view, 3> kRunPriorities{"idle", "normal", "high"};
std::string run_state_refusal(std::string_view word);
std::string run_outcome_refusal(std::string_view word);
std::string run_priority_refusal(std::string_view word);

// The run's stored form (compact, in field order) and back.
std::string write_run_text(const Run& run);
Result<Run> parse_run_text(std::string_view text);
// The run as answers show it (keys in byte order).
nlohmann::json run_json(const Run& run);

std::filesystem::path run_directory(const TaskScope& scope, std::string_view id);
Status write_task_run(const TaskScope& scope, const Run& run);
Result<std::optional<Run>> read_task_run(const TaskScope& scope, std::string_view id);
std::vector<Run> list_live_task_runs(const TaskScope& scope);
Result<std::vector<Run>> list_task_runs(const TaskScope& scope, const std::optional<std::string>& task, uint64_t limit);
// {text, next, run}: at most 1 MiB from `from`, the run's secrets redacted.
Result<nlohmann::json> task_run_log(const TaskScope& scope, std::string_view id, uint64_t from);

// ---- task secrets and shown texts ---------------------------------------
// Whether a secret of this scope may be handed to the task: it reaches
// checks at all, and its `checks` name "task:<task>" or "task:*".
bool secret_reaches_task(const std::vector<std::string>& checks, bool reaches_checks, std::string_view task);
Result<std::string> task_secret_value(const TaskScope& scope, std::string_view secret, std::string_view task);
void set_run_why(bool is_host, Run& run, std::string_view detailed, std::string_view shown);
void set_run_why_for_backend(bool is_host, Run& run, std::string_view detailed, std::string_view shown);
std::string task_backend_label(const TaskScope& scope, std::string_view backend);

// ---- the registry of active runs ----------------------------------------
std::optional<seam::Cancel> register_task_run(const TaskScope& scope, const Run& run);
void unregister_task_run(std::string_view id);
bool task_run_registered(std::string_view id);
std::vector<std::string> task_run_secret_texts(std::string_view id);

// ---- the run's life -----------------------------------------------------
Result<Run> create_task_run(const TaskScope& scope, std::string_view task_name, const config::Task& task,
                            std::string_view by);
bool cancel_task_run(const TaskScope& scope, std::string_view id, std::string_view by);
// With `mine` false: the runs of other daemon processes; true: this one's
// that have no watcher. The number adopted.
size_t adopt_task_runs(const TaskScope& scope, bool mine);

Result<uint64_t> parse_duration_text(std::string_view text);
std::vector<std::string> platform_requirements(const std::optional<std::string>& os,
                                               const std::optional<std::string>& arch);

// A line on standard error, flushed.
void say_task_line(const std::string& line);

// The base of the pause after a machine fault (30 s); tests shorten it.
void set_task_fault_pause_base(uint64_t secs);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::RunLease> {
  using T = halvorix::daemon::RunLease;
  static constexpr std::string_view name = "Lease";
  static constexpr auto keys = KeyList{key("id", &T::id, must), key("dir", &T::dir, must)};
};

template <>
struct halvorix::base::Shape<halvorix::daemon::Run> {
  using T = halvorix::daemon::Run;
  template <const auto& Words>
  static constexpr KeyRule kMustWord{.required = true, .array_default = false, .words = Words.data(),
                                     .word_count = Words.size()};
  template <const auto& Words>
  static constexpr KeyRule kOmittedWord{.omit_empty = true, .words = Words.data(), .word_count = Words.size()};
  static constexpr std::string_view name = "Run";
  static constexpr auto keys = KeyList{
      key("id", &T::id, must),           key("task", &T::task, must),
      key("argv", &T::argv, must),       key("requires", &T::requires_),
      key("priority", &T::priority, kMustWord<halvorix::daemon::kRunPriorities>),
      key("state", &T::state, kMustWord<halvorix::daemon::kRunStates>),
      key("why", &T::why),               key("said", &T::said, omit_empty),
      key("outcome", &T::outcome, kOmittedWord<halvorix::daemon::kRunOutcomes>),
      key("code", &T::code, omit_empty),
      key("by", &T::by, must),           key("asked", &T::asked, must),
      key("started", &T::started, omit_empty), key("ended", &T::ended, omit_empty),
      key("backend", &T::backend, omit_empty), key("lease", &T::lease, omit_empty),
      key("budget", &T::budget, omit_empty), key("until", &T::until, omit_empty),
      key("deadline", &T::deadline),     key("attempts", &T::attempts),
      key("cpu", &T::cpu, omit_empty),   key("daemon", &T::daemon, must),
      key("engine", &T::engine, must),   key("spec", &T::spec, must),
      key("minutes", &T::minutes),       key("cost", &T::cost)};
};
