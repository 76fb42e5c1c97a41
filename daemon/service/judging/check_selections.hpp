#pragma once
// What the judging reads of a check and its tree for the check's
// environment: whether a check that measures time may start on its host,
// the toolchain files the environment fingerprint reads, as the judged tree
// holds them, and every capability a check asks of its backend.
//
// Reads the repo's mirror. Called by move judging and placement.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "config/branch_file.hpp"
#include "config/check.hpp"
#include "exec/load_sample.hpp"

namespace halvorix::daemon {

// This machine's load as the judging reads it; empty: /proc.
using LoadReader = std::function<std::optional<exec::MachineLoadSample>()>;

// Nothing for a check that does not measure time, or whose host is quiet;
// else the wait "environment: {check} measures time, and {backend} is not
// quiet: {why}; it starts once the host is". Only this machine's load is
// known, so a check on another host never waits here.
Status wait_for_quiet_host(std::string_view backend, std::string_view check, const config::Backend& entry,
                           bool measures_time, const LoadReader& read = {});

// Each toolchain file of the environment fingerprint with its text at the
// revision (none where the tree has no such file), in the fingerprint's order.
std::vector<std::pair<std::string, std::optional<std::string>>> toolchain_files_at(
    const std::filesystem::path& mirror, std::string_view revision);

// The check's capability requirements, then each of its `commands` not
// already among them, in order.
std::vector<std::string> all_requirements(const config::Check& check);

// The checks that still run once the move is already red, in the order of
// `needs` and `after`: with `complete_red` off only those marked `always`;
// never one already decided (`decided`: each with whether it passed), nor
// one a check it needs failed or does not run for. An ordering error gives
// none.
std::vector<std::string> checks_still_running(const config::BranchFile& file,
                                              const std::map<std::string, bool>& decided, bool complete_red);

// The paths the check's path patterns (its `rules`) select, in order; a
// check with none selects no paths. A pattern that does not compile is
// "`{}` is not a path glob".
Result<std::vector<std::string>> paths_for_check(const config::Check& check, const std::vector<std::string>& paths);

}  // namespace halvorix::daemon
