/*
 * Reads, checks and writes the stamp that records which generation of stored forms a home holds.
 * The check and the stamping both go through the one reader, so a stamp that does not read stops
 * either of them before a write. open_home_store checks before it upgrades anything and stamps as
 * its last step.
 */
#include "daemon/boot/home_format.hpp"

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

Result<std::optional<HomeFormat>> read_home_format(const fs::path& home) {
  const fs::path path = home / kHomeFormatFile;
  HX_ASSIGN(auto bytes, base::read_file_if_exists(path));
  if (!bytes) return std::optional<HomeFormat>();
  auto stamp = base::from_json_bytes<HomeFormat>(*bytes);
  if (!stamp)
    return fail(std::move(stamp.error())
                    .context(fmt::format("{}, which names the build that last opened the home, does not read",
                                         path.string())));
  return std::optional<HomeFormat>(std::move(*stamp));
}

Status check_home_format(const fs::path& home, std::string_view version) {
  auto stamp = read_home_format(home);
  if (!stamp)
    return fail(std::move(stamp.error()).context(fmt::format("this build ({}) leaves the home as it is", version)));
  // With kHomeFormat at 1, a home without a stamp or with format 0 or 1 passes, and format 2 is
  // refused.
  if (!*stamp || (*stamp)->format <= kHomeFormat) return ok();
  return fail(
      "{} was last opened by halvorix {}, whose stored forms (home format {}) are newer than this build's ({}, home "
      "format {}): this build leaves the home as it is; run that build or a later one on it",
      home.string(), (*stamp)->version.empty() ? std::string("of a later release") : (*stamp)->version,
      (*stamp)->format, version, kHomeFormat);
}

Result<bool> stamp_home_format(const fs::path& home, std::string_view version) {
  HX_ASSIGN(auto stamp, read_home_format(home));
  // The stamp is never lowered: 0 is rewritten as 1, while 1 or 2 returns here unwritten.
  if (stamp && stamp->format >= kHomeFormat) return false;
  HX_TRY(seam::write_file_atomic(home / kHomeFormatFile,
                                 base::to_json(HomeFormat{kHomeFormat, std::string(version)})));
  return true;
}

}  // namespace halvorix::daemon
