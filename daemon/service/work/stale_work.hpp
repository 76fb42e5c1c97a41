#pragma once
// The stale-work watch of the repo pass: which of the repo's work items no
// longer hold (their head merged, their change closed, their branch moved
// past them) and since when, kept in the service for the alarms; when an
// item stops being stale, how long it had been is appended to
// `watch/stale_work.json` (the 50 newest, oldest first).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kStaleWorkKey = "watch/stale_work.json";

// Why the record is stale now, or none (the first rule that holds decides).
std::optional<std::string> stale_reason(TenantService& service, const Work& work, const std::vector<OpenChange>& listed,
                                        const std::vector<MoveView>& moves, const std::filesystem::path& mirror);

// The pass's step: renews the repo's entries of `stale_work` and notes the
// durations of the items that stopped being stale.
void watch_stale_work(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);

// The durations kept in `watch/stale_work.json` with `more` appended, only
// the 50 newest kept; a missing or unparsable file counts as empty.
std::vector<uint64_t> appended_stale_durations(std::optional<std::string_view> file, const std::vector<uint64_t>& more);

}  // namespace halvorix::daemon
