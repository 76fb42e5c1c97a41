#pragma once
// The waste advisor: a repo's measured waste over a window of usage records
// as suggestions, most saving first: identical reruns, long single-process
// test runs, the same workspace built by several checks, and `needs` that
// make a check wait for work it does not use (with the branch file's diff
// to accept). Each says what it saves per move and per month. Called by the
// `advice` op.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/usage_record.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/pass/config_drift.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The savings of one suggestion: `per_move` {wall_secs, machine_minutes,
// dollars} and `per_month` {moves, machine_minutes, dollars, waiting_hours}
// from the moves a month, the wall seconds and machine minutes saved a move
// and the price of a machine minute (micro-dollars).
nlohmann::json advice_saves(uint64_t price_micros, double moves_a_month, double wall_secs, double machine_minutes);

// The text of the check's newest log: the newest record of the check that is
// not a cache hit and has a key whose log is still kept.
std::optional<std::string> newest_check_log(const std::vector<core::Record>& records, const seam::TenantStore& store,
                                            std::string_view check);


// The build seconds ("Finished ... in Ns" lines) and test seconds
// ("Summary [ Ns]" lines) of a log.
std::pair<double, double> log_build_and_test_secs(std::string_view log);

// The suggestions from a repo's branch files (name, text), its records of
// the window, the newest-log lookup, the window's days and the price.
using CheckLogLookup = std::function<std::optional<std::string>(std::string_view check)>;
std::vector<nlohmann::json> waste_advice(const std::vector<std::pair<std::string, std::string>>& files,
                                         const std::vector<core::Record>& records, std::string_view repo,
                                         const CheckLogLookup& newest_log, double days, uint64_t price_micros);

// The repo's suggestions over the last `days` days; fails only when the
// usage records cannot be read.
Result<std::vector<nlohmann::json>> repo_advice(TenantService& service, const Repo& repo, uint64_t days);

}  // namespace halvorix::daemon
