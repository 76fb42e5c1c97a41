#include "daemon/service/jobs/staged_update.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/build_version.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/service/service.hpp"
#include "daemon/supervise/update_candidates.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon {

namespace detail_staged_update {

// The staging directory's entries sorted by name; none when it does not read.
std::optional<std::vector<StagedEntry>> list_staging(const std::filesystem::path& dir) {
  // Within a read round, a directory found missing stays so while the home's
  // stamp stands (every move a step asks to start looks).
  if (store::round_knows_missing(dir.native())) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) store::round_note_missing(dir.native());
  if (ec) return std::nullopt;
  std::vector<StagedEntry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    StagedEntry e;
    e.name = it->path().filename().string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) {
      e.secs = st.st_mtim.tv_sec;
      e.nsecs = st.st_mtim.tv_nsec;
      e.size = static_cast<uint64_t>(st.st_size);
    }
    out.push_back(std::move(e));
  }
  if (ec) return std::nullopt;
  std::sort(out.begin(), out.end(), [](const StagedEntry& a, const StagedEntry& b) { return a.name < b.name; });
  return out;
}

// The newest modification time of a listing, as (seconds, nanoseconds).
std::pair<int64_t, int64_t> newest_change(const std::vector<StagedEntry>& listing) {
  std::pair<int64_t, int64_t> newest{INT64_MIN, 0};
  for (const StagedEntry& e : listing) newest = std::max(newest, std::pair<int64_t, int64_t>{e.secs, e.nsecs});
  return newest;
}

}  // namespace detail_staged_update

std::optional<StagedUpdate> staged_update(TenantService& service) {
  using namespace detail_staged_update;
  // 1.-2. The directory as it is now, against the listing the cache holds.
  const std::optional<std::vector<StagedEntry>> listing = list_staging(service.home / "updates");
  {
    auto cache = service.staged_cache.read();
    if (cache->computed && cache->listing == listing) return cache->answer;
  }
  // 3. Worked out with no lock held: the newest staged engine above this
  // one whose files check out, and what it keeps.
  std::optional<StagedUpdate> answer;
  if (listing) {
    auto next = newest_good_update(service.home, release_key_lines(), base::build_version());
    if (next && *next) {
      StagedUpdate staged;
      staged.version = (*next)->name;
      const std::string word = ask_binary_keeps_word((*next)->binary, core::engine_stamp());
      staged.keeps = word == "greens" ? StagedKeeps::greens : word == "none" ? StagedKeeps::none : StagedKeeps::all;
      answer = std::move(staged);
    }
  }
  // 4. A cache another thread filled from a newer directory stays.
  auto cache = service.staged_cache.lock();
  if (cache->computed && cache->listing && listing && newest_change(*cache->listing) > newest_change(*listing))
    return answer;
  cache->computed = true;
  cache->listing = listing;
  cache->answer = answer;
  return answer;
}

std::optional<std::string> staged_update_version(TenantService& service) {
  auto staged = staged_update(service);
  if (!staged || staged->keeps != StagedKeeps::none) return std::nullopt;
  return staged->version;
}

}  // namespace halvorix::daemon
