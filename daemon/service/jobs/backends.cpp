/*
 * Works out which compute backends a tenant or one of its repos can run checks on, and puts into
 * words why work is held up. effective_backends merges the tenant's file, its hosts and the
 * install's offered compute; the repo, usable and admissible sets narrow that result by
 * enablement, repo choice and open incidents. Other functions turn backend names into labels fit
 * for the tenant and report stalled passes and cancelled jobs that linger. Parsed backends files
 * are shared across the process, while the remaining live state sits behind locks in
 * TenantService.
 */
#include "daemon/service/jobs/backends.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "bound/outbound.hpp"
#include "daemon/daemon_utils.hpp"
#include "config/backends_file.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/run_usage.hpp"
#include "core/usage_words.hpp"
#include "core/verdict_text.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/service/jobs/install_compute.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/upkeep/unreadable_files.hpp"
#include "daemon/tenant_backends.hpp"
#include "exec/closed_paths.hpp"
#include "exec/compute_backend.hpp"
#include "exec/install_backends.hpp"
#include "exec/install_compute.hpp"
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
  // Reached just for a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new size is not mapped.
  return core::SizeClass::large;
}

void meter_backend(core::JobMeterContext& meter, std::string_view name, const exec::BackendProfile& profile) {
  meter.engine = core::engine_stamp();
  meter.backend = profile.name;
  // Ownership follows from the name passed in, not from profile.name, so callers must pass the
  // name under which the backend is in force.
  meter.backend_owner = is_own_compute_name(name) ? core::BackendOwner::platform : core::BackendOwner::tenant;
  meter.size = usage_size_class(profile.size_class);
  meter.price_per_minute = profile.price_per_min_micros;
  meter.min_billed_secs = profile.min_billed_secs;
}

bool is_own_compute_name(std::string_view name) { return is_install_compute_name(name); }

void install_boot_handle(TenantService& service, std::shared_ptr<store::SecretStore> handle) {
  *service.boot_secrets.lock() = std::move(handle);
}

// Returns its own shared pointer, so a handle in use outlives a replacement by
// install_boot_handle. It may be null, which with_keys takes as having no secrets to read.
std::shared_ptr<store::SecretStore> boot_handle(TenantService& service) { return *service.boot_secrets.read(); }

namespace detail_backends {

using BackendMap = std::map<std::string, config::Backend>;

// Backends files parsed lately, by their text: the file is read on every
// pass (and more than once in one), and changes seldom. Emptied whole once it
// holds 64 texts.
bound::Guarded<std::map<std::string, BackendMap, std::less<>>>& parsed_backends() {
  // One cache serves the tenants of the whole process. The full text is the key, so an edited file
  // misses and is parsed afresh, and equal files share one entry.
  static bound::Guarded<std::map<std::string, BackendMap, std::less<>>> parsed{65535};
  return parsed;
}

}  // namespace detail_backends

Result<std::map<std::string, config::Backend>> load_tenant_backends(TenantService& service) {
  HX_ASSIGN(auto bytes, seam::store_read(service.tenant_store(), kTenantBackendsKey));
  // A tenant without the file has no backends of its own, which is not an error.
  if (!bytes) return std::map<std::string, config::Backend>{};
  const std::string text = base::utf8_lossy(*bytes);
  {
    // The lock covers the lookup and the copy, not the parsing. Two threads may therefore parse
    // the same new text, and the later insert just replaces an equal entry.
    auto parsed = detail_backends::parsed_backends().lock();
    if (auto it = parsed->find(text); it != parsed->end()) return it->second;
  }
  // Held to a tenant's rules at every read, whoever wrote the file.
  auto parsed = parse_stored_tenant_backends(text);
  if (!parsed) {
    // Said once for these bytes, with them kept aside: the file is the
    // operator's, and it is left as it is.
    const std::string_view raw(*bytes);
    // Failed parses are not cached, so a bad file is parsed again and fails at each read; this
    // check is what keeps the report from repeating. The report must also come before the return
    // below, which moves the error out.
    if (seam::first_unreadable_sight(fmt::format("{}/config/backends.yaml", service.tenant), raw))
      report_unreadable(service, "backends.unreadable", "config/backends.yaml", "config/backends.yaml", raw,
                        parsed.error(), "none of its backends runs a check until it reads");
    return fail(std::move(parsed.error()).context("config/backends.yaml"));
  }
  {
    auto kept = detail_backends::parsed_backends().lock();
    if (kept->size() >= 64) kept->clear();
    kept->insert_or_assign(text, *parsed);
  }
  return std::move(*parsed);
}

// Attaches to each backend the key its key_secret names, looked up among the owner's secrets. One
// failed lookup fails the whole set, while a secret that does not exist leaves its backend without
// a key. With a null handle the entries pass through as they came.
Result<BackendsInForce> with_keys(std::map<std::string, config::Backend> backends, store::SecretStore* secrets,
                                  const seam::TenantId& owner) {
  BackendsInForce out;
  for (auto& [name, backend] : backends) {
    BackendInForce entry{std::move(backend), std::nullopt};
    if (secrets && entry.backend.key_secret) {
      HX_ASSIGN(auto secret, secrets->get_secret(owner, *entry.backend.key_secret));
      // Trimming drops a trailing newline stored with the secret, which would otherwise become
      // part of the key.
      if (secret) entry.key = std::string(base::trim_unicode_space(base::utf8_lossy(secret->first)));
      // The backend object reads it from its own copy; no file carries it.
      entry.backend.api_key = entry.key;
    }
    out.emplace(name, std::move(entry));
  }
  return out;
}

Result<BackendsInForce> configured_backends(TenantService& service) {
  HX_ASSIGN(auto backends, load_tenant_backends(service));
  // The temporary shared pointer lives until this full expression ends, so the raw pointer stays
  // valid during the call.
  return with_keys(std::move(backends), boot_handle(service).get(), service.tenant_id);
}

namespace detail_backends {

// The install's compute offered to the tenant, each under its stable id with
// the key its `key_secret` names in the install's secrets; none when the
// compute does not take the tenant's work.
Result<BackendsInForce> offered_install_compute(TenantService& service) {
  BackendsInForce out;
  if (!compute_on_for_tenant(service.home, service.tenant)) return out;
  HX_ASSIGN(auto install, exec::load_backends(service.home));
  // Has to run before install is moved into with_keys below. A failure here drops just the offer,
  // so the tenant's own backends stay in force, whereas a failure to load the install's backends
  // or their keys is returned.
  auto offered = exec::offered_compute_with_ids(service.home, install, service.tenant);
  if (!offered) {
    fmt::print(stderr, "{}: Halvorix compute left out: {}\n", service.tenant, offered.error().to_string());
    return out;
  }
  HX_ASSIGN(BackendsInForce keyed, with_keys(std::move(install), boot_handle(service).get(), seam::install_tenant()));
  // The offer is in name order, as the backends are.
  size_t i = 0;
  // Pairing is by position, so the offer must hold one entry for each install backend: with
  // backends a and b, index 0 is a's id and index 1 is b's.
  for (auto& [name, entry] : keyed) {
    auto& [id, bound] = (*offered)[i++];
    // The settings come from the offer and just the key from the keyed set. It is copied here
    // before the next line moves it away.
    bound.api_key = entry.key;
    out.insert_or_assign(std::move(id), BackendInForce{std::move(bound), std::move(entry.key)});
  }
  return out;
}

}  // namespace detail_backends

// Merges the sources by precedence, disabled backends included; repo_backends_of removes those
// later. A failure in the tenant's file or in loading the offer fails the whole answer.
Result<BackendsInForce> effective_backends(TenantService& service) {
  HX_ASSIGN(BackendsInForce all, configured_backends(service));
  // try_emplace keeps an entry already there, so a name found both in the tenant's file and among
  // its hosts keeps the file's settings. The offered compute below overwrites instead.
  for (auto& [name, backend] : exec::backends_from_hosts(service.home, service.tenant))
    all.try_emplace(name, BackendInForce{std::move(backend), std::nullopt});
  HX_ASSIGN(BackendsInForce offered, detail_backends::offered_install_compute(service));
  for (auto& [id, entry] : offered) all.insert_or_assign(id, std::move(entry));
  return all;
}

Result<BackendsInForce> repo_backends(TenantService& service, const Repo& repo) {
  HX_ASSIGN(auto all, effective_backends(service));
  return repo_backends_of(std::move(all), repo);
}

// Takes the set by value and narrows it in place, so a caller that already holds the effective
// backends can reuse them for several repos without reading the sources again.
BackendsInForce repo_backends_of(BackendsInForce all, const Repo& repo) {
  std::erase_if(all, [](const auto& kv) { return !kv.second.backend.enabled; });
  drop_listed_own_backends(all, repo);
  return all;
}

// Drops tripped backends even when a canary is due on them, which makes this set stricter than
// admissible_backends.
Result<BackendsInForce> usable_backends(TenantService& service, const Repo& repo) {
  HX_ASSIGN(auto backends, repo_backends(service, repo));
  drop_tripwired_backends(backends, service.tenant,
                          [&](std::string_view key) { return tripwire::backend_tripped(service.home, key); });
  return backends;
}

Result<BackendsInForce> admissible_backends(TenantService& service, const Repo& repo) {
  HX_ASSIGN(auto backends, repo_backends(service, repo));
  return admissible_of(service, std::move(backends));
}

BackendsInForce admissible_of(TenantService& service, BackendsInForce backends) {
  // Without an open incident nothing can be dropped, so the check of each backend is skipped.
  if (!tripwire::any_incident(service.home)) return backends;
  const uint64_t now = service.now_secs();
  std::erase_if(backends, [&](const auto& kv) {
    const std::string key = backend_trip_key(service, kv.first);
    // A tripped backend stays in the set while its canary is due; otherwise no job could reach it
    // to show that it works again.
    return tripwire::backend_tripped(service.home, key) && !tripwire::canary_due(service.home, key, now, service.task);
  });
  return backends;
}

std::optional<BackendsInForce> admissible_narrowed(TenantService& service, const BackendsInForce& backends) {
  // No value means that the caller's own set stands and no copy was made. An empty set is a
  // different answer: every backend was dropped.
  if (!tripwire::any_incident(service.home)) return std::nullopt;
  return admissible_of(service, backends);
}

std::vector<std::pair<std::string, std::string>> paused_backend_notes(TenantService& service, const Repo& repo) {
  auto backends = repo_backends(service, repo);
  if (!backends) return {};
  return paused_notes_of(service, *backends);
}

std::optional<std::string> incident_pause_status(TenantService& service, const Repo& repo) {
  if (!tripwire::any_incident(service.home)) return std::nullopt;
  auto usable = usable_backends(service, repo);
  // A status is given just when nothing usable is left; one working backend is enough to stay
  // silent, and so is a failed lookup. A repo with no backends at all passes this test but has no
  // notes, so it gets no incident status either.
  if (!usable || !usable->empty()) return std::nullopt;
  const auto notes = paused_backend_notes(service, repo);
  if (notes.empty()) return std::nullopt;
  // The second text of the pair carries the tenant's label instead of the raw backend name. With
  // several paused backends, the first by name is shown.
  return core::status_line(notes.front().second, std::nullopt, "");
}

std::vector<std::pair<std::string, std::string>> paused_notes_of(TenantService& service,
                                                                 const BackendsInForce& backends) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!tripwire::any_incident(service.home)) return out;
  const uint64_t now = service.now_secs();
  for (const auto& [name, b] : backends) {
    const std::string key = backend_trip_key(service, name);
    // Follows the same rule as admissible_of: a backend whose canary is due can take a job, so it
    // is not reported as paused.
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
  // The failure is handed on as text in place of the list, so that an unknown roster is not
  // mistaken for one with nothing closed.
  if (!closed) return closed.error().to_string();
  return std::move(*closed);
}

std::optional<std::string> why_nothing_runs(TenantService& service) {
  return why_nothing_runs(service, service.now_secs());
}

// Tests causes from the widest to the narrowest and gives the first that holds: an update, a
// stalled loop, no enabled backend, then failing self-checks. No value means that none was found,
// which includes the case where the backends could not be loaded.
std::optional<std::string> why_nothing_runs(TenantService& service, uint64_t now) {
  // Freshness is judged by the service's clock, not by the now passed in.
  if (pause_marker_fresh(service.home, *service.clock))
    return std::string("an update is swapping the daemon in; nothing new starts until it resumes");
  const uint64_t last = service.loop_record.lock()->last_pass_end;
  // Zero means that no pass has ended yet, so a daemon just started is not reported as stalled. A
  // gap of exactly 120 s still passes, and a clock set back counts as 0 s.
  if (last != 0) {
    const uint64_t secs = now > last ? now - last : 0;
    if (secs > 120) return fmt::format("the loop has not finished a pass for {} s", secs);
  }
  auto backends = effective_backends(service);
  if (!backends) return std::nullopt;
  std::vector<std::string> enabled;
  for (const auto& [name, b] : *backends)
    if (b.backend.enabled) enabled.push_back(name);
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
  // enabled is not empty here, so equal sizes mean that all of them fail. With three enabled and
  // two failing, work can still run on the third and no reason is given.
  if (failing.size() == enabled.size()) {
    std::string joined;
    for (size_t i = 0; i < failing.size(); ++i) joined += (i ? "; " : "") + failing[i];
    return fmt::format("every backend fails its self-check ({})", joined);
  }
  return std::nullopt;
}

Result<ComputeNames> compute_names_in_use(TenantService& service) {
  HX_ASSIGN(auto backends, load_tenant_backends(service));
  HX_ASSIGN(ComputeNames names, compute_names_beyond_own(service));
  // Disabled backends are included, so their names keep their labels while they are switched off.
  for (const auto& [name, b] : backends) names.backends.insert(name);
  return names;
}

Result<ComputeNames> compute_names_beyond_own(TenantService& service) {
  ComputeNames names;
  for (const auto& [name, b] : exec::backends_from_hosts(service.home, service.tenant)) names.hosts.insert(name);
  if (compute_on_for_tenant(service.home, service.tenant)) {
    HX_ASSIGN(auto compute, exec::install_compute_cached(service.home));
    for (const auto& [name, id] : compute->ids) {
      auto size = compute->by_id.find(id);
      // An id without a known size is still recorded, with no value; backend_label_for_viewer then
      // shows the general label without a size.
      names.offered[id] = size == compute->by_id.end() ? std::nullopt : std::optional<std::string>(size->second.first);
    }
  }
  return names;
}

BackendViewer backend_viewer(const ComputeNames& names) {
  return BackendViewer{names.offered, names.backends, names.hosts};
}

// Turns a backend name into what the tenant may read. Install compute is matched first, then the
// reserved prefix, then the tenant's own names, so a name that fits several is labelled as install
// compute.
std::string backend_label_for_viewer(const BackendViewer& viewer, std::string_view name) {
  if (name.empty()) return {};
  const auto labelled = [](std::string_view label) {
    return label.empty() ? std::string(kOwnComputeLabel) : fmt::format("{} ({})", kOwnComputeLabel, label);
  };
  if (auto it = viewer.install_compute.find(std::string(name)); it != viewer.install_compute.end())
    return labelled(it->second.value_or(""));
  if (name.starts_with(kOwnComputePrefix)) {
    const std::string_view rest = name.substr(kOwnComputePrefix.size());
    // After the prefix, a part starting with a digit holds no size word, so the general label
    // stands alone. Otherwise the text up to the first dash is shown: "large-7" gives "large" in
    // brackets.
    if (rest.empty() || (rest.front() >= '0' && rest.front() <= '9')) return std::string(kOwnComputeLabel);
    return labelled(rest.substr(0, rest.find('-')));
  }
  if (viewer.own.contains(std::string(name)) || viewer.known.contains(std::string(name))) return std::string(name);
  // A name that matches nothing, such as a backend since removed, gets a fixed label and is not
  // echoed.
  return std::string(kFormerBackendLabel);
}

// Surrounding space is dropped and empty text counts as off. The words are case-sensitive, so
// "All" is taken as the name of a backend.
BackendChoice parse_backend_choice(std::string_view text) {
  const std::string_view t = base::trim_unicode_space(text);
  if (t.empty() || t == "off") return BackendChoiceOff{};
  if (t == "all") return BackendChoiceAll{};
  return BackendChoiceNamed{std::string(t)};
}

std::string tenant_backend_label(TenantService& service, std::string_view backend) {
  auto names = compute_names_in_use(service);
  // When the names cannot be read, the general label stands in, so the raw name is not exposed.
  if (!names) return std::string(kOwnComputeLabel);
  return backend_label_for_viewer(backend_viewer(*names), backend);
}

// Joins home and tenant, so equal tenant names under different homes get different keys.
std::string service_key(const TenantService& service) {
  return fmt::format("{}#{}", service.home.string(), service.tenant);
}

namespace detail_backends {

nlohmann::json call_value(const std::vector<bound::OutboundCall>& calls) {
  // Reports the first call alone, and null when there is none.
  if (calls.empty()) return nullptr;
  return outbound_op_value(calls.front());
}

}  // namespace detail_backends

std::vector<StuckItem> stuck_work(TenantService& service) {
  std::vector<StuckItem> out;
  // Copies the map and releases its lock within this statement, so the stall checks and call
  // reports below run without holding up passes that start or end.
  const std::map<std::string, RunningPass> running = *service.running_passes.lock();
  const auto now_steady = std::chrono::steady_clock::now();
  for (const auto& [repo, entry] : running) {
    if (!pass_is_stalled(service, repo, entry.started)) continue;
    // The steady clock keeps the age right when the wall clock is changed.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_steady - entry.started).count();
    out.push_back(StuckItem{"pass", repo, static_cast<uint64_t>(std::max<int64_t>(secs, 0)), service.pass,
                            detail_backends::call_value(bound::outbound_calls_report(repo_label(service, repo)))});
  }
  // A cancelled job whose worker has not ended it within 15 s is stuck.
  const uint64_t now = service.now_secs();
  auto jobs = service.jobs.lock();
  for (const auto& [number, job] : *jobs) {
    if (!job.cancelled_at) continue;
    const uint64_t ended = core::unix_secs_at(*job.cancelled_at);
    // The first test guards the unsigned subtraction against a clock set back. For a job cancelled
    // at 1000, 1015 is still in time and 1016 is stuck.
    if (now <= ended || now - ended <= 15) continue;
    const std::string label = fmt::format("{} {} job {}", service.tenant, job.repo, number);
    // The age runs from admission, not from the cancellation: admitted at 900, cancelled at 1000
    // and seen at 1016, the job is reported with 116 s.
    out.push_back(StuckItem{fmt::format("checks of {} (job {})", job.move, number), job.repo,
                            job.admitted_at < now ? now - job.admitted_at : 0, service.task,
                            detail_backends::call_value(bound::outbound_calls_report(label))});
  }
  return out;
}

}  // namespace halvorix::daemon
