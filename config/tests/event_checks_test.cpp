/*
 * Checks which checks an event runs, whether it gates, and how the `on` configuration turns into
 * steps, triggers and labels. on_of() reads YAML text into an On, which the tests pass to the
 * lookup functions, comparing names in order. Glob matching and cron times are also tested on
 * their own, the latter with Unix seconds in UTC.
 */
#include "config/event_checks.hpp"

#include <gtest/gtest.h>

#include "base/yaml_read.hpp"

namespace event_checks_test {

using namespace halvorix::config;

On on_of(std::string_view text) {
  auto v = halvorix::base::yaml_value_from_text(text);
  EXPECT_TRUE(v) << text;
  auto on = halvorix::base::from_yaml_value<On>(*v);
  // The streamed part is evaluated just when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(on) << text << " => " << on.error().to_string();
  return on ? *on : On{};
}

using Names = std::vector<std::string>;

TEST(EventChecks, WhatEachEventRuns) {
  // '@daily' is quoted because a plain YAML scalar cannot begin with @.
  On on = on_of(R"({
    move: [lint, test],
    push: [{checks: [test, lint], blocks: false}, {checks: [build, test], blocks: true}],
    schedule: [{checks: [nightly], cron: '@daily'}, {checks: [weekly], cron: '0 0 * * 0'}],
    tag: [{checks: [release], tags: [stable-*, 'rc-?']}, {checks: [notes]}],
    manual: [bench],
    upstream: [{checks: [compat], from: acme/lib@main}, {checks: [odd], from: nowhere}]})");
  struct Case {
    Event event;
    Names checks;
    bool gates;
  };
  // Matching entries are joined in first-seen order without repeats: push has [test, lint] and
  // [build, test], giving test, lint, build, and its one blocking entry is enough to gate. A
  // schedule is found by its cron text, so `0 0 * * *` does not find `@daily`. The tag entry
  // without globs takes all four tags, hence notes each time, while `rc-?` takes rc-1 but not
  // rc-10.
  const Case cases[] = {
      {Event::move(), {"lint", "test"}, true},
      {Event::push(), {"test", "lint", "build"}, true},
      {Event::landed(), {}, false},
      {Event::manual(), {"bench"}, false},
      {Event::schedule("@daily"), {"nightly"}, false},
      {Event::schedule("0 0 * * *"), {}, false},
      {Event::tag("stable-2024"), {"release", "notes"}, false},
      {Event::tag("rc-1"), {"release", "notes"}, false},
      {Event::tag("rc-10"), {"notes"}, false},
      {Event::tag("Stable-1"), {"notes"}, false},
      {Event::upstream("acme/lib", "main"), {"compat"}, false},
      {Event::upstream("acme/lib", "main2"), {}, false},
      {Event::upstream("Acme/lib", "main"), {}, false},
  };
  for (const auto& c : cases) {
    EventChecks got = checks_for_event(on, c.event);
    EXPECT_EQ(got.checks, c.checks) << event_display(c.event);
    EXPECT_EQ(got.gates, c.gates) << event_display(c.event);
  }
  // An empty move list still gates.
  EXPECT_EQ(checks_for_event(On{}, Event::move()), (EventChecks{{}, true}));
}

TEST(EventChecks, GlobMatch) {
  struct Case {
    const char* glob;
    const char* text;
    bool match;
  };
  // A star may match nothing and may cross a slash. For a*b on abab the first b is not the end of
  // the text, so the star has to be retried with a longer run. A question mark takes one
  // character, not one byte: é is two bytes in UTF-8.
  const Case cases[] = {
      {"v*", "v1.2", true},          {"v*", "V1", false},        {"*", "", true},
      {"rel/*", "rel/a/b", true},    {"a?c", "abc", true},       {"a?c", "ac", false},
      {"a*b*c", "axxbyyc", true},    {"a*b", "abab", true},      {"a*b", "abac", false},
      {"é?", "éü", true},            {"?", "é", true},           {"**", "x/y", true},
      {"main", "main2", false},      {"", "", true},             {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(event_glob_match(c.glob, c.text), c.match) << c.glob << " " << c.text;
}

TEST(EventChecks, LandedStepsAndRelease) {
  On on = on_of(R"({landed: [build, test,
    {release: {name: hx, targets: [a], artifact: out, key: K, run: make}},
    {notify: ops}, {checks: [build, build]}]})");
  auto steps = landed_steps(on);
  // Repeats are kept here, unlike in checks_for_event: build, test, release, notify and two more
  // builds make 6. Fatal, because the lines below index into the list.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0], Step{RunStep{"build"}});
  EXPECT_EQ(steps[1], Step{RunStep{"test"}});
  EXPECT_TRUE(std::holds_alternative<Release>(steps[2]));
  EXPECT_EQ(steps[3], Step{NotifyStep{"ops"}});
  EXPECT_EQ(steps[4], Step{RunStep{"build"}});
  EXPECT_EQ(steps[5], Step{RunStep{"build"}});
  ASSERT_TRUE(first_release_step(on));
  EXPECT_EQ(first_release_step(on)->name, "hx");
  EXPECT_FALSE(first_release_step(On{}));
}

TEST(EventChecks, TriggersAndLabels) {
  On on = on_of(R"({
    move: [a],
    push: {checks: [b], blocks: true},
    landed: [{notify: ops}],
    schedule: [{checks: [c], cron: '@hourly'}, {checks: [c]}],
    tag: [{checks: [d]}, {checks: [e], tags: [v*, r*]}],
    upstream: [{checks: [f], from: acme/lib@rel-*}, {checks: [g], from: bad}]})");
  // A missing cron or tag list gives an event with empty text, a tag entry gives its first glob
  // alone, so r* is absent, and the malformed `from: bad` gives no event.
  std::vector<Event> want{Event::move(),           Event::push(),   Event::landed(),
                          Event::schedule("@hourly"), Event::schedule(""), Event::tag(""),
                          Event::tag("v*"),         Event::upstream("acme/lib", "rel-*")};
  EXPECT_EQ(event_triggers(on), want);
  Names labels;
  for (const auto& e : event_entry_labels(on)) labels.push_back(e.label);
  // Labels keep what the triggers drop: both tag globs and `bad` are shown. The landed entry gets
  // no label.
  EXPECT_EQ(labels, (Names{"move", "push (blocks)", "schedule @hourly", "schedule ?", "tag *", "tag v* r*",
                           "upstream acme/lib@rel-*", "upstream bad"}));
  EXPECT_TRUE(hooks_is_empty(on.manual));
  EXPECT_FALSE(hooks_is_empty(on.landed));
  EXPECT_EQ(event_display(Event::upstream("acme/lib", "main")), "upstream acme/lib@main");
  EXPECT_EQ(event_display(Event::tag("v1")), "tag v1");
  EXPECT_EQ(event_display(Event::schedule("@daily")), "schedule @daily");
  EXPECT_EQ(event_display(Event::manual()), "manual");
}

TEST(EventChecks, ScheduleMatching) {
  auto sunday = parse_schedule_cron("0 0 * * 0");
  ASSERT_TRUE(sunday);
  constexpr int64_t kSunday = 3 * 86400;  // 1970-01-04 00:00 UTC
  // Seconds within the minute are ignored, so +59 still matches, while +60 is already 00:01.
  EXPECT_TRUE(schedule_matches(*sunday, kSunday));
  EXPECT_TRUE(schedule_matches(*sunday, kSunday + 59));
  EXPECT_FALSE(schedule_matches(*sunday, kSunday + 60));
  EXPECT_TRUE(schedule_matches(*parse_schedule_cron("0 0 * * 7"), kSunday));

  auto either = parse_schedule_cron("0 12 13 * 5");  // every 13th and every Friday
  auto fridays = parse_schedule_cron("0 12 * * 5");
  ASSERT_TRUE(either && fridays);
  constexpr int64_t kFri2024_09_13 = 1726228800;  // Friday 13 September 2024, 12:00 UTC
  constexpr int64_t kSun2024_10_13 = 1728820800;  // Sunday 13 October 2024, 12:00 UTC
  constexpr int64_t kFri2024_10_18 = 1729252800;  // Friday 18 October 2024, 12:00 UTC
  // With both day fields restricted, one match is enough: 13 October fits by date, 18 October by
  // weekday. In `fridays` the day of month is a star, so the weekday decides.
  EXPECT_TRUE(schedule_matches(*either, kFri2024_09_13));
  EXPECT_TRUE(schedule_matches(*either, kSun2024_10_13));
  EXPECT_TRUE(schedule_matches(*either, kFri2024_10_18));
  EXPECT_FALSE(schedule_matches(*fridays, kSun2024_10_13));
  EXPECT_TRUE(schedule_matches(*fridays, kFri2024_10_18));

  auto hourly = parse_schedule_cron("@hourly");
  ASSERT_TRUE(hourly);
  // The start is excluded and the end included: the fire at 3600 does not count, and 7200 counts
  // once the end reaches it. Between 0 and 7250 both fall due and the later one is returned.
  EXPECT_EQ(last_schedule_fire(*hourly, 3600, 7199), std::nullopt);
  EXPECT_EQ(last_schedule_fire(*hourly, 3600, 7200), 7200);
  EXPECT_EQ(last_schedule_fire(*hourly, 0, 7250), 7200);
  // Away for more than 400 days: only 400 days are looked at.
  auto leap_day = parse_schedule_cron("0 0 29 2 *");
  ASSERT_TRUE(leap_day);
  constexpr int64_t kFeb29_2024 = 1709164800;
  // Here the search goes back to 100 days after the leap day and misses it; with 300 days it is
  // within reach.
  EXPECT_EQ(last_schedule_fire(*leap_day, 0, kFeb29_2024 + 500 * 86400), std::nullopt);
  EXPECT_EQ(last_schedule_fire(*leap_day, 0, kFeb29_2024 + 300 * 86400), kFeb29_2024);
}

}  // namespace event_checks_test
