/*
 * Keeps one decimal time per repo and head in the store, where recording looks for a mark through
 * the same parser as reading and writes only when no number comes back.
 */
#include "daemon/service/booking/seen_marks.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "store/record_files.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

std::optional<uint64_t> read_mark_number(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  return store::parse_whole(base::trim_unicode_space(text));
}

std::string first_seen_key(std::string_view repo, std::string_view head) {
  return fmt::format("seen/{}/{}.txt", store::repo_record_dir(repo), store::safe_file_name(head));
}

std::optional<uint64_t> read_first_seen(const seam::TenantStore& store, std::string_view repo, std::string_view head) {
  auto bytes = seam::store_read(store, first_seen_key(repo, head));
  if (!bytes || !*bytes) return std::nullopt;
  return read_mark_number(**bytes);
}

uint64_t record_first_seen(const seam::TenantStore& store, std::string_view repo, std::string_view head, uint64_t now) {
  // With "100" stored, a call at 250 returns 100 and writes nothing; a mark that does not parse is
  // overwritten with `now`.
  if (auto at = read_first_seen(store, repo, head)) return *at;
  (void)seam::store_write(store, first_seen_key(repo, head), std::to_string(now));
  return now;
}

}  // namespace halvorix::daemon
