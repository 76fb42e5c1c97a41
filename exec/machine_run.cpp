// Running an admitted job on a machine (this machine, an ssh host, a joined
// host), and what the machine adds around the run: the job's script (built
// by job_script around the job's body), its mark, the reap of a joined
// host's leftovers, and the notes taken after it.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "bound/deadlines.hpp"
#include "config/backend.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"
#include "exec/disk_prune.hpp"
#include "exec/disk_readings.hpp"
#include "exec/host_link.hpp"
#include "exec/job_marks.hpp"
#include "exec/job_script.hpp"
#include "exec/kept_checks.hpp"
#include "exec/lost_host.hpp"
#include "exec/machine_backend.hpp"
#include "exec/machine_script.hpp"
#include "exec/phase_marker.hpp"
#include "exec/pids_room.hpp"
#include "exec/process_run.hpp"
#include "exec/progress_watch.hpp"
#include "exec/run_findings.hpp"
#include "exec/run_endings.hpp"
#include "exec/runner_routines.hpp"
#include "exec/runner_seams.hpp"
#include "exec/script_texts.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_machine_run {

// The first number after `key` and a space on a line of the output.
std::vector<std::optional<uint64_t>> line_numbers(std::string_view output, std::string_view key, size_t count) {
  std::vector<std::optional<uint64_t>> out(count);
  for (std::string_view line : core::output_lines(output)) {
    std::string_view l = base::trim_unicode_space(line);
    if (!l.starts_with(key) || l.size() < key.size() + 1 || l[key.size()] != ' ') continue;
    const auto words = base::unicode_words(l.substr(key.size()));
    for (size_t i = 0; i < count && i < words.size(); ++i) out[i] = read_u64(words[i]);
    return out;
  }
  return out;
}

// Whether the run was short of disk or killed for memory, on a machine whose
// disk and kernel counters the daemon can read.
void oom_note(const MachineBackend& m, const RunRequest& req, RunResult& r, const std::optional<ScopeFigures>& scope) {
  if (req.dir.empty()) return;
  const std::string d = shell_quote(req.dir);
  std::string probe = fmt::format("W={}\n", shell_quote(m.entry.workdir));
  probe += "avail() { df -Pk \"$W\" | awk -v f=4 'NR==2 { print $f }'; }\n";
  probe += fmt::format("echo \"halvorix-free $(avail) $(du -sk {} 2>/dev/null | awk -v f=1 '{{ print $f }}')\"\n", d);
  probe += fmt::format(
      "echo \"halvorix-oom $(cat {}.halvorix-oom 2>/dev/null) $(awk '$1 == \"oom_kill\" {{ print $2 }}' /proc/vmstat "
      "2>/dev/null)\"\n",
      d);
  auto done = run_script_on_machine(m, probe, 60, seam::new_cancel());
  if (!done) return;
  const auto free = line_numbers(done->output, "halvorix-free", 2);
  if (free[0]) {
    const uint64_t want_kib = (work_dir_want(m, req.dir) + 1023) / 1024;
    const uint64_t size = free[1].value_or(0);
    const uint64_t still = want_kib > size ? want_kib - size : 0;
    r.disk_full = *free[0] == 0 || *free[0] < still;
  }
  if (scope) {
    r.oom_killed = scope->oom_kill > 0;
    return;
  }
  const auto counts = line_numbers(done->output, "halvorix-oom", 2);
  if (!counts[0] || !counts[1]) return;
  r.oom_killed = *counts[1] > *counts[0] && killed_by_signal_9(r.exited, r.code, r.output);
}

// How large the job's work dir grew. On this machine, for checks that run as
// the daemon's own user, the daemon measures the dir itself (what `du`
// would, without the probe's processes); elsewhere the probe measures it as
// the machine's user.
void disk_use_note(const MachineBackend& m, const RunRequest& req, RunResult& r) {
  if (req.dir.empty()) return;
  std::optional<uint64_t> kib_here;
  if (m.entry.kind == config::Kind::local && !m.entry.run_as) {
    kib_here = tree_size_kib(req.dir);
    if (!kib_here) return;
  }
  std::vector<std::optional<uint64_t>> kib{kib_here};
  if (!kib_here) {
    const std::string probe = fmt::format(
        "cd / || exit 97\nset -- $(du -sk {} 2>/dev/null)\necho \"halvorix-dir $1\"\n", shell_quote(req.dir));
    auto done = run_script_on_machine(m, probe, 300, seam::new_cancel());
    if (!done) return;
    kib = line_numbers(done->output, "halvorix-dir", 1);
  }
  if (!kib[0]) return;
  if (!r.disk_use) r.disk_use = DiskUse{};
  r.disk_use->bytes = *kib[0] * 1024;
  r.disk_use->measured = true;
  r.disk_use->source = "du";
  machine_footprint_record(m.machine_key(), r.disk_use->bytes);
  note_dir_peak(m.machine_key(), r.disk_use->bytes);
}

// The notes a machine adds to a run that gave a result.
void after_run(const MachineBackend& m, const RunRequest& req, const seam::Cancel& cancel,
               const std::optional<CpuGrant>& grant, RunResult& r) {
  settle_phase(r);
  const auto scope = runner_seams().scope_figures(r.output);
  if (scope && m.entry.kind == config::Kind::local) runner_meter()->learn(*scope, r.elapsed_secs);
  if (grant) {
    r.resources = ResourceReport{grant->in_cgroup ? "cgroup" : "nice", grant->share.cpus, grant->share.weight, scope};
  }
  // A run its compiler cache failed marks the machine: its shared services
  // are checked before more checks run there.
  if (cache_wrapper_failure(r.exited ? std::optional<int32_t>(r.code) : std::nullopt, r.output))
    mark_stall(m.machine_key());
  const bool here_or_ssh = m.entry.kind == config::Kind::local || m.entry.kind == config::Kind::ssh;
  if (!here_or_ssh) return;
  // An ssh run that lost its host is the machine's failure, to run again.
  if (m.entry.kind == config::Kind::ssh) dropped_host_note(m, r);
  if (!(r.exited && r.code == 0)) oom_note(m, req, r, scope);
  if (!m.held_slot(req.dir).empty() && !cancel.is_cancelled()) disk_use_note(m, req, r);
}

// A joined host whose job still runs after its stop: the reap goes to it again.
void reap_again_on_host(const MachineBackend& m, const RunRequest& req, std::string_view mark, RunResult& r) {
  const std::string job = req.cleanup_label.empty() ? req.name : req.cleanup_label;
  auto done = run_script_on_machine(m, reap_script(req.dir, mark), 60, seam::new_cancel());
  if (!done) {
    note_cleanup_failure(job, fmt::format("on {}: the job's group may still run in {}: the second cancel failed: {}",
                                          m.name, job, done.error().to_string()));
    return;
  }
  for (std::string_view l : core::output_lines(done->output, true)) {
    if (l.find("halvorix-cleanup-failed") == std::string_view::npos) continue;
    note_cleanup_failure(job, fmt::format("on {}: {} still running in {} after a second cancel", m.name, l, job));
    return;
  }
  r.output += fmt::format("\nhalvorix: the host's cancel was sent again; {} leftover process(es) reaped\n",
                          reaped_pids(done->output).size());
}

// Lets go of the job's mark however the run ends.
struct MarkHold {
  std::string mark;
  ~MarkHold() { drop_mark(mark); }
};

// The job's environment by name; a name given twice keeps its last value.
std::map<std::string, std::string> job_env(const EnvPairs& pairs) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : pairs) env.insert_or_assign(name, value);
  return env;
}

Result<RunResult> run_on_machine(MachineBackend& m, const RunRequest& req, const seam::Cancel& cancel,
                                 const OutputSink& sink, std::optional<std::optional<uint64_t>> watched,
                                 const CheckContext* check = nullptr);

}  // namespace detail_machine_run

Result<RunResult> MachineBackend::run_with_sink(const RunRequest& req, const seam::Cancel& cancel,
                                                const OutputSink& sink) {
  return detail_machine_run::run_on_machine(*this, req, cancel, sink, std::nullopt);
}

namespace detail_machine_run {

// A job's run on the machine; a check's run is watched for progress with
// its quiet window (on this machine and ssh hosts; a joined host's agent
// follows its own jobs).
Result<RunResult> run_on_machine(MachineBackend& m, const RunRequest& req, const seam::Cancel& cancel,
                                 const OutputSink& sink, std::optional<std::optional<uint64_t>> watched,
                                 const CheckContext* check) {
  const config::Backend& entry = m.entry;
  const std::string& name = m.name;
  using config::Kind;
  const MarkHold hold{new_job_mark()};
  const std::string& mark = hold.mark;
  const std::optional<CpuGrant> grant = m.job_cpu_grant(req.dir);
  HX_ASSIGN(const std::string script, job_script(m, req, req.script, job_env(req.env), mark, grant));
  const std::string label = req.cleanup_label.empty() ? req.name : req.cleanup_label;
  const std::string wrapped = wrap_job_script(script, WrappedJob{req.dir, mark});

  RunResult r;
  if ((entry.kind == Kind::local || entry.kind == Kind::ssh) && check && !check->state_dir.empty()) {
    HX_ASSIGN(r, run_kept_check(m, req, cancel, *check, wrapped, mark, grant));
  } else if (entry.kind == Kind::local || entry.kind == Kind::ssh) {
    ScopeStart scope;
    if (entry.kind == Kind::local)
      scope = scope_prefix(m, mark, grant ? std::optional<RunningShare>(grant->share) : std::nullopt);
    PidsRoomHold room(scope.room);
    HX_ASSIGN(bound::Command c, machine_command(m, scope.words));
    // The job lowers its session's priority: a session of its own keeps the
    // daemon's as it is.
    c.own_session = true;
    // A wrapper that holds the job's mark from its start need not start again to hold it
    // (sudo drops it: a run-as wrapper does).
    if (entry.kind == Kind::local) c.env["HALVORIX_HOLD"] = mark;
    ProcessRun run;
    run.command = std::move(c);
    run.input = wrapped;
    run.limit = bound::seconds_as_duration(req.limit_secs);
    run.cancel = cancel;
    run.keep_stdin_open = true;
    run.job = JobRecord{req.dir, mark, label};
    if (auto start = runner_seams().start_meter; start && entry.kind == Kind::local)
      run.meter = [start, cgroup = scope.cgroup](int32_t pgid) { return start(pgid, cgroup); };
    run.started = req.started_group;
    run.sink = sink;
    if (watched) {
      if (*watched) run.quiet = std::chrono::seconds(**watched);
      run.watch_key = m.machine_key();
    }
    HX_ASSIGN(r, run_process(run));
    // What the job left in its room ends with it.
    if (const std::string said = room.end(); !said.empty()) {
      if (sink) sink(said);
      r.output += said;
    }
  } else if (entry.kind == Kind::host) {
    HX_TRY(host_ready(m));
    HX_ASSIGN(const std::string tenant, run_tenant(m, req.name));
    HX_ASSIGN(HostRunOutcome o,
              run_on_host(name, *entry.host, tenant, *entry.run_as, wrapped, req.limit_secs, cancel, label));
    const bool still = o.still_running;
    r = host_run_result(std::move(o));
    if (still) reap_again_on_host(m, req, mark, r);
    if (sink) sink(r.output);
  } else {
    return fail("{} is not a built-in backend", name);
  }
  after_run(m, req, cancel, grant, r);
  return r;
}

}  // namespace detail_machine_run

RunResult after_check_run(const MachineBackend& machine, const RunRequest& req, const seam::Cancel& cancel,
                          RunResult result) {
  detail_machine_run::after_run(machine, req, cancel, machine.job_cpu_grant(req.dir), result);
  return result;
}

// A check's run: the job's run on the machine, watched for progress. Given
// a state directory, on this machine or an ssh host, it runs detached there
// and outlives the daemon (kept_checks).
Result<RunResult> MachineBackend::run_check(const RunRequest& req, const seam::Cancel& cancel, const OutputSink& sink,
                                            const CheckContext& check) {
  if (auto down = shared_service_down(*this)) return std::move(*down);
  return detail_machine_run::run_on_machine(*this, req, cancel, sink, check.quiet_secs, &check);
}

namespace detail_machine_run {

// Whether a program of that name runs here: a path that names an executable
// file, or a name found so along this process's PATH.
bool runnable_here(const std::string& program) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return executable(program);
  const char* env = std::getenv("PATH");
  std::string_view rest = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && executable(fmt::format("{}/{}", dir, program))) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool user_exists(const std::string& user) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  return ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

// What a local backend that runs its checks as another user needs here, its
// user and `sudo`, looked for before anything is run, so that a missing one
// is said as such.
Status run_as_ready(const MachineBackend& m) {
  if (m.entry.kind != config::Kind::local || !m.entry.run_as || !m.entry.prefix.empty()) return ok();
  const std::string& user = *m.entry.run_as;
  if (!runnable_here(m.sudo))
    return fail("`{}` is not installed on this machine: checks run as {} through `{} -n -u {}`; install it, and {}", m.sudo,
                user, m.sudo, user, config::check_user_how(user));
  if (!user_exists(user)) return fail("there is no user `{}` on this machine: {}", user, config::check_user_how(user));
  return ok();
}

}  // namespace detail_machine_run

// Whether the machine answers and runs commands. On this machine it also
// says, once per process, whether checks get a resource scope of their own.
Status MachineBackend::test_connection() {
  HX_TRY(detail_machine_run::run_as_ready(*this));
  if (entry.kind == config::Kind::local) scope_probe_once();
  HX_ASSIGN(RunResult r, run_script_on_machine(*this, "git --version\n", 30, seam::new_cancel()));
  if (r.exited && r.code == 0) return ok();
  return fail("{}: {}", name, base::trim_unicode_space(r.output));
}

}  // namespace halvorix::exec
