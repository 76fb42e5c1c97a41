/*
 * Reads the named files of the home whole into memory, giving up everything gathered at the first
 * failure.
 */
#include "daemon/backup_files.hpp"

#include <fmt/core.h>

#include "base/file_read.hpp"

namespace halvorix::daemon {

Result<std::vector<BackupEntry>> backup_home_files(const std::filesystem::path& home,
                                                   const std::vector<std::string>& names) {
  std::vector<BackupEntry> out;
  for (const std::string& name : names) {
    auto read = base::read_file_if_exists(home / name);
    if (!read) return fail(std::move(read.error()).context("cannot back up {}", name));
    // An absent file is a successful read holding no value, which `**read` below must not reach.
    if (!*read) continue;
    // The name keeps its directories: `tls/ca.key` becomes `home/tls/ca.key`.
    out.push_back(BackupEntry{fmt::format("home/{}", name), std::move(**read)});
  }
  return out;
}

}  // namespace halvorix::daemon
