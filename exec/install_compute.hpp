#pragma once
// The install's own compute as it is offered to tenants: each install
// backend (the backends file with the joined hosts) under its stable id,
// the offers listing the operator sees, the tenant-bound copies a tenant's
// work is placed on, and the cached summary of ids, size classes and prices
// that placing, pricing and reporting read on every job.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::exec {

namespace fs = std::filesystem;

// {enabled, price_per_min (null when not finite), size}.
nlohmann::json compute_offer_entry(const config::Backend& backend);
// The offers by stable id (ids given and kept first), in id byte order.
Result<nlohmann::json> install_compute_offers(const fs::path& home, const std::map<std::string, config::Backend>& backends);

// The install's backends offered to one tenant: each under its stable id
// (ids given and kept first), bound to the tenant, in name order.
Result<std::vector<std::pair<std::string, config::Backend>>> offered_compute_with_ids(
    const fs::path& home, const std::map<std::string, config::Backend>& backends, std::string_view tenant);

struct InstallCompute {
  // By id, and by the size-class name a backend had when it got its id:
  // (size, price per minute).
  std::map<std::string, std::pair<std::string, double>> by_id;
  // Backend name -> id.
  std::map<std::string, std::string> ids;
};
// Built again only when `backends.yaml` or `compute-ids.json` changed.
Result<std::shared_ptr<const InstallCompute>> install_compute_cached(const fs::path& home);

}  // namespace halvorix::exec
