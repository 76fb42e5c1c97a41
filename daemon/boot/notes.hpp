#pragma once
// Small services of a tenant's service that many daemon parts call: a fact
// noted in the tenant's facts log, the tenant's store view, the first-seen
// times of the tenant's alarms (kept across restarts in `alarms/since.json`),
// and an issue taken as work published on the tenant's feed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fact.hpp"
#include "daemon/service/alarm.hpp"
#include "daemon/service/alarms/alarm_groups.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

inline constexpr std::string_view kAlarmsSinceKey = "alarms/since.json";

// Appends the fact to the tenant's facts log; a failed write loses it.
void note_fact(TenantService& service, core::Fact fact);
seam::TenantStore store_handle(const TenantService& service);

// One alarm of the tenant's report: its kind, what it is about, and why.
using AlarmNote = Alarm;

// An alarm with the time it was first seen.
struct AlarmSince {
  AlarmNote alarm;
  uint64_t since = 0;
  friend bool operator==(const AlarmSince&, const AlarmSince&) = default;
};

// "{name} {subject}": an alarm's key in the first-seen map.
std::string alarm_key(const AlarmNote& alarm);

// Brings the first-seen map up to date at `now`: a new alarm gets now, a key
// whose alarm is gone is dropped. Whether the map changed.
bool note_alarm_starts(std::map<std::string, uint64_t>& since, const std::vector<AlarmNote>& alarms, uint64_t now);

// The alarms joined with their first-seen times.
std::vector<AlarmSince> alarms_joined_since(const std::vector<AlarmNote>& alarms,
                                            const std::map<std::string, uint64_t>& since);

// The tenant's current alarms (as its alarm report gives them) with their
// first-seen times; the map is read from and, when it changed, written back
// to `alarms/since.json` (a damaged file starts afresh; a failed write is
// dropped).
std::vector<AlarmSince> alarms_with_since(TenantService& service, const std::vector<AlarmNote>& alarms,
                                          uint64_t now);

// The first-seen map of `alarms/since.json` brought up to date with the
// alarms at `now` and written back when it changed (a damaged file starts
// afresh; a failed write is dropped).
std::map<std::string, uint64_t> alarm_starts(TenantService& service, const std::vector<AlarmNote>& alarms,
                                             uint64_t now);

// The tenant's alarm groups: its alarms report, the start times brought up
// to date at `now`, grouped (alarms/alarm_groups.hpp).
std::vector<alarms::AlarmGroup> tenant_alarm_groups(TenantService& service, uint64_t now);

// An issue taken as work, as the feed shows it.
struct IssueItem {
  std::string repo;
  uint64_t number = 0;
  std::string title;
  std::string url;
  std::optional<std::string> holder;  // who claimed it
  std::optional<uint64_t> change;     // the change tied to it
};

// Publishes the issue on the tenant's feed as an `issue_item` event; the
// feed drops a repeat of the same issue, kind, holder and change.
void publish_issue_item(TenantService& service, const IssueItem& issue, std::string_view kind, std::string_view text);

}  // namespace halvorix::daemon
