#include "daemon/boot/pause_marker.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/short_join.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon {

bool pause_marker_fresh(const std::filesystem::path& folder) {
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
    const std::time_t now = std::time(nullptr);
    const std::time_t touched = st.st_mtim.tv_sec;
    const uint64_t age = now > touched ? static_cast<uint64_t>(now - touched) : 0;
    if (age < kPauseMarkerFreshSecs) return true;
  }
  return false;
}

}  // namespace halvorix::daemon
