// The labels, keys and run labels of triggered runs.

#include <gtest/gtest.h>

#include "daemon/service/booking/trigger_labels.hpp"

namespace halvorix::daemon {
namespace {

// Pins the strings that name a triggered run and the test for whether a stored key belongs to an
// entry. This helper fixes the last two parts of each entry: "main" opens the label and the key,
// "nightly" opens the run label. A table sends each entry through all three builders, and a second
// test tries one key against near misses.
TriggerEntry entry(std::string event, std::string arg) { return {std::move(event), std::move(arg), "main", "nightly"}; }

TEST(TriggerLabels, LabelKeyAndRunLabelOfEachEvent) {
  struct Case {
    std::string event, arg, label, key, run_label;
  };
  // The key drops the argument of a tag or an upstream but keeps that of a schedule, so two
  // schedules under "main" have different keys.
  const Case cases[] = {
      {"upstream", "acme/lib@dev", "main: upstream acme/lib@dev", "main: upstream", "nightly: upstream"},
      // Without "@" the branch is empty.
      {"upstream", "acme/lib", "main: upstream acme/lib@", "main: upstream", "nightly: upstream"},
      {"tag", "v*", "main: tag v*", "main: tag", "nightly: tag"},
      {"schedule", "@daily", "main: schedule @daily", "main: schedule @daily", "nightly: schedule"},
      {"push", "", "main: push", "main: push", "nightly: push"},
      {"landed", "", "main: landed", "main: landed", "nightly: landed"},
      {"whatever", "x", "main: manual", "main: manual", "nightly: whatever"},
      // The run label looks at the event word's first word only.
      {"tag release", "", "main: manual", "main: manual", "nightly: tag"},
  };
  for (const Case& c : cases) {
    const TriggerEntry e = entry(c.event, c.arg);
    EXPECT_EQ(trigger_label(e), c.label) << c.event;
    EXPECT_EQ(trigger_key(e), c.key) << c.event;
    EXPECT_EQ(trigger_run_label(e), c.run_label) << c.event;
  }
  // The split is at the first "@", so the branch keeps the second one.
  const TriggerEvent up = trigger_event(entry("upstream", "a/b@x@y"));
  EXPECT_EQ(up.repo, "a/b");
  EXPECT_EQ(up.branch, "x@y");
}

TEST(TriggerLabels, AKeyMatchesItselfAndItselfFollowedByASpace) {
  const TriggerEntry tag = entry("tag", "v*");
  EXPECT_TRUE(trigger_key_matches(tag, "main: tag"));
  EXPECT_TRUE(trigger_key_matches(tag, "main: tag v1.2"));
  // "main: tags" starts with the key, but an "s" follows where a space must.
  EXPECT_FALSE(trigger_key_matches(tag, "main: tags"));
  EXPECT_FALSE(trigger_key_matches(tag, "main: ta"));
  EXPECT_FALSE(trigger_key_matches(tag, "other: tag v1"));
}

}  // namespace
}  // namespace halvorix::daemon
