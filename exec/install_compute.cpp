/*
 * Presents the install's backends under their stable ids, as JSON offers, as tenant-bound copies,
 * or as a shared summary of sizes and prices. The first two take the backends from the caller and
 * have ids assigned; the summary loads them itself. Summaries are kept per home and reused while
 * the modification times of the backends file and the ids file stay the same.
 */
#include "exec/install_compute.hpp"

#include <sys/stat.h>

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "bound/guarded.hpp"
#include "exec/compute_ids.hpp"
#include "exec/install_backends.hpp"

namespace halvorix::exec {

namespace detail_install_compute {

using FileTime = std::pair<int64_t, int64_t>;

// A file that cannot be read by stat gives no time. Two such results compare equal, so a summary
// built without the file stays valid until it appears.
std::optional<FileTime> modified(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct Cached {
  std::optional<FileTime> backends;
  std::optional<FileTime> ids;
  std::shared_ptr<const InstallCompute> summary;
};

bound::Guarded<std::map<fs::path, Cached>>& summaries() {
  static auto* cache = new bound::Guarded<std::map<fs::path, Cached>>(bound::leaf_lock_level);
  return *cache;
}

}  // namespace detail_install_compute

nlohmann::json compute_offer_entry(const config::Backend& backend) {
  const double price = config::backend_price_per_min(backend);
  nlohmann::json entry = nlohmann::json::object();
  entry["enabled"] = backend.enabled;
  // JSON has no infinity or NaN, so such a price is written as null.
  entry["price_per_min"] = std::isfinite(price) ? nlohmann::json(price) : nlohmann::json(nullptr);
  entry["size"] = config::backend_size(backend);
  return entry;
}

Result<nlohmann::json> install_compute_offers(const fs::path& home,
                                              const std::map<std::string, config::Backend>& backends) {
  HX_ASSIGN(Ids ids, assign_compute_ids(home, backends));
  nlohmann::json offers = nlohmann::json::object();
  // at() throws for a name without an id, so this relies on assign_compute_ids covering every
  // backend passed in.
  for (const auto& [name, backend] : backends) offers[ids.ids.at(name)] = compute_offer_entry(backend);
  return offers;
}

Result<std::vector<std::pair<std::string, config::Backend>>> offered_compute_with_ids(
    const fs::path& home, const std::map<std::string, config::Backend>& backends, std::string_view tenant) {
  HX_ASSIGN(Ids ids, assign_compute_ids(home, backends));
  std::vector<std::pair<std::string, config::Backend>> out;
  for (const auto& [name, backend] : backends) out.emplace_back(ids.ids.at(name), config::backend_for_tenant(backend, tenant));
  return out;
}

Result<std::shared_ptr<const InstallCompute>> install_compute_cached(const fs::path& home) {
  using namespace detail_install_compute;
  const fs::path ids_path = home / kComputeIdsFile;
  // Both times are taken before the files are read. If one is written during the load, the stored
  // time is the older one and the next call builds again; taken afterwards, stale data would pass
  // as current.
  const auto backends_time = modified(install_backends_path(home));
  const auto ids_time = modified(ids_path);
  {
    auto cache = summaries().lock();
    auto it = cache->find(home);
    if (it != cache->end() && it->second.backends == backends_time && it->second.ids == ids_time)
      return it->second.summary;
  }
  HX_ASSIGN(auto backends, load_backends(home));
  HX_ASSIGN(Ids read, read_compute_ids(ids_path));
  const Ids ids = give_compute_ids(std::move(read), backends);
  auto summary = std::make_shared<InstallCompute>();
  for (const auto& [name, backend] : backends) {
    const std::pair<std::string, double> offer{config::backend_size(backend), config::backend_price_per_min(backend)};
    summary->by_id[ids.ids.at(name)] = offer;
    // The earlier name leads to the same offer as the id. If two backends share one, the later in
    // name order wins.
    if (auto was = ids.was.find(name); was != ids.was.end()) summary->by_id[was->second] = offer;
  }
  summary->ids = ids.ids;
  // Callers share this read-only object, and one they still hold stays valid after the cache entry
  // is replaced.
  std::shared_ptr<const InstallCompute> shared = std::move(summary);
  (*summaries().lock())[home] = Cached{backends_time, ids_time, shared};
  return shared;
}

}  // namespace halvorix::exec
