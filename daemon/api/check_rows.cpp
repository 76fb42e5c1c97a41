/*
 * Turns maps keyed by check name into JSON, one entry per check, in a single pass that relies on
 * the order of `std::map` instead of sorting.
 */
#include "daemon/api/check_rows.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::daemon {

std::vector<nlohmann::json> log_check_list(const std::map<std::string, bool>& passed) {
  std::vector<nlohmann::json> out;
  out.reserve(passed.size());
  for (const auto& [name, green] : passed) out.push_back({{"check", name}, {"result", green ? "green" : "red"}});
  return out;
}

std::vector<nlohmann::json> standing_rows(const std::map<std::string, StandingSeen>& checks) {
  std::vector<nlohmann::json> out;
  out.reserve(checks.size());
  for (const auto& [check, e] : checks)
    out.push_back({{"check", check}, {"rows", e.rows}, {"seen_on", e.seen_on}, {"last_seen", e.last_seen}});
  return out;
}

std::vector<std::pair<std::string, nlohmann::json>> branch_file_check_orders(
    const std::map<std::string, config::Check>& checks) {
  // Starts as an array so that a check with no names in a list answers [] and not null.
  const auto list = [](const std::vector<std::string>& names) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& n : names) out.push_back(n);
    return out;
  };
  // The name stays outside the JSON as the first half of the pair, unlike in the two functions
  // above, which put it in the row under `check`.
  std::vector<std::pair<std::string, nlohmann::json>> out;
  out.reserve(checks.size());
  for (const auto& [name, check] : checks)
    out.emplace_back(name, nlohmann::json{{"needs", list(check.needs)},
                                          {"after", list(check.after)},
                                          {"requires", list(check.requires_)}});
  return out;
}

}  // namespace halvorix::daemon
