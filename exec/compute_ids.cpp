/*
 * Keeps a stable id for each backend in a JSON file, with a process-wide cache of the parsed
 * contents keyed by path and modification time. Assigning holds the compute files lock while it
 * reads, fills the gaps and writes back what changed; a plain read takes only the cache's own
 * lock. The clean-up of tenant records is separate: it knows old keys by their shape alone and
 * never consults the ids.
 */
#include "exec/compute_ids.hpp"

#include <sys/stat.h>

#include <optional>
#include <set>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/guarded.hpp"
#include "seam/durable.hpp"

namespace halvorix::exec {

namespace detail_compute_ids {

using FileTime = std::pair<int64_t, int64_t>;  // seconds and nanoseconds

struct CachedIds {
  // Empty when the file could not be examined. Such an entry is never served, since a cache hit
  // needs a present, equal time.
  std::optional<FileTime> modified;
  Ids ids;
};

bound::Guarded<std::map<fs::path, CachedIds>>& ids_cache() {
  static auto* cache = new bound::Guarded<std::map<fs::path, CachedIds>>(bound::leaf_lock_level);
  return *cache;
}

std::optional<FileTime> modified_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void remember(const fs::path& path, std::optional<FileTime> modified, const Ids& ids) {
  (*ids_cache().lock())[path] = CachedIds{modified, ids};
}

// The backend part of a tenant's record key, or nothing.
std::optional<std::string_view> backend_part(std::string_view key) {
  // The view points into `key`, which must outlive it. For example
  // "environment/lacks/halvorix-large/gcc" gives "halvorix-large".
  if (size_t on = key.find("--on--"); on != std::string_view::npos) return key.substr(on + 6);
  if (key.starts_with("capabilities/")) return key.substr(13);
  if (key.starts_with("environment/lacks/")) {
    std::string_view rest = key.substr(18);
    return rest.substr(0, rest.find('/'));
  }
  return std::nullopt;
}

bool is_size_class_name(std::string_view part) {
  while (part.ends_with(".json")) part.remove_suffix(5);
  while (part.ends_with(".jsonl")) part.remove_suffix(6);
  // The character after "halvorix-" tells the two kinds apart: "halvorix-large-1.json" matches,
  // while the stable id "halvorix-3" does not and its records stay.
  return part.size() >= 10 && part.starts_with("halvorix-") && !(part[9] >= '0' && part[9] <= '9');
}

}  // namespace detail_compute_ids

bound::CheckedMutex& compute_files_lock() {
  static auto* lock = new bound::CheckedMutex(kComputeFilesLockLevel);
  return *lock;
}

std::map<std::string, std::string> size_class_names(const std::map<std::string, config::Backend>& backends) {
  std::map<std::string, std::string> names;
  std::map<std::string, uint64_t> seen;
  // The map's name order fixes the suffixes, so a new backend that sorts earlier can shift those
  // of its size after it.
  for (const auto& [name, backend] : backends) {
    const std::string size = config::backend_size(backend);
    uint64_t& n = seen[size];
    names[name] = n == 0 ? fmt::format("halvorix-{}", size) : fmt::format("halvorix-{}-{}", size, n);
    ++n;
  }
  return names;
}

Result<Ids> read_compute_ids(const fs::path& path) {
  using namespace detail_compute_ids;
  // Taken before the read: if the file is replaced in between, the new contents are cached under
  // the old time and simply read again.
  const auto modified = modified_time(path);
  {
    auto cache = ids_cache().lock();
    if (auto it = cache->find(path); it != cache->end() && modified && it->second.modified == modified)
      return it->second.ids;
  }
  auto text = base::read_file_if_exists(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", kComputeIdsFile)));
  Ids ids;
  if (*text) {
    auto parsed = base::from_json_bytes<Ids>(**text);
    // Treating a damaged file as empty would number the backends afresh and overwrite the ids
    // already given.
    if (!parsed)
      return fail(std::move(parsed.error())
                      .context(fmt::format("{} does not parse; ids are not given again", kComputeIdsFile)));
    ids = std::move(*parsed);
  }
  remember(path, modified, ids);
  return ids;
}

Ids give_compute_ids(Ids ids, const std::map<std::string, config::Backend>& backends) {
  const auto sizes = size_class_names(backends);
  std::set<std::string> taken;
  // Ids of backends no longer in the set count too, so they are not reused. With halvorix-1 and
  // halvorix-3 taken, two new backends get halvorix-2 and halvorix-4.
  for (const auto& [name, id] : ids.ids) taken.insert(id);
  uint64_t next = 1;
  for (const auto& [name, backend] : backends) {
    if (ids.ids.contains(name)) continue;
    std::string id;
    for (;; ++next) {
      id = fmt::format("halvorix-{}", next);
      if (!taken.contains(id)) break;
    }
    taken.insert(id);
    ids.ids.emplace(name, id);
    ids.was.insert_or_assign(name, sizes.at(name));
  }
  return ids;
}

Result<Ids> assign_compute_ids(const fs::path& home, const std::map<std::string, config::Backend>& backends) {
  // Held until the new time is cached, so two callers in this process cannot give one id to
  // different backends.
  auto files = compute_files_lock().lock();
  const fs::path path = home / kComputeIdsFile;
  HX_ASSIGN(Ids read, read_compute_ids(path));
  Ids given = give_compute_ids(read, backends);
  if (given == read) return given;
  HX_TRY(seam::write_file_atomic(path, base::to_json_pretty(given)));
  detail_compute_ids::remember(path, detail_compute_ids::modified_time(path), given);
  return given;
}

Result<std::vector<std::string>> forget_size_class_records(const seam::TenantStore& store) {
  std::vector<std::string> removed;
  for (std::string_view prefix : {"capabilities", "environment/lacks", "durations"}) {
    HX_ASSIGN(auto keys, seam::store_list(store, prefix));
    for (const std::string& key : keys) {
      auto part = detail_compute_ids::backend_part(key);
      if (!part || !detail_compute_ids::is_size_class_name(*part)) continue;
      // A failure here leaves earlier removals done; another run lists the store again and
      // continues with what remains.
      HX_TRY(seam::store_remove(store, key));
      removed.push_back(key);
    }
  }
  return removed;
}

}  // namespace halvorix::exec
