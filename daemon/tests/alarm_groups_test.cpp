// Alarm groups: who each group is for, which change it is about, its
// heading, its start time, and the folding of a person's conflict with a
// spent ladder of the same change.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/service/alarms/alarm_groups.hpp"

namespace halvorix::daemon::alarm_groups_test {

using alarms::AlarmChange;
using alarms::AlarmGroup;
using alarms::Audience;
using alarms::group_alarms;

// Each alarm is grouped alone, so the expected values show what one kind yields before any
// folding.
TEST(AlarmGroups, EachKindHasItsAudienceChangeAndHeading) {
  struct Case {
    Alarm alarm;
    Audience audience;
    // Empty when the alarm is about no single change; the group heading then falls back to the
    // alarm name instead of the repo and branch.
    std::optional<AlarmChange> change;
    std::string group;
  };
  // The subject splits at its first space: "acme/app feature x" gives repo "acme/app" and branch
  // "feature x", so a branch may itself hold spaces. The kind matters as well as the subject:
  // target.red names "acme/app main" yet yields no change and is headed "alarm target.red".
  const Case cases[] = {
      {{"move.age", "acme/app feature x", "red for 2 days"},
       Audience::developer,
       AlarmChange{"acme/app", "feature x"},
       "change acme/app feature x"},
      {{"move.error", "acme/app", "no branch"}, Audience::developer, std::nullopt, "alarm move.error"},
      {{"shadow.stall", "acme/app b", "stalled"}, Audience::operator_, AlarmChange{"acme/app", "b"},
       "change acme/app b"},
      {{"wait.unexplained", "acme/app b", "?"}, Audience::operator_, AlarmChange{"acme/app", "b"},
       "change acme/app b"},
      {{"target.red", "acme/app main", "main is red"}, Audience::developer, std::nullopt, "alarm target.red"},
      {{"flake.quarantine", "acme/app", "flaky"}, Audience::developer, std::nullopt, "alarm flake.quarantine"},
      {{"decisions.slow", "daemon", "slow"}, Audience::operator_, std::nullopt, "alarm decisions.slow"},
      {{"stall.loop", "acme", "no pass"}, Audience::operator_, std::nullopt, "alarm stall.loop"},
  };
  for (const Case& c : cases) {
    // Start times are looked up by alarm name, a space and the full subject, for example
    // "move.error acme/app". A key built any other way would leave since empty.
    const auto groups = group_alarms({c.alarm}, {{c.alarm.name + " " + c.alarm.subject, 7}});
    // ASSERT rather than EXPECT, because the lines below index groups[0] and must not run on an
    // empty result.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].audience, c.audience) << c.alarm.name;
    EXPECT_EQ(groups[0].change, c.change) << c.alarm.name;
    EXPECT_EQ(groups[0].group, c.group) << c.alarm.name;
    EXPECT_EQ(groups[0].since, 7u);
    EXPECT_EQ(groups[0].names, std::vector<std::string>{c.alarm.name});
  }
  // Not in the map: no start time.
  EXPECT_EQ(group_alarms({cases[0].alarm}, {})[0].since, std::nullopt);
}

TEST(AlarmGroups, APersonsConflictAndASpentLadderOfOneChangeFold) {
  const Alarm person{"conflict.person", "acme/app b", "waiting 5 min for a person: a.txt"};
  const Alarm ladder{"ladder.exhausted", "acme/app b", "every rung tried"};
  // The two starts differ so that the folded group shows which one it keeps: of 300 and 200 it
  // takes the earlier, 200, although that belongs to the second alarm.
  const std::map<std::string, uint64_t> since{{"conflict.person acme/app b", 300},
                                              {"ladder.exhausted acme/app b", 200}};
  const auto one = group_alarms({person, ladder}, since);
  ASSERT_EQ(one.size(), 1u);
  // The alarm that comes first in the input lends the group its name, and names and details follow
  // in input order, the details joined by "; ".
  EXPECT_EQ(one[0].name, "conflict.person");
  EXPECT_EQ(one[0].names, (std::vector<std::string>{"conflict.person", "ladder.exhausted"}));
  EXPECT_EQ(one[0].detail, "waiting 5 min for a person: a.txt; every rung tried");
  EXPECT_EQ(one[0].since, 200u);
  EXPECT_EQ(one[0].group, "change acme/app b");
  // Folding works in either order; swapping the input only changes which alarm leads.
  EXPECT_EQ(group_alarms({ladder, person}, since)[0].name, "ladder.exhausted");

  // A full group absorbs nothing more; the same kind twice, another branch
  // or a folding alarm without a start time.
  EXPECT_EQ(group_alarms({person, ladder, person}, since).size(), 2u);
  // Sharing a change is not enough: a fold needs one alarm of each of the two kinds.
  EXPECT_EQ(group_alarms({person, person}, since).size(), 2u);
  EXPECT_EQ(group_alarms({person, {"ladder.exhausted", "acme/app c", "x"}}, since).size(), 2u);
  // The person's conflict has no entry here, so the group's start comes from the ladder alone; a
  // missing start does not count as zero or wipe out a known one.
  const auto unstarted = group_alarms({person, ladder}, {{"ladder.exhausted acme/app b", 200}});
  EXPECT_EQ(unstarted[0].since, 200u);
  // A group of another kind about the change takes no fold.
  const auto mixed = group_alarms({{"move.age", "acme/app b", "old"}, person}, since);
  // Both entries concern branch b of acme/app, so one change can span several groups and its
  // heading is not a unique key.
  EXPECT_EQ(mixed.size(), 2u);
}

TEST(AlarmGroups, TheAnswerNamesEveryMember) {
  const auto groups = group_alarms({{"move.error", "acme/app", "no branch"}, {"move.age", "acme/app b", "old"}},
                                   {{"move.age acme/app b", 9}});
  const nlohmann::json j = alarms::alarm_groups_json(groups);
  // The whole object is compared, so adding, dropping or renaming a field fails here. An absent
  // start or change is written as an explicit null, not left out.
  EXPECT_EQ(j[0], (nlohmann::json{{"name", "move.error"},
                                  {"subject", "acme/app"},
                                  {"detail", "no branch"},
                                  {"names", {"move.error"}},
                                  {"audience", "developer"},
                                  {"since", nullptr},
                                  {"change", nullptr},
                                  {"group", "alarm move.error"}}));
  EXPECT_EQ(j[1]["change"], (nlohmann::json{{"repo", "acme/app"}, {"branch", "b"}}));
  EXPECT_EQ(j[1]["since"], 9);
}

}  // namespace halvorix::daemon::alarm_groups_test
