#include "daemon/service/pass/runner_reaping.hpp"
#include "daemon/service/pass/bill_sweep.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bound/outbound.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/hide_install_compute.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/jobs/stall_records.hpp"
#include "core/clock.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tenant_backends.hpp"
#include "exec/decimal.hpp"
#include "exec/detached_run.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "exec/adapters/ec2_entry_points.hpp"
#include "exec/disk_readings.hpp"
#include "exec/job_scope.hpp"
#include "exec/machine_backend.hpp"
#include "exec/machine_reaping.hpp"
#include "exec/remote/brindlow_backend.hpp"
#include "exec/service_canaries.hpp"
#include "zazo/hardened.hpp"
#include "daemon/service/judging/judged_refs.hpp"

namespace halvorix::daemon {

namespace detail_runner_reaping {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kReapEvery{300};
constexpr std::chrono::seconds kLeaseAge{120};

// The last reap of each tenant's service of this home.
bool reap_due(const TenantService& service) {
  static std::mutex mu;
  static std::map<std::string, Clock::time_point> last;
  const std::string key = fmt::format("{}\n{}", service.home.string(), service.tenant);
  std::lock_guard lock(mu);
  const auto now = Clock::now();
  auto it = last.find(key);
  if (it != last.end() && now - it->second < kReapEvery) return false;
  last.insert_or_assign(key, now);
  return true;
}

std::string slot_name(std::string_view job) {
  std::string out;
  for (char c : job) {
    if (c == '/') out += "__";
    else out += c;
  }
  return out;
}

std::string_view without_slot_number(std::string_view dir) {
  const size_t tilde = dir.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 == dir.size()) return dir;
  for (char c : dir.substr(tilde + 1))
    if (c < '0' || c > '9') return dir;
  return dir.substr(0, tilde);
}

bool local_or_ssh(const config::Backend& b) { return b.kind == config::Kind::local || b.kind == config::Kind::ssh; }

void give_back_stale_leases(TenantService& service) {
  std::set<std::string> held;
  for (const auto& [name, count] : lease_holds())
    if (count > 0) held.insert(name);
  for (const auto& [key, dir] : exec::stale_slots({}, kLeaseAge)) {
    if (slot_held_by(dir, held)) continue;
    if (!exec::give_back_slot(key, dir, kLeaseAge)) continue;
    const std::string backend = key.substr(0, key.find('|'));
    record_heal(service, "reaped.lease", dir, fmt::format("a lease on {} held by no running check: given back", backend));
  }
}

void sweep_own_machines(TenantService& service) {
  auto own = load_tenant_backends(service.tenant_store());
  if (!own) return;
  std::set<std::string> swept;
  for (const auto& [name, entry] : *own) {
    if (!local_or_ssh(entry)) continue;
    const exec::MachineBackend m = exec::new_machine_backend(name, entry);
    if (!swept.insert(m.machine_key()).second) continue;
    auto found = exec::sweep_machine(m);
    if (!found) {
      record_failed_heal(service, "reaped.process", name,
                         fmt::format("the sweep could not run: {}", found.error().to_string()));
      continue;
    }
    if (found->empty()) continue;
    record_heal(service, "reaped.process", name,
                fmt::format("{} process(es) left by jobs no longer running: {}", found->size(),
                            fmt::join(*found, " ")));
  }
}


// Set while the process's one `machines` thread runs, whatever the tenant.
std::atomic<bool> machines_running{false};

// The backends in force whose machines the install rents: runner-service
// accounts, whose runners the thread gives back (EC2 machines join them
// once their fleet can be reaped), and EC2 entries, whose bills it
// reconciles.
struct Rented {
  std::vector<std::pair<std::string, config::Backend>> runners;
  std::map<std::string, config::Backend> machines;  // the EC2 entries
  bool billed = false;
};
Rented rented_backends(TenantService& service) {
  Rented out;
  auto in_force = effective_backends(service);
  if (!in_force) return out;
  for (const auto& [name, b] : *in_force) {
    if (b.backend.kind == config::Kind::brindlow) out.runners.emplace_back(name, b.backend);
    if (b.backend.kind == config::Kind::ec2) out.machines.emplace(name, b.backend);
    if (b.backend.kind == config::Kind::brindlow || b.backend.kind == config::Kind::ec2) out.billed = true;
  }
  return out;
}

// Starts the `machines` thread for the tenant's rented backends unless one
// runs in this process: it gives back the runners no run holds, then
// reconciles the bills that are due. The EC2 machines are tended and
// reaped in the same pass.
void start_machines_thread(TenantService& service) {
  Rented rented = rented_backends(service);
  if (!rented.billed || machines_running.exchange(true)) return;
  std::weak_ptr<TenantService> weak = service.weak_from_this();
  Status started = spawn_named_thread("machines", [weak, rented = std::move(rented.runners),
                                                   ec2 = std::move(rented.machines), tenant = service.tenant] {
    bound::ThreadLabelScope labelled(fmt::format("{} machines", tenant));
    try {
      if (auto s = weak.lock()) {
        machines_thread(*s, rented);
        if (!ec2.empty())
          for (const auto& [subject, detail] : exec::reap_machines(ec2)) record_heal(*s, "reaped.machine", subject, detail);
        reconcile_billed(*s);
      }
    } catch (...) {
      CaughtPanic record = caught_panic_record(std::current_exception());
      fmt::print(stderr, "machines: panicked: {}\n", record.message);
      if (auto s = weak.lock(); s && s->panics) record_caught_panic(*s->panics, std::move(record));
    }
    machines_running = false;
  });
  if (!started) machines_running = false;
}

// The repo file key a job clone belongs to: its name up to the first "~",
// less a final ".landed" or ".regen".
std::string clone_key(std::string_view name) {
  std::string_view key = name.substr(0, name.find('~'));
  for (std::string_view end : {std::string_view(".landed"), std::string_view(".regen")})
    if (key.ends_with(end)) {
      key.remove_suffix(end.size());
      break;
    }
  return std::string(key);
}

// The job clones of repos no longer registered go with what they hold.
// False when the registry could not be read.
bool reap_removed_repo_clones(TenantService& service) {
  auto repos = load_repos(service.tenant_store());
  if (!repos) {
    record_failed_heal(service, "reaped.dir", "jobs",
                       fmt::format("the registry could not be read, so no job clone is taken: {}",
                                   repos.error().to_string()));
    return false;
  }
  std::set<std::string> registered;
  for (const Repo& r : *repos) registered.insert(repo_file_key(r.repo));
  const std::filesystem::path jobs = service.home / "jobs" / service.tenant;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(jobs, ec)) {
    const std::string key = clone_key(e.path().filename().string());
    std::error_code dec;
    if (registered.contains(key) || !e.is_directory(dec)) continue;
    const uint64_t bytes = path_size(e.path());
    std::error_code rec;
    std::filesystem::remove_all(e.path(), rec);
    if (rec) {
      record_failed_heal(service, "reaped.dir", e.path().string(), rec.message());
      continue;
    }
    record_heal(service, "reaped.dir", e.path().string(),
                fmt::format("a job clone of {} (no longer registered): {} MB freed", key, bytes / 1000000));
  }
  return true;
}

// The slot a registered repo's clone stands for: 0 for the key itself, N - 1
// for "{key}~N" (N of two or more); none for any other name.
std::optional<uint64_t> clone_slot_of(std::string_view name, std::string_view key) {
  if (name == key) return 0;
  if (!name.starts_with(key) || name.size() < key.size() + 2 || name[key.size()] != '~') return std::nullopt;
  const std::string_view digits = name.substr(key.size() + 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> n = exec::read_u64(digits);
  if (!n || *n < 2) return std::nullopt;
  return *n - 1;
}

// The commits pinned for judgements in clones no judgement holds now.
void reap_clone_pins(TenantService& service) {
  auto repos = load_repos(service.tenant_store());
  if (!repos) return;
  const std::filesystem::path jobs = service.home / "jobs" / service.tenant;
  for (const Repo& r : *repos) {
    const std::string key = repo_file_key(r.repo);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(jobs, ec)) {
      const std::string name = e.path().filename().string();
      const std::optional<uint64_t> slot = clone_slot_of(name, key);
      std::error_code gec;
      if (!slot || !std::filesystem::exists(e.path() / ".git", gec)) continue;
      Result<size_t> deleted = [&]() -> Result<size_t> {
        // Held across the deletion: no judgement takes the slot meanwhile.
        auto slots = service.clone_slots.lock();
        if (auto it = slots->find(r.repo); it != slots->end() && it->second.contains(*slot)) return size_t(0);
        return git_update_refs(e.path());
      }();
      if (!deleted) {
        record_failed_heal(service, "reaped.pins", e.path().string(), deleted.error().to_string());
        continue;
      }
      if (*deleted > 0)
        record_heal(service, "reaped.pins", e.path().string(),
                    fmt::format("{} pinned commit(s) of {} no judgement holds", *deleted, r.repo));
    }
  }
}

}  // namespace detail_runner_reaping

uint64_t path_size(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  if (ec) return 0;
  if (st.type() == std::filesystem::file_type::directory) {
    uint64_t sum = 0;
    std::filesystem::directory_iterator it(p, ec), end;
    for (; !ec && it != end; it.increment(ec)) sum += path_size(it->path());
    return sum;
  }
  if (st.type() == std::filesystem::file_type::symlink) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(p, lec);
    return lec ? 0 : target.native().size();
  }
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}


bool slot_held_by(std::string_view dir, const std::set<std::string>& lease_names) {
  using namespace detail_runner_reaping;
  const std::string_view base = without_slot_number(dir);
  for (const std::string& name : lease_names) {
    const size_t slash = name.find('/');
    if (slash == std::string::npos) continue;
    const std::string job = slot_name(std::string_view(name).substr(slash + 1));
    const std::string under_tenant = fmt::format("/{}/{}", name.substr(0, slash), job);
    if (base.ends_with(under_tenant) || base.ends_with("/" + job)) return true;
  }
  return false;
}

void reap_runners(TenantService& service) {
  using namespace detail_runner_reaping;
  // Processes are swept by their marks: not before the runs an earlier
  // daemon left are taken back, whose marks are live from then on.
  if (!service.carried_runs_read.load()) return;
  if (!reap_due(service)) return;
  give_back_stale_leases(service);
  sweep_own_machines(service);
  if (auto report = exec::reap_delegated_cgroups()) record_heal(service, "reaped.cgroup", "daemon", *report);
  // What the work dirs of the tenant's machines hold, for the operator's
  // pages (one measuring thread a machine at a time).
  if (auto in_force = effective_backends(service))
    for (const auto& [name, b] : *in_force)
      if (local_or_ssh(b.backend)) (void)exec::start_disk_footprint(name, b.backend);
  start_machines_thread(service);
  if (reap_removed_repo_clones(service)) reap_clone_pins(service);
}

void machines_thread(TenantService& service, const std::vector<std::pair<std::string, config::Backend>>& rented) {
  // The jobs the tenant's runs on disk name: a run of this daemon follows
  // them, or is about to take them over from the daemon before it.
  std::set<std::string> held;
  for (const ListedJob& listed : list_tenant_job_run_dirs(service.home, service.tenant)) {
    if (listed.entry && listed.entry->job) held.insert(*listed.entry->job);
    if (auto job = exec::read_run_file(service.home / "runs" / listed.dir, "job")) held.insert(*job);
  }
  for (const auto& [name, backend] : rented) {
    auto reaped = exec::reap_rented_runners(service.tenant, name, backend, held);
    if (!reaped) continue;  // asked again on the next reap
    for (const auto& [subject, detail] : *reaped) record_heal(service, "reaped.machine", subject, detail);
  }
}

std::string service_healed_detail(const exec::ServiceOutcome& restarted, const std::vector<std::string>& stopped,
                                  const std::optional<std::string>& cause) {
  const std::string said =
      restarted.restart_said.empty() ? std::string() : fmt::format(" (it said: {})", restarted.restart_said);
  const std::string checks = stopped.empty() ? std::string("none running") : fmt::format("{}", fmt::join(stopped, ", "));
  const std::string off = cause ? fmt::format("; set off by: {}", *cause) : std::string();
  return fmt::format("{}; restarted{}, and its canary passes, in {} s; checks stopped and run again once, never red: {}{}",
                     restarted.failure, said, static_cast<uint64_t>(std::max(0.0, restarted.restart_secs)), checks,
                     off);
}

std::vector<std::string> checks_stopped_by_restart(TenantService& service, std::string_view machine) {
  return jobs_on_service(service, machine);
}

void heal_services_body(TenantService& service, std::string_view machine,
                        const std::vector<exec::ServiceOutcome>& outcomes, const std::vector<std::string>& stopped,
                        const std::optional<std::string>& cause) {
  for (const exec::ServiceOutcome& o : outcomes) {
    if (!o.restarted) continue;
    record_heal(service, "service.healed", fmt::format("{} {}", machine, o.name),
                hide_install_compute(service.home, service_healed_detail(o, stopped, cause)));
  }
}

void check_shared_services(TenantService& service) {
  auto in_force = effective_backends(service);
  if (!in_force) return;
  for (const auto& [name, b] : *in_force) {
    const config::Backend& entry = b.backend;
    if (!entry.enabled || entry.services.empty()) continue;
    if (entry.kind != config::Kind::local && entry.kind != config::Kind::ssh && entry.kind != config::Kind::host)
      continue;
    exec::MachineBackend m = exec::new_machine_backend(name, entry);
    std::optional<exec::ServiceClaim> claim = exec::services_due(m);
    if (!claim) continue;
    std::weak_ptr<TenantService> weak = service.weak_from_this();
    Status spawned = spawn_named_thread(fmt::format("services {}", name), [weak, m, claim = *claim,
                                                                                           label = fmt::format("{} services {}", service.tenant, name)] {
      bound::ThreadLabelScope labelled(label);
      try {
        // The checks running there now are the ones a restart stops.
        // What set the round off: the machine's own word, else the stall
        // its checks last noted there while it is fresh.
        std::vector<std::string> stopped;
        std::optional<std::string> cause = claim.cause;
        if (auto s = weak.lock()) {
          stopped = checks_stopped_by_restart(*s, m.name);
          if (!cause) cause = recent_stall_note(*s, m.name, core::now_unix_secs());
        }
        const std::vector<exec::ServiceOutcome> outcomes = exec::check_services(m);
        for (const exec::ServiceOutcome& o : outcomes)
          if (!o.up) fmt::print(stderr, "services: {}: `{}` is down: {}\n", m.name, o.name, o.text);
        if (auto s = weak.lock()) heal_services_body(*s, m.name, outcomes, stopped, cause);
      } catch (...) {
        CaughtPanic record = caught_panic_record(std::current_exception());
        fmt::print(stderr, "services: {}: panicked: {}\n", m.name, record.message);
        if (auto s = weak.lock(); s && s->panics) record_caught_panic(*s->panics, std::move(record));
      }
      exec::release_service_claim(claim);
    });
    if (!spawned) exec::release_service_claim(*claim);
  }
}

}  // namespace halvorix::daemon
