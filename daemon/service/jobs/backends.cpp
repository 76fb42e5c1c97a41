#include "daemon/service/jobs/backends.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "bound/outbound.hpp"
#include "config/backends_file.hpp"
#include "core/clock.hpp"
#include "core/usage_words.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/upkeep/unreadable_files.hpp"
#include "exec/closed_paths.hpp"
#include "exec/compute_backend.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

core::SizeClass usage_size_class(exec::SizeClass size) {
  switch (size) {
    case exec::SizeClass::small: return core::SizeClass::small;
    case exec::SizeClass::medium: return core::SizeClass::medium;
    case exec::SizeClass::large: return core::SizeClass::large;
    case exec::SizeClass::xlarge: return core::SizeClass::xlarge;
    case exec::SizeClass::gpu: return core::SizeClass::gpu;
  }
  return core::SizeClass::large;
}

bool is_own_compute_name(std::string_view name) { return name.starts_with(kOwnComputePrefix); }

void install_boot_handle(TenantService& service, std::shared_ptr<store::SecretStore> handle) {
  *service.boot_secrets.lock() = std::move(handle);
}

std::shared_ptr<store::SecretStore> boot_handle(TenantService& service) { return *service.boot_secrets.lock(); }

namespace detail_backends {

using BackendMap = std::map<std::string, config::Backend>;

// Backends files parsed lately, by their text: the file is read on every
// pass (and more than once in one), and changes seldom. Emptied whole once it
// holds 64 texts.
bound::Guarded<std::map<std::string, BackendMap, std::less<>>>& parsed_backends() {
  static bound::Guarded<std::map<std::string, BackendMap, std::less<>>> parsed{65535};
  return parsed;
}

}  // namespace detail_backends

Result<std::map<std::string, config::Backend>> load_tenant_backends(TenantService& service) {
  HX_ASSIGN(auto bytes, seam::store_read(service.tenant_store(), "config/backends.yaml"));
  if (!bytes) return std::map<std::string, config::Backend>{};
  const std::string_view text(*bytes);
  {
    auto parsed = detail_backends::parsed_backends().lock();
    if (auto it = parsed->find(text); it != parsed->end()) return it->second;
  }
  auto parsed = config::parse_backends_file(text);
  if (!parsed) {
    // Said once for these bytes, with them kept aside: the file is the
    // operator's, and it is left as it is.
    if (seam::first_unreadable_sight(fmt::format("{}/config/backends.yaml", service.tenant), text))
      report_unreadable(service, "backends.unreadable", "config/backends.yaml", "config/backends.yaml", text,
                        parsed.error(), "none of its backends runs a check until it reads");
    return fail(std::move(parsed.error()).context("config/backends.yaml"));
  }
  auto backends = std::move(*parsed);
  std::erase_if(backends, [](const auto& kv) { return is_own_compute_name(kv.first); });
  {
    auto kept = detail_backends::parsed_backends().lock();
    if (kept->size() >= 64) kept->clear();
    kept->insert_or_assign(std::string(text), backends);
  }
  return backends;
}

namespace detail_backends {

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace detail_backends

Result<BackendsInForce> configured_backends(TenantService& service) {
  HX_ASSIGN(auto backends, load_tenant_backends(service));
  auto handle = boot_handle(service);
  BackendsInForce out;
  for (auto& [name, backend] : backends) {
    BackendInForce entry{std::move(backend), std::nullopt};
    if (handle && entry.backend.key_secret) {
      HX_ASSIGN(auto secret, handle->get_secret(service.tenant_id, *entry.backend.key_secret));
      if (secret) entry.key = detail_backends::trimmed(base::utf8_lossy(secret->first));
    }
    out.emplace(name, std::move(entry));
  }
  return out;
}

Result<BackendsInForce> effective_backends(TenantService& service) {
  // The joined hosts and the install's own compute join these once they are
  // in this build.
  return configured_backends(service);
}

Result<BackendsInForce> repo_backends(TenantService& service, const Repo& repo) {
  HX_ASSIGN(auto all, effective_backends(service));
  std::erase_if(all, [&](const auto& kv) {
    if (!kv.second.backend.enabled) return true;
    if (is_own_compute_name(kv.first)) return false;
    return std::find(repo.backends_off.begin(), repo.backends_off.end(), kv.first) != repo.backends_off.end();
  });
  return all;
}

Result<BackendsInForce> usable_backends(TenantService& service, const Repo& repo) {
  HX_ASSIGN(auto backends, repo_backends(service, repo));
  std::erase_if(backends, [&](const auto& kv) {
    return tripwire::backend_tripped(service.home, backend_trip_key(service, kv.first));
  });
  return backends;
}

Result<BackendsInForce> admissible_backends(TenantService& service, const Repo& repo) {
  HX_ASSIGN(auto backends, repo_backends(service, repo));
  const uint64_t now = core::now_unix_secs();
  std::erase_if(backends, [&](const auto& kv) {
    const std::string key = backend_trip_key(service, kv.first);
    return tripwire::backend_tripped(service.home, key) && !tripwire::canary_due(service.home, key, now, service.task);
  });
  return backends;
}

std::vector<std::pair<std::string, std::string>> paused_backend_notes(TenantService& service, const Repo& repo) {
  std::vector<std::pair<std::string, std::string>> out;
  auto backends = repo_backends(service, repo);
  if (!backends) return out;
  const uint64_t now = core::now_unix_secs();
  for (const auto& [name, b] : *backends) {
    const std::string key = backend_trip_key(service, name);
    if (tripwire::canary_due(service.home, key, now, service.task)) continue;
    auto incident = tripwire::open_incident(service.home, key);
    if (!incident) continue;
    out.emplace_back(paused_on_incident_text(name, incident->since),
                     paused_on_incident_text(tenant_backend_label(service, name), incident->since));
  }
  return out;
}

InstallRoster load_install_roster(TenantService& service) {
  auto closed = exec::closed_paths(service.home, service.store, service.tenant);
  if (!closed) return closed.error().to_string();
  return std::move(*closed);
}

std::optional<std::string> why_nothing_runs(TenantService& service) {
  return why_nothing_runs(service, core::now_unix_secs());
}

std::optional<std::string> why_nothing_runs(TenantService& service, uint64_t now) {
  if (pause_marker_fresh(service.home))
    return std::string("an update is swapping the daemon in; nothing new starts until it resumes");
  const uint64_t last = service.loop_record.lock()->last_pass_end;
  if (last != 0) {
    const uint64_t secs = now > last ? now - last : 0;
    if (secs > 120) return fmt::format("the loop has not finished a pass for {} s", secs);
  }
  auto backends = load_tenant_backends(service);
  if (!backends) return std::nullopt;
  std::vector<std::string> enabled;
  for (const auto& [name, b] : *backends)
    if (b.enabled) enabled.push_back(name);
  if (enabled.empty())
    return std::string(
        "no machine is set up to run checks: add your own (`set_own_backends`), or ask the operator to turn on "
        "Halvorix compute");
  std::vector<std::string> failing;
  {
    auto cache = service.probe_cache->lock();
    for (const std::string& name : enabled) {
      auto it = cache->failures.find(name);
      if (it != cache->failures.end()) failing.push_back(fmt::format("{}: {}", name, it->second));
    }
  }
  if (failing.size() == enabled.size()) {
    std::string joined;
    for (size_t i = 0; i < failing.size(); ++i) joined += (i ? "; " : "") + failing[i];
    return fmt::format("every backend fails its self-check ({})", joined);
  }
  return std::nullopt;
}

Result<ComputeNames> compute_names_in_use(TenantService& service) {
  ComputeNames names;
  HX_ASSIGN(auto backends, load_tenant_backends(service));
  for (const auto& [name, b] : backends) names.backends.insert(name);
  // The hosts agents are at work on and the install's compute offer join
  // these once they are in this build.
  return names;
}

std::string tenant_backend_label(TenantService& service, std::string_view backend) {
  auto names = compute_names_in_use(service);
  if (!names) return std::string(kOwnComputeLabel);
  if (names->backends.contains(std::string(backend)) || names->hosts.contains(std::string(backend)))
    return std::string(backend);
  return std::string(kOwnComputeLabel);
}

std::string service_key(const TenantService& service) {
  return fmt::format("{}#{}", service.home.string(), service.tenant);
}

namespace detail_backends {

nlohmann::json call_value(const std::vector<bound::OutboundCall>& calls) {
  if (calls.empty()) return nullptr;
  const auto& c = calls.front();
  return nlohmann::json{{"kind", c.kind}, {"target", c.target}, {"secs", c.secs}};
}

}  // namespace detail_backends

std::vector<StuckItem> stuck_work(TenantService& service) {
  std::vector<StuckItem> out;
  const std::map<std::string, RunningPass> running = *service.running_passes.lock();
  const auto now_steady = std::chrono::steady_clock::now();
  for (const auto& [repo, entry] : running) {
    if (!pass_is_stalled(service, repo, entry.started)) continue;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_steady - entry.started).count();
    out.push_back(StuckItem{"pass", repo, static_cast<uint64_t>(std::max<int64_t>(secs, 0)), service.pass,
                            detail_backends::call_value(bound::outbound_calls_report(repo_label(service, repo)))});
  }
  // A cancelled job whose worker has not ended it within 15 s is stuck.
  const uint64_t now = core::now_unix_secs();
  auto jobs = service.jobs.lock();
  for (const auto& [number, job] : *jobs) {
    if (!job.cancelled_at) continue;
    const uint64_t ended = core::unix_secs_at(*job.cancelled_at);
    if (now <= ended || now - ended <= 15) continue;
    const std::string label = fmt::format("{} {} job {}", service.tenant, job.repo, number);
    out.push_back(StuckItem{fmt::format("checks of {} (job {})", job.move, number), job.repo,
                            job.admitted_at < now ? now - job.admitted_at : 0, service.task,
                            detail_backends::call_value(bound::outbound_calls_report(label))});
  }
  return out;
}

}  // namespace halvorix::daemon
