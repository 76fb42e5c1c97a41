/*
 * Visits the records under a key prefix, known keys first and listed ones after, with one set of
 * seen keys shared by both rounds so that a key is read at most once.
 */
#include "daemon/service/upkeep/store_walk.hpp"

#include <set>

namespace halvorix::daemon {

Status store_prefix_walk(const seam::TenantStore& store, std::string_view prefix,
                         const std::vector<std::string>& known,
                         const std::function<Status(std::string_view key, const seam::Bytes& bytes)>& visit) {
  std::set<std::string, std::less<>> seen;
  auto one = [&](const std::string& key) -> Status {
    // The key is marked as seen before it is read, so a known key without a value is not tried
    // again when the listing names it.
    if (!key.starts_with(prefix) || !seen.insert(key).second) return ok();
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
    if (!bytes) return ok();
    return visit(std::string_view(key).substr(prefix.size()), *bytes);
  };
  for (const std::string& key : known) HX_TRY(one(key));
  HX_ASSIGN(std::vector<std::string> listed, seam::store_list(store, prefix));
  for (const std::string& key : listed) HX_TRY(one(key));
  return ok();
}

}  // namespace halvorix::daemon
