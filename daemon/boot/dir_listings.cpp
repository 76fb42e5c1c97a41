/*
 * Lists threads and directory entries with error codes instead of exceptions, so an entry that
 * vanishes during the walk costs a field or the rest of the list, not the caller. Both listings
 * keep the order the file system gives.
 */
#include "daemon/boot/dir_listings.hpp"

#include <sstream>

#include "core/list_utils.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

namespace detail_dir_listings {

std::string trimmed_text(const fs::path& path) {
  return core::read_trimmed_file(path.parent_path(), path.filename().string());
}

std::string state_of(const fs::path& stat) {
  const std::string text = trimmed_text(stat);
  // The name in brackets may itself hold spaces or brackets, so the search runs from the end: `12
  // (a) b) S 1` gives `S`.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return "?";
  std::istringstream words(text.substr(close + 1));
  std::string word;
  if (!(words >> word)) return "?";
  return word;
}

}  // namespace detail_dir_listings

std::vector<std::string> thread_lines(const fs::path& task_dir) {
  namespace d = detail_dir_listings;
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(task_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path task = it->path();
    out.push_back(task.filename().string() + " " + d::trimmed_text(task / "comm") + " " + d::state_of(task / "stat") +
                  " " + d::trimmed_text(task / "wchan"));
  }
  return out;
}

std::vector<CensusEntry> directory_census(const fs::path& dir) {
  std::vector<CensusEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    CensusEntry e;
    e.name = it->path().filename().string();
    // Each entry has its own error codes; sharing `ec` would let one unreadable entry end the
    // outer loop.
    std::error_code tec;
    const auto t = fs::last_write_time(it->path(), tec);
    if (!tec) e.modified = t;
    std::error_code dec;
    for (fs::directory_iterator in(it->path(), dec), stop; !dec && in != stop; in.increment(dec)) ++e.entries;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace halvorix::daemon
