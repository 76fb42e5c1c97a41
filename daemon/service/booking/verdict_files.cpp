/*
 * Maps a verdict's identity to store keys and reads, backfills and removes the records under them.
 * A lookup by head or move goes from the built key to the pointer's text, then to the verdict
 * file, and last compares the verdict's own fields with what was asked. The branch-wide functions
 * take their verdicts from the index instead of listing files. No state is kept between calls, and
 * the removing functions stop at the first store error they pass on, with earlier changes left in
 * place, so their order of steps decides what a partial run leaves behind.
 */
#include "daemon/service/booking/verdict_files.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "daemon/service/booking/booking_journal.hpp"
#include "daemon/service/booking/verdict_index.hpp"
#include "store/record_files.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_verdict_files {

// The fallback keeps each path part non-empty: an empty `from` with "-" gives "headmoves/r/h/-/t",
// not "headmoves/r/h//t".
std::string safe_or(std::string_view text, std::string_view empty) {
  std::string s = store::safe_file_name(text);
  return s.empty() ? std::string(empty) : s;
}

// Cuts first and makes file-safe second, the same order as verdict_file_path. A config shorter
// than 16 characters is taken whole, since substr from 0 cannot throw.
std::string config16(std::string_view config) { return store::safe_file_name(config.substr(0, 16)); }

// A pointer's content as text; none when absent.
Result<std::optional<std::string>> read_pointer(const seam::TenantStore& s, std::string_view key) {
  HX_ASSIGN(auto bytes, seam::store_read(s, key));
  if (!bytes) return std::optional<std::string>{};
  return std::optional<std::string>(base::utf8_lossy(*bytes));
}

// "{commit} {config}" into its two halves; none without a space.
std::optional<std::pair<std::string, std::string>> split_pointer(const std::string& text) {
  // The first space splits, so later ones stay in the second half: "abc d e" gives "abc" and "d
  // e".
  const size_t sp = text.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  return std::pair{text.substr(0, sp), text.substr(sp + 1)};
}

// The verdict a "{commit} {config}" pointer names; none while the pointer is
// missing or malformed.
Result<std::optional<MoveVerdict>> verdict_at_pointer(const seam::TenantStore& s, std::string_view repo,
                                                      const std::string& pointer_key) {
  HX_ASSIGN(auto text, read_pointer(s, pointer_key));
  if (!text) return std::optional<MoveVerdict>{};
  auto parts = split_pointer(*text);
  // A pointer closed by writing "null" has no space, so it ends here and reads like a missing one.
  if (!parts) return std::optional<MoveVerdict>{};
  return read_verdict(s, repo, parts->first, parts->second);
}

// Walks the verdict's keys and takes the second element of each as the result's key. Green results
// stay, and a key that is empty or gives no result is passed over without failing the call. The
// count grows only when forget_result reports a removal.
Result<uint64_t> forget_results_of(const seam::TenantStore& s, const MoveVerdict& v) {
  uint64_t count = 0;
  for (const auto& k : v.keys) {
    const std::string& key = std::get<1>(k);
    if (key.empty()) continue;
    auto result = store::read_result(s, key);
    if (!result || result->green) continue;
    HX_ASSIGN(bool removed, store::forget_result(s, key));
    if (removed) ++count;
  }
  return count;
}

}  // namespace detail_verdict_files

std::string verdict_file_path(std::string_view repo, std::string_view commit, std::string_view config) {
  const std::string dir = store::repo_record_dir(repo);
  // Made for every verdict read: the commit and digest go in as they are
  // when they are their own safe names (as they nearly always are).
  std::string out;
  // The sizes follow the appends below: "verdicts/" is 9, then the directory, "/", the commit,
  // "-", up to 16 of the config, and ".json" is 5. With a directory of 10 and a commit of 40 that
  // is 82. It is a capacity only, so a longer safe name still fits by growing the string.
  out.reserve(9 + dir.size() + 1 + commit.size() + 1 + 16 + 5);
  out.append("verdicts/").append(dir).push_back('/');
  store::append_safe_file_name(out, commit);
  out.push_back('-');
  store::append_safe_file_name(out, config.substr(0, 16));
  out.append(".json");
  return out;
}

std::string head_pointer_key(std::string_view repo, std::string_view head) {
  // Made for every move's head each round: the head goes in as it is when
  // it is its own safe name, "-" when that comes out empty.
  const std::string dir = store::repo_record_dir(repo);
  std::string out;
  // "heads/" is 6, and the max leaves room for the "-" of an empty head.
  out.reserve(6 + dir.size() + 1 + std::max<size_t>(head.size(), 1));
  out.append("heads/").append(dir).push_back('/');
  // Comparing the size before and after the append shows whether the head left anything, without a
  // temporary string for the safe name.
  const size_t name_at = out.size();
  store::append_safe_file_name(out, head);
  if (out.size() == name_at) out.push_back('-');
  return out;
}

std::string headmove_pointer_key(std::string_view repo, std::string_view head, std::string_view from,
                                 std::string_view to) {
  using detail_verdict_files::safe_or;
  return fmt::format("headmoves/{}/{}/{}/{}", store::repo_record_dir(repo), safe_or(head, "-"), safe_or(from, "-"),
                     safe_or(to, "-"));
}

std::string tree_pointer_key(std::string_view repo, std::string_view tree, std::string_view config) {
  return fmt::format("trees/{}/{}-{}", store::repo_record_dir(repo), store::safe_file_name(tree),
                     detail_verdict_files::config16(config));
}

std::string head_pointers_marker(std::string_view repo) {
  return fmt::format("heads/{}/_indexed", store::repo_record_dir(repo));
}

// A verdict file holding "null" (a verdict closed where its removal failed)
// is no verdict, like a missing one.
Result<std::optional<MoveVerdict>> read_move_verdict(const seam::TenantStore& s, std::string_view key) {
  return store::read_closable_record<MoveVerdict>(s, key);
}

Result<std::optional<MoveVerdict>> read_verdict(const seam::TenantStore& s, std::string_view repo,
                                                std::string_view commit, std::string_view config) {
  return read_move_verdict(s, verdict_file_path(repo, commit, config));
}

Result<std::vector<MoveVerdict>> list_repo_verdicts(const seam::TenantStore& s, std::string_view repo) {
  HX_ASSIGN(auto records, store::list_records<MoveVerdict>(s, fmt::format("verdicts/{}/", store::repo_record_dir(repo))));
  std::vector<MoveVerdict> out;
  out.reserve(records.size());
  for (auto& [key, v] : records) out.push_back(std::move(v));
  // Newest first, with equal times left in the order list_records gave. backfill_head_pointers
  // relies on this order to let the newest verdict of a head win.
  std::stable_sort(out.begin(), out.end(), [](const MoveVerdict& a, const MoveVerdict& b) { return a.at > b.at; });
  return out;
}

Result<std::optional<MoveVerdict>> verdict_for_head(const seam::TenantStore& s, std::string_view repo,
                                                    std::string_view head) {
  using namespace detail_verdict_files;
  HX_ASSIGN(auto v, verdict_at_pointer(s, repo, head_pointer_key(repo, head)));
  // The key holds a file-safe form of the head, which different heads can share, so the verdict
  // itself must confirm the exact head. A mismatch is answered as none, not as an error.
  if (v && v->head != head) return std::optional<MoveVerdict>{};
  return v;
}

Result<std::optional<MoveVerdict>> verdict_for_headmove(const seam::TenantStore& s, std::string_view repo,
                                                        std::string_view head, std::string_view from,
                                                        std::string_view to) {
  using namespace detail_verdict_files;
  HX_ASSIGN(auto v, verdict_at_pointer(s, repo, headmove_pointer_key(repo, head, from, to)));
  // All three parts were made file-safe for the key, so all three are compared in full.
  if (v && (v->head != head || v->from != from || v->to != to)) return std::optional<MoveVerdict>{};
  return v;
}

Result<std::optional<MoveVerdict>> verdict_for_tree(const seam::TenantStore& s, std::string_view repo,
                                                    std::string_view tree, std::string_view config) {
  // Unlike the other pointers, this one holds the commit alone. The config is the caller's and was
  // already part of the pointer's key, so there is nothing to split.
  HX_ASSIGN(auto commit, detail_verdict_files::read_pointer(s, tree_pointer_key(repo, tree, config)));
  if (!commit) return std::optional<MoveVerdict>{};
  HX_ASSIGN(auto v, read_verdict(s, repo, *commit, config));
  if (v && v->tree != tree) return std::optional<MoveVerdict>{};
  return v;
}

Result<uint64_t> backfill_head_pointers(const seam::TenantStore& s, std::string_view repo) {
  const std::string marker = head_pointers_marker(repo);
  HX_ASSIGN(auto existing, seam::store_read(s, marker));
  // Presence alone counts here, so the listing below is skipped whatever the marker holds.
  if (existing) return uint64_t{0};
  HX_ASSIGN(auto verdicts, list_repo_verdicts(s, repo));
  uint64_t written = 0;
  for (const MoveVerdict& v : verdicts) {
    const std::string key = head_pointer_key(repo, v.head);
    HX_ASSIGN(auto pointer, seam::store_read(s, key));
    // The first verdict met for a head writes its pointer and later ones find it there. With
    // verdicts of one head at times 30 and 20, the one at 30 is written, the one at 20 is skipped,
    // and the count is 1. Pointers that existed before the run are kept too.
    if (pointer) continue;
    HX_TRY(seam::store_write(s, key, fmt::format("{} {}", v.commit, v.config)));
    ++written;
  }
  // Written last, so a run that failed midway leaves no marker and the next call goes through the
  // verdicts again, skipping the pointers already made.
  HX_TRY(seam::store_write(s, marker, "1"));
  return written;
}

Result<uint64_t> forget_verdict(const seam::TenantStore& s, const MoveVerdict& v) {
  // A named local lives until the function returns and so spans every change below; an unnamed
  // temporary would end at its semicolon.
  const BookingChanges changes;
  // Results go first: if this fails, the verdict file is still there and the call can be repeated.
  HX_ASSIGN(uint64_t count, detail_verdict_files::forget_results_of(s, v));
  const std::string key = verdict_file_path(v.repo, v.commit, v.config);
  // Closed before its index entries and pointers. If a later step fails, what remains leads to no
  // verdict: a query closes such an entry when it meets it, and a pointer lookup answers none. The
  // same holds for the "trees/" pointer, which is not closed here.
  HX_TRY(store::close_record(s, key));
  HX_TRY(drop_verdict_index_entries(s, v, key));
  HX_TRY(store::close_record(s, head_pointer_key(v.repo, v.head)));
  HX_TRY(store::close_record(s, headmove_pointer_key(v.repo, v.head, v.from, v.to)));
  return count;
}

Result<uint64_t> drop_branch_verdicts(const seam::TenantStore& s, std::string_view repo, std::string_view from) {
  const BookingChanges changes;
  // The whole list is collected before the first close, so the loop does not change a directory
  // while it is being scanned.
  HX_ASSIGN(auto verdicts, branch_verdicts(s, repo, from, kAllVerdicts));
  uint64_t dropped = 0;
  for (const MoveVerdict& v : verdicts) {
    const std::string key = verdict_file_path(v.repo, v.commit, v.config);
    // Only the file and its index entries are closed. Stored results stay, and pointers to the
    // verdict remain but find no verdict behind them.
    HX_TRY(store::close_record(s, key));
    HX_TRY(drop_verdict_index_entries(s, v, key));
    ++dropped;
  }
  return dropped;
}

Result<uint64_t> forget_branch_results(const seam::TenantStore& s, std::string_view repo, std::string_view from) {
  HX_ASSIGN(auto verdicts, branch_verdicts(s, repo, from, kAllVerdicts));
  uint64_t count = 0;
  for (const MoveVerdict& v : verdicts) {
    // A failure here returns the error without the count so far. Results already forgotten stay
    // forgotten, so a repeated call counts just the rest.
    HX_ASSIGN(uint64_t n, detail_verdict_files::forget_results_of(s, v));
    count += n;
  }
  return count;
}

// The branch goes through escape_name here but through safe_file_name under "kept/", so one branch
// can have differently named directories in the two places.
std::string red_log_key(std::string_view repo, std::string_view branch, std::string_view check) {
  return fmt::format("red-logs/{}/{}/{}.log", store::repo_record_dir(repo), store::escape_name(branch),
                     store::safe_file_name(check));
}

Status keep_red_log(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                    std::string_view check, std::string_view log) {
  return seam::store_write(store, red_log_key(repo, branch, check), log);
}

std::optional<std::string> read_kept_log_copy(const seam::TenantStore& store, std::string_view repo,
                                              std::string_view branch, std::string_view check) {
  const std::string dir = store::repo_record_dir(repo);
  const std::string file = store::safe_file_name(check);
  auto red = seam::store_read(store, red_log_key(repo, branch, check));
  if (red && *red) return base::utf8_lossy(**red);
  // A failed read ends the search, while an absent red log goes on to the older place. The two
  // cases must stay apart, or a store error would be answered with an older log.
  if (!red) return std::nullopt;
  const std::string safe_branch = store::safe_file_name(branch);
  // An underscore may stand for a replaced character, so the directory could belong to another
  // branch. A branch with an underscore of its own, such as "fix_1", is refused as well, because
  // the two cases look alike.
  if (safe_branch.find('_') != std::string::npos) return std::nullopt;
  auto kept = seam::store_read(store, fmt::format("kept/{}/{}/{}.log", dir, safe_branch, file));
  if (kept && *kept) return base::utf8_lossy(**kept);
  return std::nullopt;
}

// Follows the same steps and refusals as read_kept_log_copy, and the two must change together to
// keep agreeing. A store error counts as no copy.
bool has_kept_log_copy(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                       std::string_view check) {
  auto red = seam::store_exists(store, red_log_key(repo, branch, check));
  if (!red) return false;
  if (*red) return true;
  const std::string safe_branch = store::safe_file_name(branch);
  if (safe_branch.find('_') != std::string::npos) return false;
  auto kept = seam::store_exists(store, fmt::format("kept/{}/{}/{}.log", store::repo_record_dir(repo), safe_branch,
                                                    store::safe_file_name(check)));
  return kept && *kept;
}

}  // namespace halvorix::daemon
