#include "daemon/service/jobs/backend_probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "config/names.hpp"
#include "core/clock.hpp"
#include "daemon/boot/side_threads.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/branch_files.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/upkeep/housekeeping.hpp"
#include "exec/build_cache_layers.hpp"
#include "exec/cache_adapters.hpp"
#include "exec/capability_probe.hpp"
#include "exec/closed_paths.hpp"
#include "exec/command_lookup.hpp"
#include "exec/machine_backend.hpp"
#include "exec/machine_script.hpp"
#include "exec/run_findings.hpp"
#include "exec/tenant_rooms.hpp"
#include "seam/warn_once.hpp"

namespace halvorix::daemon {

namespace detail_backend_probe {

// Each machine script of a round runs under this bound, one after another.
constexpr uint64_t kScriptSecs = 60;

// A machine whose checks run under a user of their own.
bool isolated(const config::Backend& b) {
  return (b.kind == config::Kind::local || b.kind == config::Kind::host) && b.run_as.has_value();
}

exec::RoomScriptRunner machine_runner(const exec::MachineBackend& m) {
  return [&m](const std::string& script, uint64_t limit) -> Result<exec::RoomScriptRun> {
    HX_ASSIGN(exec::RunResult r, exec::run_script_on_machine(m, script, limit, seam::new_cancel()));
    return exec::RoomScriptRun{r.exited, r.code, std::move(r.output)};
  };
}

// Capabilities asked of the machine itself, as its checks would see them.
Result<exec::ProbeAnswers> probe_machine(const exec::MachineBackend& m, const std::vector<std::string>& names) {
  HX_ASSIGN(exec::RunResult r, exec::run_as_checks_run(m, exec::capability_probe_script(names), kScriptSecs));
  if (!(r.exited && r.code == 0)) return fail("probing {}: {}", m.name, base::trim_unicode_space(r.output));
  return exec::read_probe_output(m.name, r.output, names);
}

// The commands looked up on the machine, as its checks would see them.
Result<exec::CommandLookup> lookup_on_machine(const exec::MachineBackend& m, const std::vector<std::string>& commands) {
  HX_ASSIGN(exec::RunResult r, exec::run_as_checks_run(m, exec::command_lookup_script(commands), kScriptSecs));
  if (!(r.exited && r.code == 0))
    return fail("looking up commands on {}: {}", m.name, base::trim_unicode_space(r.output));
  return exec::read_command_lookup(r.output);
}

// The branch files of every registered repo as its target holds them; a
// file that does not read or parse is left out.
std::vector<config::BranchFile> tenant_branch_files(TenantService& service) {
  std::vector<config::BranchFile> out;
  auto repos = load_repos(service.tenant_store());
  if (!repos) return out;
  for (const Repo& repo : *repos)
    for (const std::string& stem : config::ci_branch_names(ci_files_on_target(service, repo))) {
      auto text = read_ci_file_on_target(service, repo, stem);
      if (!text) continue;
      if (auto file = config::parse_branch_file(*text)) out.push_back(std::move(*file));
    }
  return out;
}

std::vector<std::string> requirements_of(const std::vector<config::BranchFile>& files) {
  std::vector<std::string> out;
  for (const config::BranchFile& f : files)
    for (const auto& [name, check] : f.checks)
      for (std::string& cap : config::check_capabilities(f, name)) out.push_back(std::move(cap));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace detail_backend_probe

bool probe_filter(std::string_view name, const config::Backend& entry) {
  return exec::backend_profile(name, entry).ephemeral;
}

void probe_thread_main(ProbeTask task) {
  using namespace detail_backend_probe;
  const uint64_t now = core::now_unix_secs();
  const seam::TenantStore store = task.service->tenant_store();
  const std::map<std::string, config::Backend> enabled = config::enabled_backends(task.backends);
  std::map<std::string, exec::Probed> views;
  std::map<std::string, std::string> backend_notes;
  std::map<std::string, std::string> requirement_notes;
  std::map<std::string, CommandsFound> commands;
  bool unmeasured = false;

  // 1. Fresh machines per job are not probed: their last record stands.
  for (const auto& [name, entry] : enabled)
    if (probe_filter(name, entry))
      views[name] = exec::capability_view(exec::read_capabilities(store, name), task.requirements, now).record;

  // 2. The tenants' rooms and, where checks run as a user of their own, the
  // build caches' roots.
  for (const auto& [name, entry] : enabled) {
    const exec::MachineBackend m = exec::new_machine_backend(name, entry);
    const std::optional<uint32_t> own_uid =
        entry.kind == config::Kind::local ? std::optional<uint32_t>(::getuid()) : std::nullopt;
    Status rooms = exec::rooms_with_closed_paths(name, entry, task.roster, [&](std::vector<std::string> closed) {
      return exec::make_tenant_rooms(name, entry, closed, std::nullopt, machine_runner(m), own_uid);
    });
    if (!rooms) {
      backend_notes[name] = rooms.error().to_string();
      continue;
    }
    if (isolated(entry))
      for (std::string_view adapter : exec::cache_adapter_names())
        (void)exec::run_script_on_machine(m, exec::cache_root_check_script(entry.workdir, adapter, task.tenant),
                                          kScriptSecs, seam::new_cancel());
  }

  // 3. Capabilities and commands of the machines the daemon reaches itself.
  for (const auto& [name, entry] : enabled) {
    if (entry.kind != config::Kind::local && entry.kind != config::Kind::ssh) continue;
    if (backend_notes.contains(name)) continue;
    const exec::MachineBackend m = exec::new_machine_backend(name, entry);
    if (!task.requirements.empty()) {
      const std::string fingerprint = exec::environment_digest(entry);
      if (auto answers = probe_machine(m, task.requirements)) {
        auto written = exec::write_capabilities(store, name, fingerprint, *answers, now);
        if (written)
          views[name] = exec::grant_git_history(std::move(*written), task.requirements);
        else
          unmeasured = true;
      } else {
        // A failed probe leaves the record it found last, when it was
        // measured under these settings.
        exec::Probed stored = exec::read_capabilities(store, name);
        if (stored.at != 0 && stored.env == fingerprint)
          views[name] = exec::grant_git_history(std::move(stored), task.requirements);
        else
          unmeasured = true;
      }
    }
    const std::vector<std::string> needed = exec::required_commands(name, entry, task.tenant_branch_files);
    auto found = lookup_on_machine(m, needed);
    if (!found) {
      backend_notes[name] = fmt::format("environment: {}", found.error().to_string());
      continue;
    }
    CommandsFound seen;
    seen.path = found->path.value_or("");
    for (const std::string& c : needed)
      if (config::is_plain_name(c))
        seen.found[c] = std::find(found->missing.begin(), found->missing.end(), c) == found->missing.end();
    commands[name] = std::move(seen);
    if (auto note = exec::missing_tool_note(found->missing, name, found->path.value_or("")))
      backend_notes[name] = std::move(*note);
  }

  // 4. A requirement no backend serves; none while a backend's capabilities
  // are unknown.
  if (!task.requirements.empty() && !unmeasured)
    for (const std::string& r : task.requirements) {
      exec::CapabilityPlacement placed = exec::place_by_capabilities(views, {r});
      if (placed.reason) requirement_notes[r] = std::move(*placed.reason);
    }

  // 5. The notes go to the service.
  store_environment_notes(*task.service, std::move(backend_notes), std::move(requirement_notes), std::move(commands),
                          task.changed);
}

void store_environment_notes(TenantService& service, std::map<std::string, std::string> backend_notes,
                             std::map<std::string, std::string> requirement_notes,
                             std::map<std::string, CommandsFound> commands, bool changed) {
  {
    auto notes = service.environment_notes.lock();
    changed = changed || notes->backends != backend_notes || notes->requirements != requirement_notes;
    notes->backends = std::move(backend_notes);
    notes->requirements = std::move(requirement_notes);
    notes->commands = std::move(commands);
  }
  if (!changed) return;
  std::set<std::string> repos;
  // A move given up for want of a backend is tried again on what is there now.
  {
    auto given_up = service.given_up.lock();
    for (const auto& [key, at] : *given_up) repos.insert(key.first);
    given_up->clear();
  }
  {
    auto waits = service.wait_notes.lock();
    for (auto it = waits->begin(); it != waits->end();) {
      if (it->second.why.starts_with("environment: ")) {
        repos.insert(it->first.first);
        it = waits->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& repo : repos) events::mark_repo_due(service, repo, "environment");
}

void start_backend_probe(const std::shared_ptr<TenantService>& service) {
  using namespace detail_backend_probe;
  const ProbeDue due = probe_step(*service);
  if (!due.due) return;
  auto in_force = effective_backends(*service);
  if (!in_force) return;
  ProbeTask task;
  task.service = service;
  task.tenant = service->tenant;
  task.changed = due.changed;
  for (const auto& [name, b] : *in_force) task.backends.emplace(name, b.backend);
  task.tenant_branch_files = tenant_branch_files(*service);
  task.requirements = requirements_of(task.tenant_branch_files);
  // Jobs on fresh machines observe what the checks ask for.
  exec::want_capabilities(task.requirements);
  task.roster = load_install_roster(*service);
  const std::string tenant = service->tenant;
  try {
    std::thread([task = std::move(task)]() mutable {
      SideThreadMark mark(task.tenant, std::string(kBackendProbeThread));
      const std::shared_ptr<TenantService> held = task.service;
      // A round that panics ends without notes (the last ones stand) and is
      // kept with the tenant's panics; it never takes the daemon down.
      try {
        probe_thread_main(std::move(task));
      } catch (...) {
        (void)service_caught_panic(*held, std::current_exception());
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The pass goes on; the gate opens again at the next change or in 600 s.
    seam::journal_line(fmt::format("{} backend probe", tenant), fmt::format("no thread for its round: {}", e.what()));
  }
}

}  // namespace halvorix::daemon
