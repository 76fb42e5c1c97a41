#include "daemon/service/pass/runner_reaping.hpp"

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bound/outbound.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/hide_install_compute.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tenant_backends.hpp"
#include "exec/disk_readings.hpp"
#include "exec/job_scope.hpp"
#include "exec/machine_backend.hpp"
#include "exec/machine_reaping.hpp"
#include "exec/service_canaries.hpp"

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

}  // namespace detail_runner_reaping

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
  std::vector<std::string> out;
  auto jobs = service.jobs.lock();
  for (const auto& [id, job] : *jobs) {
    if (!job.running() || job.runs_on != machine) continue;
    std::vector<std::string> items;
    for (const JobCheck& c : job.checks) items.push_back(c.name);
    out.push_back(items.empty() ? fmt::format("{} {}", job.repo, job.move)
                                : fmt::format("{} {} ({})", job.repo, job.move, fmt::join(items, ", ")));
  }
  return out;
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
    if (entry.services.empty()) continue;
    if (entry.kind != config::Kind::local && entry.kind != config::Kind::ssh && entry.kind != config::Kind::host)
      continue;
    exec::MachineBackend m = exec::new_machine_backend(name, entry);
    std::optional<exec::ServiceClaim> claim = exec::services_due(m);
    if (!claim) continue;
    std::weak_ptr<TenantService> weak = service.weak_from_this();
    Status spawned = spawn_named_thread(fmt::format("services {}", service.tenant), [weak, m, claim = *claim,
                                                                                           label = fmt::format("{} services {}", service.tenant, name)] {
      bound::ThreadLabelScope labelled(label);
      try {
        // The checks running there now are the ones a restart stops.
        std::vector<std::string> stopped;
        if (auto s = weak.lock()) stopped = checks_stopped_by_restart(*s, m.name);
        const std::vector<exec::ServiceOutcome> outcomes = exec::check_services(m);
        for (const exec::ServiceOutcome& o : outcomes)
          if (!o.up) fmt::print(stderr, "services: {}: `{}` is down: {}\n", m.name, o.name, o.text);
        if (auto s = weak.lock()) heal_services_body(*s, m.name, outcomes, stopped, claim.cause);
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
