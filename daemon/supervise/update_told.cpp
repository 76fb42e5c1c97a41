/*
 * Sweeps out the markers of versions at or below the running one, then tries to create the marker
 * for this version and tenant. Whether that creation succeeds is the answer, so no state is held
 * in memory.
 */
#include "daemon/supervise/update_told.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "daemon/supervise/update_candidates.hpp"

namespace halvorix::daemon {

bool first_telling(const std::filesystem::path& home, std::string_view tenant, std::string_view version,
                   std::string_view running) {
  namespace fs = std::filesystem;
  const fs::path told = home / "update-told";
  std::error_code ec;
  if (const auto now_running = parse_release_version(running)) {
    for (fs::directory_iterator it(told, ec), end; !ec && it != end; it.increment(ec)) {
      const auto v = parse_release_version(it->path().filename().string());
      if (!v || compare_release_versions(*v, *now_running) > 0) continue;
      std::error_code gone;
      fs::remove_all(it->path(), gone);
    }
  }
  // Names that are not one plain path part make no marker.
  auto plain = [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
           part.find('\0') == std::string_view::npos;
  };
  if (!plain(version) || !plain(tenant)) return true;
  const fs::path folder = told / std::string(version);
  ec.clear();
  fs::create_directories(folder, ec);
  if (ec) return true;
  const std::string marker = (folder / std::string(tenant)).string();
  // `O_EXCL` makes the check and the creation one step, so of two callers racing for the same
  // marker only one gets a descriptor.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Only an existing marker counts as told. Other failures return true, preferring a repeated
  // notice to a lost one.
  return errno != EEXIST;
}

}  // namespace halvorix::daemon
