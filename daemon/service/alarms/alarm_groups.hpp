#pragma once
// Alarm groups: the tenant's current alarms shaped for the people who read
// them (who each is for, since when it fires, which change it is about).
// The `alarms` operation answers with them; the start times come from the
// first-seen map that `note_alarm_starts` keeps (boot/notes.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/alarm.hpp"

namespace halvorix::daemon::alarms {

enum class Audience { developer, operator_ };

struct AlarmChange {
  std::string repo;
  std::string branch;
  friend bool operator==(const AlarmChange&, const AlarmChange&) = default;
};

struct AlarmGroup {
  std::string name;
  std::string subject;
  std::string detail;
  std::vector<std::string> names;
  Audience audience = Audience::operator_;
  std::optional<uint64_t> since;
  std::optional<AlarmChange> change;
  std::string group;
  friend bool operator==(const AlarmGroup&, const AlarmGroup&) = default;
};

// "developer" or "operator".
std::string_view audience_word(Audience audience);
// The group list of the current alarms, in the order their first alarms
// came; start times are read from `since` (keyed "{kind} {subject}"), which
// is not changed. A `conflict.person` and a `ladder.exhausted` alarm about
// the same change fold into one group.
std::vector<AlarmGroup> group_alarms(const std::vector<Alarm>& alarms, const std::map<std::string, uint64_t>& since);
// {name, subject, detail, names, audience, since, change, group}.
nlohmann::json alarm_group_json(const AlarmGroup& group);
nlohmann::json alarm_groups_json(const std::vector<AlarmGroup>& groups);

}  // namespace halvorix::daemon::alarms
