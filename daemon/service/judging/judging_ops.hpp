#pragma once
// Small operations of the judging of a move, each settling one question: the
// identity of a branch file's settings, whether the target moved past a
// judged base, which tests passed elsewhere but did not run here, whether a
// check must run over the whole tree, the processor use to expect of a
// check, the note of a red that dooms the move, and posting a commit status
// despite passing errors.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "forge/forge_records.hpp"
#include "seam/store.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {

// The lower-case hexadecimal SHA-256 of the bytes (base::sha256_hex).
std::string digest_text(std::string_view bytes);

// The stable run key of a check: "{name}--{first 16 hex digits of the SHA-256
// of the three parts joined by NUL bytes}" (for a check of a repo: the repo,
// the branch file's `to` and the check's name).
std::string hashed_run_key(std::string_view first, std::string_view second, std::string_view name);

// The duration to expect of a key, by which checks are ordered fastest
// first: the median of its last 20 recorded durations; none when nothing is
// recorded.
std::optional<double> recent_speed_lookup(const seam::TenantStore& store, std::string_view key);

// The identity of the branch file's settings: the hex SHA-256 of its
// canonical text (its settings written back from the record in a fixed form,
// so layout and comments of the file do not count, nor the keys that only
// steer landing and queueing).
Result<std::string> branch_file_digest(const config::BranchFile& file);

// The new merge base of the head with the target's tip, when the target
// moved on from the judged base (the judged base an ancestor of the new one);
// nothing when it did not, was rewritten, or git could not tell.
std::optional<std::string> moved_merge_base(const std::filesystem::path& mirror, std::string_view target,
                                            std::string_view judged_base, std::string_view head);

// The tests the other run passed that this run neither passed nor reported a
// result for; empty when this run shows no passed test, no per-test result
// and no summary line (a run that ran no tests is not compared).
std::set<std::string> tests_not_run_here(std::string_view other_output, std::string_view this_output);

// The whole-scope record of a target's check: the commit it was written for,
// and whether the whole scope was learned for every commit.
struct WholeScope {
  std::string commit;
  bool learned = false;
  friend bool operator==(const WholeScope&, const WholeScope&) = default;
};
// Its key: "scope/whole/{}.json" of the `pair_key` of target and check.
std::string whole_scope_key(std::string_view target, std::string_view check);
// The record kept for target and check, none, or a store or reading error.
Result<std::optional<WholeScope>> read_whole_scope(const seam::TenantStore& store, std::string_view target,
                                                   std::string_view check);
// mark 0 removes the record; any other writes {commit, learned: lowest bit}.
Status record_whole_scope(const seam::TenantStore& store, std::string_view target, std::string_view check,
                          std::string_view commit, uint8_t mark);
// The record exists and is learned, or was written for this commit.
bool whole_scope_holds(const seam::TenantStore& store, std::string_view target, std::string_view check,
                       std::string_view commit);

// The processor use to expect of a check: the samples under its run key,
// else under its name, else over all of the tenant's samples; none without.
std::optional<double> expected_cpu_use(const seam::TenantStore& store, std::string_view repo, std::string_view to,
                                       std::string_view check);

// The note added when a red check dooms the move, by the checks still
// running and whether the branch file's `complete_red` is in force.
std::string fail_fast_note(std::string_view check, const std::vector<std::string>& still_running, bool complete_red);

// Posts the status through the forge's `set_status`; after a failure whose
// full text does not hold "422" sleeps the next pause and tries again, until
// a call succeeds or the pauses are used up. Gives the last error.
Status set_status_with_retries(forge::Forge& forge, std::string_view repo, std::string_view commit,
                               forge::StatusState state, std::string_view description,
                               const std::optional<std::string>& link,
                               const std::vector<std::chrono::milliseconds>& pauses);

}  // namespace halvorix::daemon
