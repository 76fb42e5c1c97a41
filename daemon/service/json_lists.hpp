#pragma once
// Projections of JSON lists that one answer or message makes of another:
// the rows of the hub link's daemons, the failure briefs of the backlog, and
// the arrays held by each object of a list joined into one. None changes
// what it reads; `changed_items` hands out the elements themselves, the
// others copies. Callers: the hub link, the backlog, the event facts, the
// web pages' answers and the unshipped view.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

struct HubDaemonRow {
  std::string name;               // empty when the member is not a text
  std::optional<uint64_t> alarms;  // only a non-negative integer counts
  bool online = false;            // only a boolean counts
  friend bool operator==(const HubDaemonRow&, const HubDaemonRow&) = default;
};

// One row per element of the hub link message's `daemons` array.
std::vector<HubDaemonRow> hub_daemon_rows(const nlohmann::json& daemons);
// Per backlog entry, a new object of exactly `check`, `failed` and `repro`
// (null when absent).
std::vector<nlohmann::json> backlog_failure_briefs(const std::vector<nlohmann::json>& entries);
// Every element of each object's `changed` array, in order.
std::vector<const nlohmann::json*> changed_items(const std::vector<nlohmann::json>& objects);
// A copy of every element of each object's `running` array, in order.
std::vector<nlohmann::json> running_items(const std::vector<nlohmann::json>& objects);
// A copy of every element of each object's `missing` array, in name order.
std::vector<nlohmann::json> missing_items(const std::map<std::string, nlohmann::json>& objects);

}  // namespace halvorix::daemon
