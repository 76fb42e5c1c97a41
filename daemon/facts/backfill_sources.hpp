#pragma once
// The sources of the facts catch-up and of `facts-import`: each reads what
// the daemon keeps (usage ledger, verdicts, conflict pushes, rebase work
// items, release state, heals, the latency-goal series, the supervisor's
// swap history) or a file the operator names (sampler, holds log, a cached
// forge sweep, the stored moves at a known time) and gives the facts those
// records stand for, each with an id made from what it records, so that the
// facts import keeps one copy however often they are made. Only reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/fact.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon::facts {

using Facts = std::vector<core::Fact>;
using KeyTest = std::function<bool(std::string_view)>;

// The keys under `prefix` that `keep` accepts, in byte order, each with its
// bytes (a key gone meanwhile is skipped). Errors: "list {prefix}",
// "read {key}".
Result<std::vector<std::pair<std::string, std::string>>> read_store_files(const seam::TenantStore& store,
                                                                          std::string_view prefix,
                                                                          const KeyTest& keep);

// The usage day files from `start_day` on (all with the empty day): each
// record's facts, then one "live" fact per engine whose first record is not
// the ledger's earliest.
Result<Facts> usage_ledger_facts(const seam::TenantStore& store, std::string_view start_day);
// Every booked verdict's push and verdict facts, then the corrections of a
// non-green verdict by a later green one on the same commit and config.
Result<Facts> verdict_facts(const seam::TenantStore& store);
// Conflict pushes, rebase work items, release state and heals.
Result<Facts> daemon_record_facts(const seam::TenantStore& store);
// The goal series' landings and depth samples from `since` on.
Result<Facts> goal_series_facts(const seam::TenantStore& store, uint64_t since);
// The supervisor's "swaps.ndjson" and "update.json" in the home; unreadable
// files count as empty.
Facts swap_history_facts(const std::filesystem::path& home);
std::optional<core::Fact> swap_record_fact(const nlohmann::json& record);
// The facts of the swap log's values; rolled-back swaps (a "rolled_back" of
// the boolean true) and values that give no fact are left out.
Facts swap_entries_to_facts(std::span<const nlohmann::json> values);

// The stored moves ("state/moves...") as one queue sample per file, at the
// time they were taken.
Result<Facts> moves_snapshot_facts(const seam::TenantStore& store, uint64_t snapshot_at);
// The operator's sampler: queue samples, stage tips that moved, engines
// that went live.
Facts sampler_facts(std::string_view text, std::string_view tenant, uint64_t column, std::string_view repo);
// The operator's log of bypasses and hand steps: one "intervention" a line
// the filter accepts (it gets the lower-cased rest of the line). A
// time-only line of this tenant without a day is an error.
Result<Facts> holds_log_facts(std::string_view text, std::string_view tenant, const std::optional<std::string>& day,
                              std::string_view repo, const KeyTest& accept);
// A cached forge sweep `{repo, pulls}` of the registered repo: its pull
// requests opened and landed.
Facts forge_sweep_facts(std::string_view text, std::string_view repo);

}  // namespace halvorix::daemon::facts
