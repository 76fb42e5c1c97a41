#include "daemon/boot/pause_marker.hpp"

#include "core/clock.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/short_join.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon {

namespace detail_pause_marker {

// Whether a marker in the folder is fresh, `stale_from(touched)` telling
// whether one touched then is 600 s old.
template <class StaleFrom>
bool marker_fresh(const std::filesystem::path& folder, const StaleFrom& stale_from) {
  const std::string& home = folder.native();
  for (const char* name : {"pause", "drain"}) {
    // `folder / name`, joined without the path's parsing (nor the heap).
    const std::string_view slash = !home.empty() && home.back() != '/' ? "/" : "";
    const base::ShortJoin marker{home, slash, name};
    // Within a read round, a marker found missing stays so while the
    // folder's stamp stands.
    if (store::round_knows_missing(marker.view())) continue;
    struct stat st {};
    if (::stat(marker.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) store::round_note_missing(marker.view());
      if (err == ENOENT || err == ENOTDIR) continue;
      return true;  // there, but its time cannot be read
    }
    const uint64_t touched = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
    if (!stale_from(touched)) return true;
  }
  return false;
}

}  // namespace detail_pause_marker

bool pause_marker_fresh(const std::filesystem::path& folder, uint64_t now_secs) {
  return detail_pause_marker::marker_fresh(folder, [now_secs](uint64_t touched) {
    return (now_secs > touched ? now_secs - touched : 0) >= kPauseMarkerFreshSecs;
  });
}

bool pause_marker_fresh(const std::filesystem::path& folder, const core::Clock& clock) {
  return detail_pause_marker::marker_fresh(
      folder, [&clock](uint64_t touched) { return clock.reached(touched + kPauseMarkerFreshSecs); });
}

bool pause_marker_fresh(const std::filesystem::path& folder) {
  return pause_marker_fresh(folder, core::now_unix_secs());
}

}  // namespace halvorix::daemon
