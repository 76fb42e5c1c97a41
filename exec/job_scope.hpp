#pragma once
// The resource scope of a local check job: a transient systemd scope unit
// "halvorix-job-<id>" in the slice "halvorix.slice", with memory, swap and
// processor limits, so the kernel kills the job and not the daemon when
// memory runs out, and the job's processor time, memory peak and OOM kills
// can be read from its own cgroup. A small wrapper inside the scope makes the
// job the first choice of the OOM killer, prints the scope's counters on one
// "halvorix: scope: " line after it, and turns an OOM kill into exit 97.
//
// Detection runs once per process. A machine without a usable scope (no
// cgroup v2, no systemd user manager, a failing trial) runs every local job
// in the daemon's own cgroup under `oom_only_wrapper`; that is said once on
// standard error (the decision's line, by the runner's scope_probe_once) and
// in the machine backend's self-check.
//
// The check runner calls local_scope_prefix (or the pieces) when it starts a
// local job and parse_scope_line on its output afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "exec/compute_backend.hpp"
#include "exec/cpu_grant.hpp"

namespace halvorix::exec {

inline constexpr std::string_view kScopeProgram = "systemd-run";
inline constexpr std::string_view kScopeSlice = "halvorix.slice";
inline constexpr std::string_view kScopeUnitPrefix = "halvorix-job-";
// The exit status by which a job's wrapper or script says that the
// infrastructure failed, not the check.
inline constexpr int kInfraExit = 97;

// Where detection and the clean-up look on this machine; tests point these at
// folders of their own.
struct ScopeHost {
  std::string proc_root = "/proc";
  std::string cgroup_root = "/sys/fs/cgroup";
  std::string run_user_root = "/run/user";
};

struct JobScope {
  std::string program;           // "systemd-run"
  std::string cgroup_root;       // "/sys/fs/cgroup"
  std::string self_cgroup_file;  // "/proc/self/cgroup"
  std::optional<std::string> runtime_dir;
  uint64_t mem_total = 0;  // bytes; 0 when unknown
  uint64_t swap_total = 0;
  friend bool operator==(const JobScope&, const JobScope&) = default;
};

// Checks that this process can start scopes and starts one trial scope.
// Fails with the reason as text.
Result<JobScope> detect_job_scope(std::string_view program, const ScopeHost& host = {});

// The process-wide outcome of detection, decided at the first call.
struct ScopeDecision {
  std::optional<JobScope> scope;
  std::optional<std::string> missing;  // the sentence that says there is none
  std::optional<std::string> why;      // why there is none
  std::string line;                    // the one line to say on standard error
};
ScopeDecision decide_job_scope(std::string_view program, const ScopeHost& host = {});
std::optional<JobScope> process_job_scope();
// The machine backend's self-check of a local backend: nothing when local
// jobs get scopes of their own, else the sentence that says they do not.
std::optional<std::string> job_scope_self_check();
// Why local jobs get no scope of their own (the runner's probe, which says
// its own sentence around it), nothing when they do.
std::optional<std::string> job_scope_missing_reason();

// (memory limit, swap limit) in bytes for a job of the backend.
std::pair<uint64_t, uint64_t> scope_memory_limits(const JobScope& scope, const config::Backend& backend);

// One or more ASCII letters, digits, "-", "." or "_".
bool is_unit_name(std::string_view name);

// The words that start a job inside its scope; the job's command follows.
// Fails with "`{}` is not a unit name".
Result<std::vector<std::string>> scope_argv(const JobScope& scope, std::string_view unit,
                                            const std::optional<RunningShare>& share, uint64_t memory_limit,
                                            uint64_t swap_limit);
// The words used instead when there is no scope: the job's OOM score at its
// highest, in the daemon's own cgroup.
std::vector<std::string> oom_only_wrapper();

// The words in front of a local job's command: its scope's when there is a
// scope (and the unit name is good), else oom_only_wrapper.
std::vector<std::string> local_scope_prefix(const std::optional<JobScope>& scope, const config::Backend& backend,
                                            std::string_view unit, const std::optional<RunningShare>& share);

// The cgroup directory that the scope of unit `unit` gets under this
// process's systemd user manager (its slice below the manager's own cgroup);
// none when the unit name is bad or the process runs under no user manager.
std::optional<std::string> job_scope_cgroup(const JobScope& scope, std::string_view unit);

// The readings of the last "halvorix: scope: " line of a job's output.
std::optional<ScopeFigures> parse_scope_line(std::string_view output);

// Undoes the older delegated layout of the daemon's service cgroup (the
// daemon in "<unit>.service/daemon", jobs in "<unit>.service/jobs/job-*")
// once no job cgroup is left; gives what it did, or nothing.
std::optional<std::string> reap_delegated_cgroups(const ScopeHost& host = {});

}  // namespace halvorix::exec
