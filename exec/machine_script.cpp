/*
 * Runs a shell script on a backend's machine and returns its exit and output as a RunResult. Local
 * and ssh entries get a command from machine_command whose bash reads the script from standard
 * input, and run_process runs it. Host entries have no such command: host_ready checks the entry,
 * run_on_host carries the script, and host_run_result converts the outcome. Nothing here keeps
 * state between calls.
 */
#include "exec/machine_script.hpp"

#include <cstdlib>

#include "bound/deadlines.hpp"
#include "exec/host_link.hpp"
#include "exec/list_builders.hpp"
#include "exec/process_run.hpp"
#include "exec/run_as_prelude.hpp"
#include "exec/runner_seams.hpp"
#include "exec/script_texts.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

// Must pass before a caller dereferences entry.host and entry.run_as, as run_script_on_machine
// does right after it.
Status host_ready(const MachineBackend& m) {
  if (!m.entry.host || m.entry.host->empty()) return fail("a pull host with no id");
  if (!m.entry.run_as) return fail("a pull host with no run_as: its checks run as a tenant's own user");
  return ok();
}

// A run without an exit code gets code 0 with exited false, so code 0 means success only when
// exited is true.
RunResult host_run_result(HostRunOutcome o) {
  RunResult r;
  r.exited = o.exit.has_value();
  r.code = o.exit.value_or(0);
  r.output = std::move(o.output);
  r.elapsed_secs = o.elapsed_secs;
  return r;
}

// The prefix stands before sudo, so it runs as the daemon's user and only bash changes user.
// Without run_as the words are refused unless unsafe_same_user is set. The list always ends in
// bash's words, so it is never empty.
Result<std::vector<std::string>> local_command_words(const MachineBackend& machine) {
  std::vector<std::string> words = machine.entry.prefix;
  if (machine.entry.run_as) {
    words.push_back(machine.sudo);
    words.insert(words.end(), {"-n", "-u", *machine.entry.run_as, "--"});
  } else if (!machine.entry.unsafe_same_user) {
    return fail("backend `{}` names no run_as: checks never run as the daemon's own user", machine.name);
  }
  words.insert(words.end(), {"bash", "--noprofile", "--norc", "-s"});
  return words;
}

Result<bound::Command> machine_command(const MachineBackend& machine, const std::vector<std::string>& extra) {
  using config::Kind;
  const config::Backend& e = machine.entry;
  switch (e.kind) {
    case Kind::host: return fail("{} is reached over its own connection", machine.name);
    case Kind::brindlow:
    case Kind::ec2: return fail("{} is not a built-in backend", machine.name);
    case Kind::ssh: {
      if (!e.host) return fail("ssh backend with no host");
      std::string remote;
      // ssh hands the remote command to a shell as one string, so prefix words are quoted here to
      // stay separate words there.
      for (const std::string& w : shell_quoted_words(std::nullopt, e.prefix)) remote += w + " ";
      remote += "bash -ls";
      bound::Command c;
      if (!e.ssh_command.empty()) {
        c.program = e.ssh_command.front();
        c.args.assign(e.ssh_command.begin() + 1, e.ssh_command.end());
      } else {
        c.program = machine.ssh;
      }
      c.args.insert(c.args.end(), machine.ssh_args.begin(), machine.ssh_args.end());
      const bound::Deadlines d = bound::current_deadlines();
      // BatchMode makes ssh fail instead of prompting. Three unanswered probes end the connection
      // after about the read deadline: a read of 30 gives an interval of 10. The floor of 1
      // matters because an interval of 0 turns probing off.
      c.args.insert(c.args.end(), {"-o", "BatchMode=yes", "-o", fmt::format("ConnectTimeout={}", d.connect), "-o",
                                   fmt::format("ServerAliveInterval={}", std::max<uint64_t>(1, d.read / 3)), "-o",
                                   "ServerAliveCountMax=3", *e.host, remote});
      return c;
    }
    case Kind::local: {
      HX_ASSIGN(std::vector<std::string> words, local_command_words(machine));
      words.insert(words.begin(), extra.begin(), extra.end());
      bound::Command c(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
      if (e.run_as) c.cwd = "/";
      // Only these five variables pass from the daemon's environment, and an unset one stays
      // unset. Whatever else a job needs must be added to the returned command or set in its
      // script.
      c.clear_env = true;
      for (const char* name : {"PATH", "HOME", "LANG", "USER", "LOGNAME"})
        if (const char* v = std::getenv(name)) c.env[name] = std::string(v);
      return c;
    }
  }
  return fail("{} is not a built-in backend", machine.name);
}

ScopeStart scope_prefix(const MachineBackend& machine, std::string_view unit,
                        const std::optional<RunningShare>& share) {
  if (machine.entry.kind != config::Kind::local) return {};
  auto start = runner_seams().scope_words(machine, unit, share);
  if (!start) return {};
  return std::move(*start);
}

// The part before the first slash wins over bound_tenant: "acme/build/3" gives "acme".
Result<std::string> run_tenant(const MachineBackend& machine, std::string_view run_name) {
  if (const size_t slash = run_name.find('/'); slash != std::string_view::npos)
    return std::string(run_name.substr(0, slash));
  if (machine.entry.bound_tenant) return *machine.entry.bound_tenant;
  return fail("{}: a run with no tenant", machine.name);
}

Result<RunResult> run_script_on_machine(const MachineBackend& machine, std::string_view script, uint64_t limit_secs,
                                        const seam::Cancel& cancel) {
  using config::Kind;
  const config::Backend& e = machine.entry;
  const auto limit = bound::seconds_as_duration(limit_secs);
  // Must come before the next branch, which also matches local entries and so sees only those with
  // run_as. Here the script goes in unwrapped.
  if (e.kind == Kind::local && !e.run_as) {
    HX_ASSIGN(bound::Command c, machine_command(machine, {}));
    ProcessRun run;
    run.command = std::move(c);
    run.input = std::string(script);
    run.limit = limit;
    run.cancel = cancel;
    if (auto start = runner_seams().start_meter)
      run.meter = [start](int32_t pgid) { return start(pgid, std::nullopt); };
    return run_process(run);
  }
  if (e.kind == Kind::local || e.kind == Kind::ssh) {
    HX_ASSIGN(bound::Command c, machine_command(machine, {}));
    ProcessRun run;
    run.command = std::move(c);
    run.input = wrap_job_script(script, std::nullopt);
    run.limit = limit;
    run.cancel = cancel;
    run.keep_stdin_open = true;
    return run_process(run);
  }
  if (e.kind == Kind::host) {
    HX_TRY(host_ready(machine));
    // There is no run name to take a tenant from here, so only the bound one will do.
    if (!e.bound_tenant) return fail("{}: a run with no tenant", machine.name);
    HX_ASSIGN(HostRunOutcome o, run_on_host(machine.name, *e.host, *e.bound_tenant, *e.run_as,
                                            wrap_job_script(script, std::nullopt), limit_secs, cancel, std::nullopt));
    return host_run_result(std::move(o));
  }
  return fail("{} is not a built-in backend", machine.name);
}

Result<RunResult> run_as_checks_run(const MachineBackend& machine, std::string_view script, uint64_t limit_secs) {
  HX_ASSIGN(std::string prelude, run_as_prelude(machine.entry));
  // Comes first so that the prelude's own errors reach the output too. The script is appended with
  // no separator, so the prelude must end its last line itself.
  std::string s = "exec 2>&1\n";
  s += prelude;
  s += script;
  return run_script_on_machine(machine, s, limit_secs, seam::new_cancel());
}

}  // namespace halvorix::exec
