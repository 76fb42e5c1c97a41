/*
 * Turns a configured entry into its fleet, then passes the question on to the machine table, the
 * capacity view or the tending code; an entry of another kind gets its answer without a fleet
 * being looked up. The machines pass runs in two stages: it tends the enabled fleets first, and
 * sweeps for orphans only once the name of every EC2 entry has been collected.
 */
#include "exec/adapters/ec2_entry_points.hpp"

#include <set>

#include <fmt/core.h>

#include "exec/adapters/ec2_backend.hpp"
#include "exec/adapters/ec2_capacity.hpp"
#include "exec/adapters/ec2_lifecycle.hpp"
#include "exec/machine_backend.hpp"
#include "exec/remote/brindlow_account.hpp"

namespace halvorix::exec {

uint32_t ec2_busy_count(std::string_view name, const config::Backend& entry) {
  if (entry.kind != config::Kind::ec2) return 0;
  return static_cast<uint32_t>(held_count(*fleet_table(ec2_fleet(name, entry))));
}

uint32_t backend_job_capacity(std::string_view name, const config::Backend& entry) {
  if (entry.kind != config::Kind::ec2) return entry.capacity;
  return capacity_view(name, entry, now_secs()).capacity;
}

bool runner_rate_limit_text(std::string_view text) { return is_rate_limit_text(text); }

std::optional<nlohmann::json> ec2_capacity_view(std::string_view name, const config::Backend& entry) {
  if (entry.kind != config::Kind::ec2) return std::nullopt;
  nlohmann::json j = capacity_view_json(capacity_view(name, entry, now_secs()));
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::filesystem::path ec2_state_dir() { return machines_dir(); }

std::vector<std::pair<std::string, std::string>> tend_ec2_backends(const std::map<std::string, config::Backend>& backends,
                                                                   const std::filesystem::path& state_dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<Ec2Fleet> kept;
  std::vector<std::string> names;
  for (const auto& [name, entry] : backends) {
    if (entry.kind != config::Kind::ec2) continue;
    Ec2Fleet f = new_ec2_backend(name, entry, state_dir).fleet;
    names.push_back(name);
    // A disabled entry is not tended, yet its name and fleet are kept, so it still counts as
    // configured and still takes part in the orphan sweep.
    if (entry.enabled)
      for (std::string& n : tend_machines(f)) out.emplace_back(name, std::move(n));
    kept.push_back(std::move(f));
  }
  std::set<std::string> swept;
  for (const Ec2Fleet& f : kept) {
    std::string regions = "any";
    // The region scope becomes part of the sweep's identity: `any`, the listed regions joined as
    // in `a,b`, or the home region when none are set.
    if (f.settings.regions && !f.settings.regions->any) {
      regions.clear();
      for (const auto& r : f.settings.regions->list) regions += (regions.empty() ? "" : ",") + r;
    } else if (!f.settings.regions) {
      regions = home_region(f.settings);
    }
    std::string key_id;
    if (auto k = api_key(f.client)) key_id = k->first;
    const std::string identity = fmt::format("{}|{}|{}", install_of(f), regions, key_id);
    // Backends with the same install, regions and key ID share one sweep; the first in name order
    // runs it, and the notes go under that backend.
    if (!swept.insert(identity).second) continue;
    for (std::string& n : reap_orphans(f, names)) out.emplace_back(f.name, std::move(n));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> reap_machines(const std::map<std::string, config::Backend>& backends) {
  return tend_ec2_backends(backends, ec2_state_dir());
}

}  // namespace halvorix::exec
