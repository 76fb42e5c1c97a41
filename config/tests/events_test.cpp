/*
 * Checks how entries under `on` are read from YAML, validated and written back, and how cron and
 * upstream texts are parsed. Reading and validating are separate stages: read_hooks() judges the
 * shape of an entry, then validate_event_entries() and validate_landed_steps() take an On that has
 * already been read and apply the rules of its events. Small helpers turn a result into text, with
 * a fixed word for success, so that a table holds one string per case. write_on() goes the other
 * way and is compared as a tree, so layout and quoting play no part.
 */
#include "config/events.hpp"

#include <gtest/gtest.h>

#include "base/yaml_read.hpp"
#include "config/check.hpp"

namespace events_test {

using namespace halvorix::config;
using halvorix::base::YamlValue;

YamlValue tree(std::string_view text) {
  auto v = halvorix::base::yaml_value_from_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : YamlValue();
}

// The other Hook fields stay at their defaults, so comparing with this also shows that reading set
// no flag, cron or step.
Hook plain(std::vector<std::string> checks) {
  Hook h;
  h.checks = std::move(checks);
  return h;
}

std::string hooks_error(std::string_view text) {
  auto h = read_hooks(tree(text));
  return h ? std::string("(read)") : h.error().to_string();
}

TEST(EventEntries, Shapes) {
  // Null and an empty list give no entries, but an empty map gives one entry with nothing in it. A
  // list made up of names is a single entry holding them both, and the tag on `!x test` is
  // dropped.
  EXPECT_EQ(*read_hooks(tree("~")), Hooks{});
  EXPECT_EQ(*read_hooks(tree("[]")), Hooks{});
  EXPECT_EQ(*read_hooks(tree("[lint, test]")), Hooks{plain({"lint", "test"})});
  EXPECT_EQ(*read_hooks(tree("[lint, !x test]")), Hooks{plain({"lint", "test"})});
  EXPECT_EQ(*read_hooks(tree("{checks: lint}")), Hooks{plain({"lint"})});
  EXPECT_EQ(*read_hooks(tree("{}")), Hooks{Hook{}});
  // A list that is not all names: one entry per item.
  Hook blocking = plain({"b", "c"});
  blocking.blocks = true;
  EXPECT_EQ(*read_hooks(tree("[a, {checks: [b, c], blocks: true}]")), (Hooks{plain({"a"}), blocking}));
  // A `run:` item is the plain entry naming its check; other steps are step entries.
  auto landed = read_hooks(tree("[{run: build}, {notify: ops}, {push: {to: stable}}]"));
  ASSERT_TRUE(landed) << landed.error().to_string();
  ASSERT_EQ(landed->size(), 3u);
  EXPECT_EQ((*landed)[0], plain({"build"}));
  EXPECT_EQ((*landed)[1].step, Step{NotifyStep{"ops"}});
  EXPECT_TRUE((*landed)[1].checks.empty());
  // The step is optional, so this has to hold before the next line dereferences it; std::get
  // throws if the step is not a Push.
  ASSERT_TRUE((*landed)[2].step);
  EXPECT_EQ(std::get<Push>(*(*landed)[2].step).to, "stable");
  Hook sched = plain({"nightly"});
  sched.cron = "0 3 * * *";
  EXPECT_EQ(*read_hooks(tree("{checks: [nightly], cron: '0 3 * * *'}")), Hooks{sched});
}

TEST(EventEntries, Refusals) {
  const std::string kValue =
      "an event lists check names, or entries with `checks:`; define steps under `checks:` and name them here";
  struct Case {
    const char* text;
    std::string error;
  };
  // A value of the wrong kind as a whole gets the general message, and a tagged list counts as
  // one. A key that is not text is shown as empty, as in {3: lint}, and `yes` is text rather than
  // a boolean.
  const Case cases[] = {
      {"lint", kValue},
      {"3", kValue},
      {"true", kValue},
      {"!tagged [a]", kValue},
      {"[a, [b]]", "an event entry is a list of check names or a map with `checks:`"},
      {"{checks: [a, {b: 1}]}", "`checks` lists names only; define steps under `checks:` and name them here"},
      {"{checks: 3}", "`checks` is a name or a list of names"},
      {"{tags: [{a: 1}]}", "`tags` lists names only; define steps under `checks:` and name them here"},
      {"{check: lint}",
       "`check` is not a key of an event entry (checks, blocks, cron, tags, from); define steps under `checks:` "
       "and name them here"},
      {"{3: lint}",
       "`` is not a key of an event entry (checks, blocks, cron, tags, from); define steps under `checks:` and "
       "name them here"},
      {"{checks: [a], blocks: yes}", "`blocks` is true or false"},
      {"{checks: [a], cron: 5}", "`cron` is a string"},
      {"{checks: [a], from: [x]}", "`from` is owner/repo@<glob>"},
  };
  for (const auto& c : cases) EXPECT_EQ(hooks_error(c.text), c.error) << c.text;
  // A step whose payload does not read keeps the step reader's error.
  EXPECT_NE(hooks_error("[a, {push: {branch: x}}]"), "(read)");
}

// Text passed here has to get through the reader, so cases with a wrong shape belong with
// hooks_error() instead.
On on_of(std::string_view text) {
  auto on = halvorix::base::from_yaml_value<On>(tree(text));
  EXPECT_TRUE(on) << text << " => " << on.error().to_string();
  return on ? *on : On{};
}

std::string entries_error(std::string_view text) {
  auto st = validate_event_entries(on_of(text));
  return st ? std::string("(ok)") : st.error().to_string();
}

TEST(EventEntries, ChecksAgainstTheirEvents) {
  struct Case {
    const char* on;
    const char* error;
  };
  // `blocks` is accepted on push and tag but refused on move and manual. The out of range error is
  // the cron parser's own message, passed on unchanged. In the last case manual is written first
  // and yet move is reported, so the order of events does not come from the text.
  const Case cases[] = {
      {"{move: [a], push: {checks: [b], blocks: true}, tag: {checks: [c], tags: [v*], blocks: true}}", "(ok)"},
      {"{move: {checks: [a], tags: [v*]}}", "`tags:` belongs under `on.tag`, not `on.move`"},
      {"{push: {checks: [a], cron: '@daily'}}", "`cron:` belongs under `on.schedule`, not `on.push`"},
      {"{tag: {checks: [a], from: a/b@main}}", "`from:` belongs under `on.upstream`, not `on.tag`"},
      {"{move: [{notify: ops}]}", "a step (release, push, notify) belongs under `on.landed`, not `on.move`"},
      {"{push: {blocks: true}}", "an `on.push` entry names no checks"},
      {"{schedule: {checks: [a]}}", "an `on.schedule` entry needs `cron:` (m h dom mon dow, or @daily)"},
      {"{schedule: {checks: [a], cron: '61 * * * *'}}", "schedule `61 * * * *`: field 1 is out of range 0-59"},
      {"{upstream: {checks: [a]}}", "an `on.upstream` entry needs `from: owner/repo@<branch or tag glob>`"},
      {"{upstream: {checks: [a], from: acme/lib}}", "upstream `acme/lib`: write it as owner/repo@<branch or tag glob>"},
      {"{move: {checks: [a], blocks: true}}", "`blocks:` on `on.move`: a PR always gates its merge"},
      {"{manual: {checks: [a], blocks: true}}", "`blocks:` on `on.manual`: a manual run reports; it never gates"},
      // The earlier event decides.
      {"{manual: {checks: [a], blocks: true}, move: {checks: [a], blocks: true}}",
       "`blocks:` on `on.move`: a PR always gates its merge"},
  };
  for (const auto& c : cases) EXPECT_EQ(entries_error(c.on), c.error) << c.on;
}

TEST(EventEntries, LandedSteps) {
  std::map<std::string, Check> checks;
  checks["build"].run = "make";
  checks["ship"].run = "ship";
  auto landed_error = [&](std::string_view on_text) {
    auto st = validate_landed_steps(on_of(on_text), checks);
    return st ? std::string("(ok)") : st.error().to_string();
  };
  const std::string release =
      "{release: {name: hx, targets: [x86_64-unknown-linux-gnu], artifact: out/hx, key: SIGN, check: build}}";
  // std::string rather than const char*, because one case is joined from pieces and the result has
  // to outlive the initializer.
  struct Case {
    std::string on;
    std::string error;
  };
  // Releases are counted before names are looked up: the second case has the unknown `nope`
  // between two releases and still reports the releases. Secret names follow a stricter rule than
  // is_env_var_name, which takes the lower-case `path`, while `token` is refused here. A push repo
  // needs exactly one slash with text on both sides.
  const Case cases[] = {
      {"{landed: [build, {deploy: {check: ship, secrets: [TOKEN_1, _X]}}, {push: {to: stable, repo: a/b}}]}", "(ok)"},
      {"{landed: [" + release + ", nope, " + release + "]}", "`on.landed`: one release step at most"},
      {"{landed: [build, nope]}", "`on.landed`: run `nope` is not a check"},
      {"{landed: [{deploy: {check: gone}}]}", "`on.landed`: deploy `gone` is not a check"},
      {"{landed: [{deploy: {check: ship, secrets: [token]}}]}", "`on.landed`: deploy secret `token` is not an env var name"},
      {"{landed: [{deploy: {check: ship, secrets: [9X]}}]}", "`on.landed`: deploy secret `9X` is not an env var name"},
      {"{landed: [{deploy: {check: ship, secrets: ['']}}]}", "`on.landed`: deploy secret `` is not an env var name"},
      {"{landed: [{push: {to: -x}}]}", "`on.landed`: push to `-x` is not a branch name"},
      {"{landed: [{push: {to: a..b}}]}", "`on.landed`: push to `a..b` is not a branch name"},
      {"{landed: [{push: {to: 'a b'}}]}", "`on.landed`: push to `a b` is not a branch name"},
      {"{landed: [{push: {to: ' '}}]}", "`on.landed`: push to ` ` is not a branch name"},
      {"{landed: [{push: {to: s, repo: a/b/c}}]}", "`on.landed`: push repo `a/b/c` is not owner/name"},
      {"{landed: [{push: {to: s, repo: /b}}]}", "`on.landed`: push repo `/b` is not owner/name"},
      {"{landed: [{push: {to: s, repo: ab}}]}", "`on.landed`: push repo `ab` is not owner/name"},
      {"{landed: [{notify: ' '}]}", "`on.landed`: notify names a hook"},
      {"{landed: [{release: {name: hx, targets: [t], artifact: a, key: K, check: gone}}]}",
       "`on.landed`: release check `gone` is not a check"},
  };
  for (const auto& c : cases) EXPECT_EQ(landed_error(c.on), c.error) << c.on;
}

TEST(EventCron, Schedules) {
  // Blanks around the text are ignored, and the shorthand expands to the same value lists that
  // five written fields give.
  auto cron = parse_schedule_cron("  @weekly   ");
  ASSERT_TRUE(cron);
  EXPECT_EQ(cron->minutes, std::vector<uint32_t>{0});
  EXPECT_EQ(cron->weekdays, std::vector<uint32_t>{0});
  EXPECT_EQ(cron->days.size(), 31u);
  EXPECT_FALSE(cron->either_day);

  // A start with a step runs to the end of the field: 5/6 gives hours 5, 11, 17 and 23. Weekday 7
  // is stored as 0, which is why `0,7` below collapses to one value.
  auto fields = parse_schedule_cron("*/15 5/6 1-7 1,6,12 7");
  ASSERT_TRUE(fields) << fields.error().to_string();
  EXPECT_EQ(fields->minutes, (std::vector<uint32_t>{0, 15, 30, 45}));
  EXPECT_EQ(fields->hours, (std::vector<uint32_t>{5, 11, 17, 23}));
  EXPECT_EQ(fields->months, (std::vector<uint32_t>{1, 6, 12}));
  EXPECT_EQ(fields->weekdays, std::vector<uint32_t>{0});
  EXPECT_TRUE(fields->either_day);
  // either_day is set when both day fields are restricted, so that a match on one is enough. A
  // field beginning with a star does not count as restricted, even with a step.
  EXPECT_FALSE(parse_schedule_cron("0 0 */2 * 1")->either_day);
  EXPECT_EQ(parse_schedule_cron("0 0 * * 0,7")->weekdays, std::vector<uint32_t>{0});

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"0 3 * *", "schedule `0 3 * *` is not a cron (m h dom mon dow, or @daily)"},
      {"@nightly", "schedule `@nightly` is not a cron (m h dom mon dow, or @daily)"},
      {"0 3 * jan *", "schedule `0 3 * jan *` is not a cron (m h dom mon dow, or @daily)"},
      {"0,,1 3 * * *", "schedule `0,,1 3 * * *` is not a cron (m h dom mon dow, or @daily)"},
      {"*/0 3 * * *", "schedule `*/0 3 * * *` is not a cron (m h dom mon dow, or @daily)"},
      {"-1 3 * * *", "schedule `-1 3 * * *` is not a cron (m h dom mon dow, or @daily)"},
      {"0 24 * * *", "schedule `0 24 * * *`: field 2 is out of range 0-23"},
      {"0 0 0 * *", "schedule `0 0 0 * *`: field 3 is out of range 1-31"},
      {"0 0 * 5-2 *", "schedule `0 0 * 5-2 *`: field 4 is out of range 1-12"},
      {"0 0 * * 8", "schedule `0 0 * * 8`: field 5 is out of range 0-7"},
  };
  for (const auto& c : cases) {
    auto r = parse_schedule_cron(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(EventUpstream, Sources) {
  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_upstream_from("acme/lib@main"), (P{{"acme/lib", "main"}}));
  EXPECT_EQ(parse_upstream_from("acme/lib@release/*@x"), (P{{"acme/lib", "release/*@x"}}));
  for (const char* bad : {"acme/lib", "acme/lib@", "/lib@main", "acme/@main", "acme@main", "a/b/c@main"})
    EXPECT_EQ(parse_upstream_from(bad), P{}) << bad;
}

TEST(EventWriting, Forms) {
  On on;
  // Among several entries a single name is written bare, but b and c need a map of their own: [a,
  // b, c] would read back as one entry, and a nested list is refused.
  on.push = {plain({"a"}), plain({"b", "c"})};
  EXPECT_EQ(write_on(on), tree("push: [a, {checks: [b, c]}]"));
  on.push = {plain({"a"})};
  EXPECT_EQ(write_on(on), tree("push: [a]"));
  // A lone entry that carries more than names is written as a map without a list around it; the
  // lone step below is treated alike.
  on.push.front().blocks = true;
  EXPECT_EQ(write_on(on), tree("push: {checks: [a], blocks: true}"));
  On landed;
  Hook notify;
  notify.step = NotifyStep{"ops"};
  landed.landed = {notify};
  landed.move = {Hook{}};  // an empty event is left out
  EXPECT_EQ(write_on(landed), tree("landed: {notify: ops}"));
}

}  // namespace events_test
