/*
 * Shapes a flat alarm list into groups and their JSON. Each alarm, taken in order, either joins an
 * earlier group about the same change or opens a new one at the end, so input order decides which
 * alarm gives a group its name, subject and audience. Two kind tables steer this: one says whether
 * a subject is read as a change, the other who is told.
 */
#include "daemon/service/alarms/alarm_groups.hpp"

#include "base/json_value.hpp"
#include "daemon/service/answer_records.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace halvorix::daemon::alarms {

namespace detail_alarm_groups {

// The kinds whose subject names a change: "{repo} {branch}".
constexpr std::array<std::string_view, 7> kChangeKinds{"conflict.person", "conflict.stalled", "ladder.exhausted",
                                                       "move.age",        "move.error",       "shadow.stall",
                                                       "wait.unexplained"};
// The kinds whose groups go to the people whose repos and changes are
// affected; every other kind goes to the operator.
constexpr std::array<std::string_view, 15> kDeveloperKinds{
    "budget.warn",       "budget.exceeded", "config.drift",     "land.refused",     "queue.paused",
    "move.age",          "move.error",      "target.red",       "landed.failed",    "release.failed",
    "promotion.blocked", "conflict.person", "conflict.stalled", "flake.quarantine", "ladder.exhausted"};

template <size_t N>
bool among(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A kind named here must also be in `kChangeKinds`, or it has no change to fold by. Both are
// developer kinds, so keeping the first alarm's audience on a fold loses nothing.
bool folds(std::string_view kind) { return kind == "conflict.person" || kind == "ladder.exhausted"; }

std::optional<AlarmChange> change_of(const Alarm& alarm) {
  if (!among(kChangeKinds, alarm.name)) return std::nullopt;
  // Splits at the first space, so later ones stay in the branch: `app fix/login` gives repo `app`
  // and branch `fix/login`. A subject without a space yields no change, and its alarm gets a group
  // of its own.
  const size_t space = alarm.subject.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return AlarmChange{alarm.subject.substr(0, space), alarm.subject.substr(space + 1)};
}

// The first group this alarm folds into: same change, and holding only
// folding kinds none of which is this alarm's.
AlarmGroup* fold_target(std::vector<AlarmGroup>& groups, const Alarm& alarm, const AlarmChange& change) {
  for (AlarmGroup& g : groups) {
    if (!g.change || *g.change != change) continue;
    // A second `conflict.person` on the same change finds its own kind already in the group, does
    // not fit, and opens another.
    const bool fits = std::all_of(g.names.begin(), g.names.end(),
                                  [&](const std::string& n) { return folds(n) && n != alarm.name; });
    if (fits) return &g;
  }
  return nullptr;
}

}  // namespace detail_alarm_groups

std::string_view audience_word(Audience audience) {
  return audience == Audience::developer ? "developer" : "operator";
}

std::vector<AlarmGroup> group_alarms(const std::vector<Alarm>& alarms, const std::map<std::string, uint64_t>& since) {
  namespace d = detail_alarm_groups;
  std::vector<AlarmGroup> out;
  for (const Alarm& alarm : alarms) {
    std::optional<uint64_t> started;
    if (auto it = since.find(fmt::format("{} {}", alarm.name, alarm.subject)); it != since.end())
      started = it->second;
    const std::optional<AlarmChange> change = d::change_of(alarm);
    if (change && d::folds(alarm.name))
      if (AlarmGroup* g = d::fold_target(out, alarm, *change)) {
        g->names.push_back(alarm.name);
        g->detail = fmt::format("{}; {}", g->detail, alarm.detail);
        // The group keeps its earliest known start: 300 joined by 200 becomes 200, and an unknown
        // start leaves it as it was.
        if (started) g->since = g->since ? std::min(*g->since, *started) : *started;
        continue;
      }
    AlarmGroup g;
    g.name = alarm.name;
    g.subject = alarm.subject;
    g.detail = alarm.detail;
    g.names = {alarm.name};
    g.audience = d::among(d::kDeveloperKinds, alarm.name) ? Audience::developer : Audience::operator_;
    g.since = started;
    g.change = change;
    // This key can repeat across groups: `move.age` and `conflict.person` on `app fix` stay
    // separate, yet both carry `change app fix`.
    g.group = change ? fmt::format("change {} {}", change->repo, change->branch) : fmt::format("alarm {}", alarm.name);
    out.push_back(std::move(g));
  }
  return out;
}

nlohmann::json alarm_group_json(const AlarmGroup& g) { return base::to_json_value(g); }

nlohmann::json alarm_groups_json(const std::vector<AlarmGroup>& groups) {
  // Starting from an array makes an empty list come out as `[]` and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const AlarmGroup& g : groups) out.push_back(alarm_group_json(g));
  return out;
}

}  // namespace halvorix::daemon::alarms
