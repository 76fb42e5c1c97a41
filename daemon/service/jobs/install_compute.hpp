#pragma once
// The install's own compute in a tenant's backend maps: a backend whose name
// begins "halvorix-" is the install's, offered to every tenant. The filters
// here remove entries of a backend map in place by that rule (a repo's own
// switches, the tripwire's pauses, a tenant's file naming the prefix), and
// the fair-share test that admits a candidate of the install's compute to a
// job. Called by the backend sets of a pass, admission and the tenant ops.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registry.hpp"

namespace halvorix::exec {
class ComputeBackend;
struct BackendProfile;
struct FairKey;
}  // namespace halvorix::exec
namespace halvorix::config {
struct Backend;
}

namespace halvorix::daemon {

// At least 9 bytes, the first 9 exactly "halvorix-".
bool is_install_compute_name(std::string_view name);

// The key under which the tripwire pauses a backend: the name itself for the
// install's compute (paused for every tenant at once), else
// "{tenant}/{name}".
std::string tripwire_key(std::string_view tenant, std::string_view name);

// Removes each entry that is not the install's compute and whose name is one
// of the repo's `backends_off` exactly.
template <class V>
void drop_listed_own_backends(std::map<std::string, V>& backends, const Repo& repo) {
  std::erase_if(backends, [&](const auto& kv) {
    if (is_install_compute_name(kv.first)) return false;
    for (const std::string& off : repo.backends_off)
      if (off == kv.first) return true;
    return false;
  });
}

// Removes each entry of the install's compute.
template <class V>
void drop_install_compute(std::map<std::string, V>& backends) {
  std::erase_if(backends, [](const auto& kv) { return is_install_compute_name(kv.first); });
}

// Answers whether the tripwire pauses a key.
using TripwireCheck = std::function<bool(std::string_view key)>;

// Removes each entry whose tripwire key the check says is paused.
template <class V>
void drop_tripwired_backends(std::map<std::string, V>& backends, std::string_view tenant,
                             const TripwireCheck& paused) {
  std::erase_if(backends, [&](const auto& kv) { return paused(tripwire_key(tenant, kv.first)); });
}

// Whether a candidate for a job stays: a backend of the install's compute
// that the tenant's map holds must be granted its fair share of one job (a
// probe; nothing is reserved), and a refusal's text is added to `reasons`.
// Any other candidate stays with nothing added. The second form takes the
// profile the caller read already.
bool admit_under_fair_share(const exec::ComputeBackend& candidate, const std::map<std::string, config::Backend>& map,
                            const exec::FairKey& fair, std::vector<std::string>& reasons);
bool admit_under_fair_share(const exec::ComputeBackend& candidate, const exec::BackendProfile& profile,
                            const config::Backend* entry, const exec::FairKey& fair,
                            std::vector<std::string>& reasons);

}  // namespace halvorix::daemon
