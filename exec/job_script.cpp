#include "exec/job_script.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "exec/cache_adapters.hpp"
#include "exec/env_name.hpp"
#include "exec/run_as_prelude.hpp"
#include "exec/run_sampler.hpp"
#include "exec/script_texts.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_job_script {

// The machine's reading after the job: its processors and its memory. The
// memory line is read by the shell itself (no program started for it), and
// nproc is started alone (a redirection inside the substitution would cost a
// shell more).
constexpr std::string_view kLocalReading =
    "if [ -r /proc/meminfo ]; then { __v=$(nproc); } 2>/dev/null; __k=; while read -r __a __b __c; do [ \"$__a\" = "
    "MemTotal: ] && [ \"$__c\" = kB ] && case $__b in ''|*[!0-9]*) ;; *) __k=$__b;; esac && break; done "
    "</proc/meminfo 2>/dev/null; echo \"halvorix-res: how=outside vcpus=$__v memory_total=${__k:+$((__k * "
    "1024))}\"; fi\n";

// The kernel's count of processes killed for memory before the job, read by
// the shell itself into `file` (left empty when the count is not there; a
// file that cannot be written says nothing in the job's output). The
// file is taken whole at once: a line-by-line read makes the kernel build it
// again for every line, which costs more than a program.
std::string oom_snapshot(std::string_view file) {
  return fmt::format(
      "{{ __o=; mapfile -t __l </proc/vmstat; for __a in \"${{__l[@]}}\"; do case $__a in \"oom_kill \"*) "
      "__o=${{__a#oom_kill }}; break;; esac; done; unset __l __a; [ -z \"$__o\" ] || echo \"$__o\"; }} 2>/dev/null "
      "> {}\n",
      shell_quote(file));
}

// The lease id of a leased work directory of the machine, when it has one.
struct LeaseState {
  bool leased = false;
  std::optional<std::string> id;
};

LeaseState lease_state(const MachineBackend& machine, const std::string& dir) {
  LeaseState state;
  const auto held = machine.machine_runs_of();
  state.leased = std::find(held.begin(), held.end(), dir) != held.end();
  if (!state.leased) return state;
  auto owners = machine_tables().slot_owner.lock();
  if (auto it = owners->find(SlotKey{machine.machine_key(), dir}); it != owners->end()) state.id = it->second;
  return state;
}

std::string lease_guard(const LeaseState& lease, const std::string& dir) {
  if (!lease.leased) return {};
  const std::string file = shell_quote(dir + ".halvorix-lease");
  if (!lease.id) return fmt::format("touch {} 2>/dev/null\n", file);
  const std::string id = shell_quote(*lease.id);
  return fmt::format(
      "halvorix_lease_guard() {{ [ $? -ne 0 ] && [ \"$(cat {0} 2>/dev/null)\" != {1} ] || return 0; echo "
      "'halvorix: infra: into a lease conflict: another job claimed its work dir while it ran'; exit 97; }}\n"
      "printf '%s\\n' {1} 2>/dev/null > {0} && trap halvorix_lease_guard EXIT\n",
      file, id);
}

}  // namespace detail_job_script

std::string setup_lock_script(std::string_view prefix) {
  const std::string command = fmt::format("{}{}bash --noprofile --norc -c {}", prefix, prefix.empty() ? "" : " ",
                                          shell_quote("rustc --version >/dev/null"));
  std::string s;
  s += "if { [ -f rust-toolchain.toml ] || [ -f rust-toolchain ]; } && command -v rustup >/dev/null 2>&1 ; then\n";
  s += "  __hvx_l=\"${HOME:-$PWD}/.halvorix-setup.lock\"\n";
  s += fmt::format("  if command -v flock >/dev/null 2>&1; then flock \"$__hvx_l\" {}\n", command);
  s += fmt::format("  elif command -v lockf >/dev/null 2>&1; then lockf -k \"$__hvx_l\" {}\n", command);
  s += fmt::format("  else {}; fi </dev/null || :\n", command);
  s += "  unset __hvx_l\n";
  s += "fi\n";
  s += "echo 'halvorix-phase: run'\n";
  return s;
}

Result<std::string> job_script(const MachineBackend& machine, const RunRequest& req, std::string_view body,
                               const std::map<std::string, std::string>& env, std::string_view job_id,
                               const std::optional<CpuGrant>& grant) {
  for (const auto& [name, value] : env) HX_TRY(check_env_name(name));
  HX_ASSIGN(std::string prologue, run_as_prelude(machine.entry));
  const bool local = machine.entry.kind == config::Kind::local;

  std::string s = "exec 2>&1\n";
  if (local) {
    int32_t nice = 10;
    if (grant && grant->nice) nice = std::clamp(*grant->nice, 10, 19);
    // The two lowerings are independent: they run side by side.
    s += fmt::format("renice -n {} -p $$ >/dev/null 2>&1 &\n", nice);
    s += "ionice -c 2 -n 7 -p $$ >/dev/null 2>&1; wait\n";
    s += fmt::format("{{ echo {} > /proc/self/autogroup; }} 2>/dev/null\n", nice);
  }
  s += prologue;
  s += fmt::format("export HALVORIX_JOB={}\n", shell_quote(job_id));
  if (grant) {
    const uint32_t cpus = std::max<uint32_t>(grant->share.cpus, 1);
    s += fmt::format("export HALVORIX_CPUS={}\n", cpus);
    for (const auto& [name, value] : cache_lane_env(cpus)) s += fmt::format("export {}={}\n", name, shell_quote(value));
  }
  for (const auto& [name, value] : env) s += fmt::format("export {}={}\n", name, shell_quote(value));

  const std::string dir = shell_quote(req.dir);
  s += fmt::format("{{ [ -d {0} ] || mkdir -p {0}; }} && cd {0} || exit 97\n", dir);
  s += cache_script_pieces();
  s += detail_job_script::oom_snapshot(req.dir + ".halvorix-oom");
  s += setup_lock_script("");

  std::string text = detail_job_script::lease_guard(detail_job_script::lease_state(machine, req.dir), req.dir);
  text += body;
  std::string heredoc = argument_script("\"$BASH\" -eo pipefail", text);
  if (local) {
    while (heredoc.ends_with('\n')) heredoc.pop_back();
    s += heredoc;
    s += "\n__hvx_rc=$?\n";
    s += detail_job_script::kLocalReading;
    // The job's status as the script's last: given back by a function, where
    // a subshell exiting with it would be one more process.
    s += "__hvx_status() { return \"$1\"; }; __hvx_status \"$__hvx_rc\"\n";
  } else {
    s += wrap_with_sampler(heredoc);
  }
  return s;
}

core::Cpu job_cpu_record(const CpuGrant& grant) {
  return core::Cpu{grant.share.cpus, grant.share.weight, grant.in_cgroup ? "cgroup" : "nice", std::nullopt};
}

}  // namespace halvorix::exec
