#pragma once
// The backends a tenant's checks may use: its configured backends with their
// keys read from the tenant's secrets, the backends a repo may use, why no
// check of the tenant can start, the names of the compute it knows of, how a
// backend is shown to it, and the work its loop is stuck on.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"

namespace halvorix::store {
class SecretStore;
}
namespace halvorix::core {
enum class SizeClass : uint8_t;
struct JobMeterContext;
}
namespace halvorix::exec {
enum class SizeClass : uint8_t;
struct BackendProfile;
}

namespace halvorix::daemon {

struct TenantService;

// Names that begin so belong to the install's own compute.
inline constexpr std::string_view kOwnComputePrefix = "halvorix-";
inline constexpr std::string_view kOwnComputeLabel = "Halvorix compute";

bool is_own_compute_name(std::string_view name);

// A backend's size class as its usage records name it.
core::SizeClass usage_size_class(exec::SizeClass size);
// The meter's backend fields of a job on the backend `name` (as the tenant's
// backends name it) with that profile: the engine, the backend, its owner,
// size and prices.
void meter_backend(core::JobMeterContext& meter, std::string_view name, const exec::BackendProfile& profile);

// A backend in force with the API key read from its `key_secret`.
struct BackendInForce {
  config::Backend backend;
  std::optional<std::string> key;
};
using BackendsInForce = std::map<std::string, BackendInForce>;

// Each backend with the key its `key_secret` names among the owner's
// secrets, trimmed; none when it names none, the secret is missing or there
// are no secrets to read. A secret that cannot be read fails the whole call.
Result<BackendsInForce> with_keys(std::map<std::string, config::Backend> backends, store::SecretStore* secrets,
                                  const seam::TenantId& owner);

void install_boot_handle(TenantService& service, std::shared_ptr<store::SecretStore> handle);
std::shared_ptr<store::SecretStore> boot_handle(TenantService& service);

// The tenant's `config/backends.yaml` (no file: none), less the names of the
// install's own compute.
Result<std::map<std::string, config::Backend>> load_tenant_backends(TenantService& service);
// The same with each `key_secret` read; a secret that cannot be read fails
// the whole call.
Result<BackendsInForce> configured_backends(TenantService& service);
// The backends in force for the tenant.
Result<BackendsInForce> effective_backends(TenantService& service);
// The enabled backends in force less those the repo switched off (never one
// of the install's own compute).
Result<BackendsInForce> repo_backends(TenantService& service, const Repo& repo);
// The same from the tenant's backends in force, read once for many repos.
BackendsInForce repo_backends_of(BackendsInForce all, const Repo& repo);
// The repo's backends less those a tripwire paused.
Result<BackendsInForce> usable_backends(TenantService& service, const Repo& repo);
// Where a new job of the repo may be placed: its usable backends, and each
// paused one whose incident's canary may start now (the job's result
// callback then claims the canary).
Result<BackendsInForce> admissible_backends(TenantService& service, const Repo& repo);
// The same of the repo's backends already read.
BackendsInForce admissible_of(TenantService& service, BackendsInForce backends);
// `admissible_of` when an incident is open; none when every backend is
// admissible as it stands.
std::optional<BackendsInForce> admissible_narrowed(TenantService& service, const BackendsInForce& backends);
// For each of the repo's backends a tripwire paused and whose canary may not
// start now: (the operator's text, the tenant's), "infra incident on {} since
// {}: judging there is paused until a canary judgement passes".
std::vector<std::pair<std::string, std::string>> paused_backend_notes(TenantService& service, const Repo& repo);
// The pending status of the repo's moves while infra incidents pause every
// backend they may use: the tenant's text of the first paused backend, fitted
// to a status. None while a backend is usable or none is paused.
std::optional<std::string> incident_pause_status(TenantService& service, const Repo& repo);
// The same of the repo's backends already read.
std::vector<std::pair<std::string, std::string>> paused_notes_of(TenantService& service,
                                                                 const BackendsInForce& backends);
// The install-level lists a tenant's judging consults (the tenants, the
// install's backends with each tenant's, the install's tasks), as what they
// close to the tenant's checks: the sorted paths its rooms are made without,
// or, when the lists could not be read, why (the error with its causes).
using InstallRoster = std::variant<std::vector<std::string>, std::string>;
// Never fails: a failure becomes its text.
InstallRoster load_install_roster(TenantService& service);

// Why no check of the tenant can start now, or nothing; `now` in unix
// seconds (the first form reads the clock).
std::optional<std::string> why_nothing_runs(TenantService& service);
std::optional<std::string> why_nothing_runs(TenantService& service, uint64_t now);

// The names of the compute the tenant knows of.
struct ComputeNames {
  std::set<std::string> backends;
  std::set<std::string> hosts;
  // The install's compute offered to the tenant: id -> its size class.
  std::map<std::string, std::optional<std::string>> offered;
};

// What one viewer may know of backend names: the install's own compute (by
// name, with the label its operator gave it), the viewer's own backends,
// and further names it may see as they are.
struct BackendViewer {
  std::map<std::string, std::optional<std::string>> install_compute;
  std::set<std::string> own;
  std::set<std::string> known;
};
// The viewer of a tenant's compute names: the offered compute, its own
// backends, the joined hosts it may use.
BackendViewer backend_viewer(const ComputeNames& names);
// How a backend shows to the viewer: the install's compute as "Halvorix
// compute" (with its label), a name the viewer knows as it is, any other as
// "a former backend".
std::string backend_label_for_viewer(const BackendViewer& viewer, std::string_view name);
inline constexpr std::string_view kFormerBackendLabel = "a former backend";

// The word by which an operation names a backend choice.
struct BackendChoiceOff {
  friend bool operator==(const BackendChoiceOff&, const BackendChoiceOff&) = default;
};
struct BackendChoiceAll {
  friend bool operator==(const BackendChoiceAll&, const BackendChoiceAll&) = default;
};
struct BackendChoiceNamed {
  std::string name;
  friend bool operator==(const BackendChoiceNamed&, const BackendChoiceNamed&) = default;
};
using BackendChoice = std::variant<BackendChoiceOff, BackendChoiceAll, BackendChoiceNamed>;
// "" and "off" give off, "all" all, any other (trimmed) text that backend.
BackendChoice parse_backend_choice(std::string_view text);
Result<ComputeNames> compute_names_in_use(TenantService& service);
// The same without the tenant's own backends: the hosts and the install's
// compute offered to it.
Result<ComputeNames> compute_names_beyond_own(TenantService& service);
// How a backend is shown to the tenant: backend_label_for_viewer of its
// compute names, "Halvorix compute" while they cannot be read.
std::string tenant_backend_label(TenantService& service, std::string_view backend);
// "{home}#{tenant}".
std::string service_key(const TenantService& service);
// The passes the loop is stuck on (judged stalled), then the jobs that ended
// more than 15 s ago and are still in the table.
std::vector<StuckItem> stuck_work(TenantService& service);

}  // namespace halvorix::daemon
