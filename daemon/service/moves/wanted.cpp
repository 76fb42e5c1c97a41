/*
 * Keeps a per-repo list of branch names as one JSON document in the tenant's store. An edit reads
 * the whole list, changes it in memory and writes it back, so set_wanted holds one lock across all
 * three steps. read_wanted takes no lock itself, which lets set_wanted call it while holding that
 * one.
 */
#include "daemon/service/moves/wanted.hpp"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/checked_lock.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_wanted {

bound::CheckedMutex& wanted_lock() {
  static bound::CheckedMutex lock{1200};
  return lock;
}

}  // namespace detail_wanted

std::string wanted_key(std::string_view repo) {
  return fmt::format("wanted/{}.json", store::repo_record_dir(repo));
}

Result<std::vector<std::string>> read_wanted(const seam::TenantStore& store, std::string_view repo) {
  const std::string key = wanted_key(repo);
  HX_ASSIGN(auto bytes, seam::store_read(store, key));
  if (!bytes) return std::vector<std::string>{};
  auto list = base::from_json_bytes<std::optional<std::vector<std::string>>>(*bytes);
  if (!list) return fail(std::move(list).error().context(fmt::format("{} does not read", key)));
  return list->value_or(std::vector<std::string>{});
}

Status set_wanted(const seam::TenantStore& store, std::string_view repo, std::string_view branch, bool want) {
  auto held = detail_wanted::wanted_lock().lock();
  HX_ASSIGN(auto list, read_wanted(store, repo));
  const auto before = list.size();
  // Erasing first keeps the list free of duplicates: with [a, b], wanting b cuts it to [a], then
  // the append and sort give [a, b] again.
  std::erase(list, std::string(branch));
  // A branch not wanted that is not asked for leaves the list as it was.
  if (!want && list.size() == before) return ok();
  if (want) {
    list.emplace_back(branch);
    std::sort(list.begin(), list.end());
  }
  return seam::store_write(store, wanted_key(repo), base::to_json(list));
}

}  // namespace halvorix::daemon
