#pragma once
// The mechanical attempt on a conflicted move: claimed under the entries
// lock, run on a detached worker thread of its own (the trial merge in a
// scratch clone, each conflicted file settled by its rule), its outcome
// folded into the entry only while the entry is still the one it started
// for, and the repo marked due so the next pass reads it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "zazo/settle_rules.hpp"

namespace halvorix::daemon::conflicts {

// Everything a worker works on, copied when the attempt starts.
struct AttemptInputs {
  Repo repo;
  std::string from;
  std::string to;
  std::string head;
  std::string onto;
  std::filesystem::path mirror;
  std::filesystem::path scratch;
  uint64_t id = 0;
  zazo::MergeAttrLookup merge_attr;  // the target's merge attributes, as the settling read them
};

// Raises the counter; claims the entry when its head and tip are these and
// its retry time has come: (true, id) then, else (false, id).
std::pair<bool, uint64_t> claim_attempt(ConflictTable& table, std::string_view repo, std::string_view from,
                                        std::string_view head, std::string_view onto, uint64_t now);

// An infrastructure failure: tried again after the retry delay while the
// entry is younger than the limit plus its allowance, else failed for good.
void fold_retry(ConflictEntry& entry, std::string_view infra, uint64_t now, uint64_t limit, uint64_t retry_delay);

// "{file key}-{branch, non-alphanumerics as _}-{8 hex of its SHA-256}-{head:12}-{tip:12}".
std::string attempt_job_name(std::string_view repo, std::string_view from, std::string_view head,
                             std::string_view onto);

// Claims and, when the claim holds, starts the worker (detached); the
// worker classifies the files through the merge-attribute lookup given.
void start_attempt(const std::shared_ptr<TenantService>& service, const Repo& repo, std::string_view from,
                   std::string_view to, std::string_view head, std::string_view onto,
                   const std::filesystem::path& mirror, zazo::MergeAttrLookup merge_attr);

// The worker's body (run on its own thread by start_attempt), which
// `health` names `kConflictWorkerThread` while it works.
inline constexpr std::string_view kConflictWorkerThread = "conflict worker";
void run_attempt(std::shared_ptr<TenantService> service, std::shared_ptr<ConflictTable> table, AttemptInputs in);

}  // namespace halvorix::daemon::conflicts
