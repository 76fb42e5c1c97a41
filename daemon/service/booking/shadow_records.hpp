#pragma once
// The records a repo in shadow mode keeps in the tenant's store, beside
// another CI that still decides:
//
// - `shadow/agree/{repo}/{head}.json`: the comparison of this install's
//   result on a head with the other CI's (`Agreement`, pretty JSON); a
//   second comparison of the same head replaces the first.
// - `shadow/theirs/{repo}/{head}.json`: the other CI's result on a head, the
//   compact array of its green flag and its red checks; the same key with
//   ".at" appended holds when it was recorded, in decimal.
// - `shadow/status/{repo}/{key}.json`: the status word the install would
//   have posted ("pending", "green" or "red", a JSON string).
// - `shadow/landed/{repo}/{key}.json`: the mark that it would have landed.
// - `shadow/replay/{repo}/{number}.json`: a merged change queued to be judged
//   again at the head and base it was paired at (`Replay`, compact JSON).
// - `shadow/{repo}.ndjson`: the shadow log, one compact JSON object a line,
//   of every action it would have taken.
//
// `{repo}` is the repo's record directory (its "/" written "__", then made
// file-safe); the last part is the file-safe form of the caller's key, the
// change's number in decimal for a replay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/work_records.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

using core::Agreement;
using core::Replay;

// The other CI's verdict on a head: whether it passed, and its red checks.
using TheirVerdict = std::pair<bool, std::vector<std::string>>;

// "shadow/{family}/{repo dir}/{file-safe key}.json".
std::string shadow_record_key(std::string_view family, std::string_view repo, std::string_view key);

// Writes `shadow/agree/{repo}/{head}.json` from the record's own repo and
// head, replacing the file.
Status write_agreement(const seam::TenantStore& store, const Agreement& agreement);
// None when absent; "{key} does not read" when it does not parse.
Result<std::optional<Agreement>> read_agreement(const seam::TenantStore& store, std::string_view repo,
                                                std::string_view head);
// Every agreement of the repo, oldest `at` first (stable); "null" files are
// removed and unreadable ones reported once on the way.
Result<std::vector<Agreement>> list_agreements(const seam::TenantStore& store, std::string_view repo);
// Removes every agreement of the repo whose `from` is `from` (a file that
// cannot be removed becomes "null"); the number removed, or the first error.
Result<uint64_t> forget_agreements(const seam::TenantStore& store, std::string_view repo, std::string_view from);

// The other CI's result on a head, then its ".at" companion; the first error
// (the second write is not made when the first fails).
Status write_theirs(const seam::TenantStore& store, std::string_view repo, std::string_view head, bool green,
                    const std::vector<std::string>& red_checks, uint64_t at);
Result<std::optional<TheirVerdict>> read_theirs(const seam::TenantStore& store, std::string_view repo,
                                                std::string_view head);
// The time in the ".at" file: white space trimmed, an optional "+", decimal
// digits; none when absent or not such a number.
Result<std::optional<uint64_t>> read_theirs_at(const seam::TenantStore& store, std::string_view repo,
                                               std::string_view head);
// The ".at" text as `read_theirs_at` reads it.
std::optional<uint64_t> parse_theirs_at(std::string_view text);

// The status word ("pending", "green" or "red") written as a JSON string.
Status write_shadow_status(const seam::TenantStore& store, std::string_view repo, std::string_view key,
                           std::string_view status);
// None when absent; "{key} does not read" for anything but the three words.
Result<std::optional<std::string>> read_shadow_status(const seam::TenantStore& store, std::string_view repo,
                                                      std::string_view key);

std::string shadow_landed_key(std::string_view repo, std::string_view head);
// Whether the landed mark exists, whatever it holds; the read's error.
Result<bool> shadow_landed(const seam::TenantStore& store, std::string_view repo, std::string_view head);

// "shadow/replay/{repo dir}/{number}.json".
std::string replay_key(std::string_view repo, uint64_t number);
Status write_replay(const seam::TenantStore& store, std::string_view repo, const Replay& replay);
// Removes the replay; when removal fails writes "null" there, and gives that
// write's error. The second form takes the directory as `list_replays` gave it.
Status remove_replay(const seam::TenantStore& store, std::string_view repo, uint64_t number);
Status remove_listed_replay(const seam::TenantStore& store, std::string_view dir, uint64_t number);
// Every replay under shadow/replay/, with the directory it lies in, in key
// order; absent, "null" and unreadable files are skipped.
Result<std::vector<std::pair<std::string, Replay>>> list_replays(const seam::TenantStore& store);
// The repo's replays, by `at`, then `number`.
Result<std::vector<Replay>> list_repo_replays(const seam::TenantStore& store, std::string_view repo);

// Appends one compact JSON line to the repo's shadow log.
Status append_shadow_record(const seam::TenantStore& store, std::string_view repo, const nlohmann::json& record);
// Every line of the log that parses, in file order; a missing log is empty.
Result<std::vector<nlohmann::json>> read_shadow_log(const seam::TenantStore& store, std::string_view repo);

}  // namespace halvorix::daemon
