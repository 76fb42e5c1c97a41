#pragma once
// Rows of one check each in the read answers: the `log` list of a head's
// check results, the `standing` rows (red on the target itself) and the
// order settings of each check in the `branch_file_check` answer. The
// `move` answer's rows are the job lookups' (move_check_rows).
//
// Pure. Called by the log, standing and branch file ops.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/branch_file.hpp"

namespace halvorix::daemon {

// {check, result}: "green" when it passed, else "red"; in name order.
std::vector<nlohmann::json> log_check_list(const std::map<std::string, bool>& passed);

// What was seen of a check red on the target base.
struct StandingSeen {
  std::set<std::string> rows;
  std::set<std::string> seen_on;
  uint64_t last_seen = 0;
};
// {check, rows, seen_on, last_seen} per check in name order, the lists
// ascending.
std::vector<nlohmann::json> standing_rows(const std::map<std::string, StandingSeen>& checks);

// (check, {needs, after, requires}) per check of the parsed file.
std::vector<std::pair<std::string, nlohmann::json>> branch_file_check_orders(
    const std::map<std::string, config::Check>& checks);

}  // namespace halvorix::daemon
