#pragma once
// The files of a booked move verdict in the tenant's store: the verdict file
// ("verdicts/{repo}/{commit}-{first 16 of config}.json"), and the pointers
// that find a verdict again by its head ("heads/"), by head, source and
// target ("headmoves/") and by judged tree and config ("trees/"). Readers of
// verdicts for one purpose each, and the forgetting and dropping of
// verdicts. Booking itself is book_verdict.hpp's; the index is
// verdict_index.hpp's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/move_verdict.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

using core::MoveVerdict;

// "verdicts/{repo dir}/{file-safe commit}-{file-safe first 16 of config}.json".
std::string verdict_file_path(std::string_view repo, std::string_view commit, std::string_view config);
inline std::string verdict_file_key(std::string_view repo, std::string_view commit, std::string_view config) {
  return verdict_file_path(repo, commit, config);
}
// "heads/{repo dir}/{file-safe head}" ("-" when that comes out empty).
std::string head_pointer_key(std::string_view repo, std::string_view head);
// "headmoves/{repo dir}/{head}/{from}/{to}", each file-safe, "-" for a part
// that comes out empty.
std::string headmove_pointer_key(std::string_view repo, std::string_view head, std::string_view from,
                                 std::string_view to);
// "trees/{repo dir}/{file-safe tree}-{file-safe first 16 of config}".
std::string tree_pointer_key(std::string_view repo, std::string_view tree, std::string_view config);
// "heads/{repo dir}/_indexed".
std::string head_pointers_marker(std::string_view repo);

// The strict reader: none when absent; "{key} does not read" when the file
// does not decode (a tombstone too); store errors as they come.
Result<std::optional<MoveVerdict>> read_move_verdict(const seam::TenantStore& store, std::string_view key);
// The verdict booked for the commit under the config.
Result<std::optional<MoveVerdict>> read_verdict(const seam::TenantStore& store, std::string_view repo,
                                                std::string_view commit, std::string_view config);
inline Result<std::optional<MoveVerdict>> verdict_of_head(const seam::TenantStore& store, std::string_view repo,
                                                          std::string_view commit, std::string_view config) {
  return read_verdict(store, repo, commit, config);
}

// Every verdict of the repo, newest first (equal times in key order);
// tombstones removed and unreadable files reported once on the way.
Result<std::vector<MoveVerdict>> list_repo_verdicts(const seam::TenantStore& store, std::string_view repo);

// The verdicts the pointers name, given only when the verdict's own head
// (head, from and to; tree) equals the one asked for.
Result<std::optional<MoveVerdict>> verdict_for_head(const seam::TenantStore& store, std::string_view repo,
                                                    std::string_view head);
Result<std::optional<MoveVerdict>> verdict_for_headmove(const seam::TenantStore& store, std::string_view repo,
                                                        std::string_view head, std::string_view from,
                                                        std::string_view to);
Result<std::optional<MoveVerdict>> verdict_for_tree(const seam::TenantStore& store, std::string_view repo,
                                                    std::string_view tree, std::string_view config);
inline Result<std::optional<MoveVerdict>> verdict_by_tree(const seam::TenantStore& store, std::string_view repo,
                                                          std::string_view tree, std::string_view config) {
  return verdict_for_tree(store, repo, tree, config);
}
// The head's stored state: the verdict last booked for the head, whatever
// commit and config it was judged on.
inline Result<std::optional<MoveVerdict>> read_head_state(const seam::TenantStore& store, std::string_view repo,
                                                          std::string_view head) {
  return verdict_for_head(store, repo, head);
}

// Once per repo (the "_indexed" marker, whatever it holds): a "heads/"
// pointer for every head that has none, the newest verdict of each head
// winning. Gives the number written.
Result<uint64_t> backfill_head_pointers(const seam::TenantStore& store, std::string_view repo);
inline Status index_verdicts_by_head(const seam::TenantStore& store, std::string_view repo) {
  auto n = backfill_head_pointers(store, repo);
  if (!n) return fail(std::move(n.error()));
  return ok();
}

// Forgets the verdict's stored results that are not green, closes the
// verdict file, its index entries and its "heads/" and "headmoves/"
// pointers. Gives the number of results forgotten.
Result<uint64_t> forget_verdict(const seam::TenantStore& store, const MoveVerdict& verdict);
// Closes every verdict of the branch and its index entries; the number.
Result<uint64_t> drop_branch_verdicts(const seam::TenantStore& store, std::string_view repo,
                                      std::string_view from);
// The move's booked verdict records removed (each written "null" where it
// cannot be removed); their count.
inline Result<uint64_t> null_out_record(const seam::TenantStore& store, std::string_view repo,
                                        std::string_view from) {
  return drop_branch_verdicts(store, repo, from);
}
// Forgets the results (not green) of every verdict of the branch; the
// verdicts stay. The number forgotten.
Result<uint64_t> forget_branch_results(const seam::TenantStore& store, std::string_view repo,
                                       std::string_view from);

// Where a red check's log is kept for the branch's open work:
// "red-logs/{repo dir}/{escaped branch}/{file-safe check}.log".
std::string red_log_key(std::string_view repo, std::string_view branch, std::string_view check);
// Keeps the log of a red check for the branch's work item (written whole).
Status keep_red_log(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                    std::string_view check, std::string_view log);

// The other kept copy of a check's log: the red log kept for the branch's
// open work ("red-logs/{repo dir}/{escaped branch}/{file-safe check}.log"),
// else its older location under "kept/" when that directory can only be the
// branch's (its file-safe name replaced nothing); none when neither is there
// or the store does not read. Invalid UTF-8 is replaced.
std::optional<std::string> read_kept_log_copy(const seam::TenantStore& store, std::string_view repo,
                                              std::string_view branch, std::string_view check);
// Whether read_kept_log_copy would find a copy, without reading it.
bool has_kept_log_copy(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                       std::string_view check);

}  // namespace halvorix::daemon
