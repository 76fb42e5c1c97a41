/*
 * Stores one JSON record per repo and target branch, and apart from that holds an in-memory set of
 * the landings running in this process. The set starts empty with each process while the records
 * persist, so a record that says it runs without a key in the set tells of a run that was cut off.
 * A claimed key stays in the set until release_running_landing removes it, so each successful
 * claim needs its release.
 */
#include "daemon/service/landed/landing.hpp"

#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/yaml_json.hpp"
#include "bound/guarded.hpp"
#include "daemon/service/service.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

namespace detail_landing {

// Keeps each name a single path segment in the key: repo "core/app" and target "main" give
// `landed/core__app/main.json`.
std::string slashes_out(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '/') out += "__";
    else out += c;
  }
  return out;
}

// Built on first use, which the language makes safe when several threads arrive at once.
bound::Guarded<std::set<std::string>>& running_landings() {
  static bound::Guarded<std::set<std::string>> set{bound::leaf_lock_level};
  return set;
}

}  // namespace detail_landing

std::string landing_key(std::string_view repo, std::string_view to) {
  return fmt::format("landed/{}/{}.json", detail_landing::slashes_out(repo), detail_landing::slashes_out(to));
}

std::string landing_json(const Landing& landing) { return base::to_json(landing); }

Result<Landing> landing_from_json(std::string_view text) { return base::from_json<Landing>(text); }

Result<Landing> landing_from_value(const nlohmann::json& value) { return base::from_json_value<Landing>(value); }

std::optional<Landing> read_landing(TenantService& service, std::string_view repo, std::string_view to) {
  auto bytes = seam::store_read(service.tenant_store(), landing_key(repo, to));
  if (!bytes || !*bytes) return std::nullopt;
  auto landing = landing_from_json(**bytes);
  if (!landing) return std::nullopt;
  return std::move(*landing);
}

std::vector<Landing> tenant_landings(TenantService& service) {
  const seam::TenantStore store = service.tenant_store();
  std::vector<Landing> out;
  auto keys = seam::store_list(store, "landed/");
  if (!keys) return out;
  for (const std::string& key : *keys) {
    if (!key.ends_with(".json")) continue;
    auto bytes = seam::store_read(store, key);
    if (!bytes || !*bytes) continue;
    auto value = base::json_value_from_bytes(**bytes);
    // One record that does not parse is passed over so that it cannot hide the others.
    if (!value) continue;
    if (auto landing = landing_from_value(*value)) out.push_back(std::move(*landing));
  }
  return out;
}

Status save_landing(TenantService& service, const Landing& landing) {
  const std::string key = landing_key(landing.repo, landing.to);
  if (auto st = seam::store_write(service.tenant_store(), key, landing_json(landing)); !st)
    return fail(std::move(st.error()).context("writing {}", key));
  return ok();
}

std::string running_landing_key(const TenantService& service, std::string_view repo, std::string_view to) {
  return fmt::format("{}|{}|{}|{}", service.home.string(), service.tenant, repo, to);
}

// Testing and inserting happen under one lock, so of two threads claiming the same key only one
// gets true.
bool claim_running_landing(const std::string& key) {
  return detail_landing::running_landings().lock()->insert(key).second;
}

void release_running_landing(const std::string& key) { detail_landing::running_landings().lock()->erase(key); }

bool is_running_landing(const std::string& key) { return detail_landing::running_landings().lock()->contains(key); }

// The set is sorted, so keys sharing a prefix stand together from lower_bound on, and the first
// key without it ends the search. To match a whole name the prefix must end in "|": "h|t|r" also
// matches "h|t|r2|main".
bool other_running_landing_with_prefix(std::string_view prefix, std::string_view own) {
  auto set = detail_landing::running_landings().lock();
  for (auto it = set->lower_bound(std::string(prefix)); it != set->end() && it->starts_with(prefix); ++it)
    if (*it != own) return true;
  return false;
}

}  // namespace halvorix::daemon
