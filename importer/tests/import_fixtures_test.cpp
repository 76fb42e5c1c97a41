// Small workflows through the whole conversion: which checks come out, on
// which events, with which needs, and the report line by line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/yaml_read.hpp"
#include "importer/github_actions.hpp"
#include "importer/jobs.hpp"
#include "importer/triggers.hpp"

namespace import_fixtures_test {

using namespace halvorix::importer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each check as "name [events] needs=a,b after=c requires=d".
std::vector<std::string> checks_of(const ImportResult& r) {
  // Joins names with commas and no spaces, putting the comma before each name but the first.
  auto list = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
  };
  std::vector<std::string> out;
  for (const auto& [name, check] : r.branch.checks) {
    std::vector<std::string> events;
    // A result without `on` has only pull request checks, so each check is shown as `move`.
    // Otherwise the events come out in the order of `kEventKinds`, which is why the expectations
    // read `[move,push,landed]` whatever the order of the triggers in the workflow.
    if (!r.branch.on) events.push_back("move");
    else
      for (halvorix::config::EventKind k : halvorix::config::kEventKinds)
        for (const auto& hook : r.branch.on->of(k))
          if (std::find(hook.checks.begin(), hook.checks.end(), name) != hook.checks.end())
            events.emplace_back(halvorix::config::event_name(k));
    // Empty lists leave no trace in the line, so an expectation without `needs=` also asserts that
    // the check has no needs; the same goes for `after=` and `requires=`.
    std::string line = name + " [" + list(events) + "]";
    if (!check.needs.empty()) line += " needs=" + list(check.needs);
    if (!check.after.empty()) line += " after=" + list(check.after);
    if (!check.requires_.empty()) line += " requires=" + list(check.requires_);
    out.push_back(line);
  }
  return out;
}

// Leaves out the file name and the source text that `import_line_text` would show, and keeps the
// line number, the outcome and the note. The order is that of `r.lines`, so the expectations fix
// it too.
std::vector<std::string> report_of(const ImportResult& r) {
  std::vector<std::string> out;
  for (const ImportLine& l : r.lines) out.push_back(std::to_string(l.line) + " " + std::string(how_word(l.how)) + ": " + l.note);
  return out;
}

// One workflow with everything expected from it. Both lists are compared whole and in order, so an
// extra check or report line fails as surely as a missing one.
struct Fixture {
  std::string name;
  std::string workflow;
  // In name order, not the order of the jobs: `deploy` stands before `test` though the workflow
  // declares it second.
  std::vector<std::string> checks;
  std::vector<std::string> report;
};

// The first three cases are about conditions and needs. A push trigger gives both `push` and
// `landed`, so `deploy` gets those two and no `move`. A condition readable only at run time lets
// the job run, while `failure()` on a job leaves it out, although its "mapped: check" line stays
// in the report. `build` runs on pushes only, so `lint`, which needs it, does too. `after` has
// `always()` and runs on pull requests as well; it is split, because only the landed half has a
// `build` to wait for. The need `gone` names no job and disappears.
TEST(ImportFixtures, JobsConditionsNeedsAndMatrices) {
  // The last two cases are about one job giving several checks. Two systems and one node version
  // make two checks, both requiring `node18`, which is read through the matrix expression; the
  // Windows runner and the service are reported but stop nothing. In the final case the publish
  // step runs on pushes only, so `build` has two scripts and becomes `build-move` and
  // `build-landed`. `test` is split with it, so that each half needs the `build` of its own event.
  const Fixture fixtures[] = {
      {"a job's condition decides its events",
       "on: [pull_request, push]\n"               // 1
       "jobs:\n"                                  // 2
       "  test:\n"                                // 3
       "    steps: [{run: make}]\n"               // 4
       "  deploy:\n"                              // 5
       "    if: github.event_name == 'push'\n"    // 6
       "    steps: [{run: ship}]\n",              // 7
       {"deploy [push,landed]", "test [move,push,landed]"},
       {"1 mapped: `move`: a PR into main",
        "1 mapped: `landed` (a PR merged into main) and `push` (a push straight to main)",
        "3 mapped: check `test`", "3 mapped: native: the picker places the check on a backend that has what it requires",
        "5 mapped: check `deploy`",
        "5 mapped: native: the picker places the check on a backend that has what it requires",
        "6 mapped: decided per event when importing"}},
      {"conditions known at run time, or not decided",
       "on: pull_request\n"                                                   // 1
       "jobs:\n"                                                              // 2
       "  \"quoted\":  # the first\n"                                         // 3
       "    if: \"!contains(github.event.head_commit.message, '[skip]')\"\n"  // 4
       "    steps: [{run: a}]\n"                                              // 5
       "  'late':\n"                                                          // 6
       "    if: failure()\n"                                                  // 7
       "    steps: [{run: b}]\n",                                             // 8
       {"quoted [move]"},
       {"1 mapped: `move`: a PR into main", "3 mapped: check `quoted`",
        "3 mapped: native: the picker places the check on a backend that has what it requires",
        "4 NOT MAPPED: this job condition reads what is known only at run time; the job runs unconditionally",
        "6 mapped: check `late`", "7 NOT MAPPED: a job condition Halvorix cannot decide; the job is left out"}},
      {"needs of a job that runs on pushes only",
       "on: [pull_request, push]\n"             // 1
       "jobs:\n"                                // 2
       "  after:\n"                             // 3
       "    needs: [build, gone]\n"             // 4
       "    if: always()\n"                     // 5
       "    steps: [{run: report}]\n"           // 6
       "  lint:\n"                              // 7
       "    needs: build\n"                     // 8
       "    steps: [{run: lint}]\n"             // 9
       "  build:\n"                             // 10
       "    if: github.event_name == 'push'\n"  // 11
       "    timeout-minutes: 120\n"             // 12
       "    steps: [{run: make}]\n",            // 13
       {"after-landed [push,landed] after=build", "after-move [move]", "build [push,landed]",
        "lint [push,landed] needs=build"},
       {"1 mapped: `move`: a PR into main",
        "1 mapped: `landed` (a PR merged into main) and `push` (a push straight to main)",
        "3 mapped: check `after`",
        "3 mapped: native: the picker places the check on a backend that has what it requires",
        "4 mapped: after: (the job ran whatever its needs' results)",
        "5 mapped: decided per event when importing", "7 mapped: check `lint`",
        "7 mapped: native: the picker places the check on a backend that has what it requires",
        "8 mapped: needs: (a red need skips this check, with the reason)", "10 mapped: check `build`",
        "10 mapped: native: the picker places the check on a backend that has what it requires",
        "11 mapped: decided per event when importing", "12 mapped: deadline: at least 120m"}},
      {"a matrix, its runner and its keys without a counterpart",
       "on: pull_request\n"                            // 1
       "jobs:\n"                                       // 2
       "  test:\n"                                     // 3
       "    runs-on: ${{ matrix.os }}\n"               // 4
       "    services: {db: {image: pg}}\n"             // 5
       "    strategy:\n"                               // 6
       "      fail-fast: false\n"                      // 7
       "      matrix:\n"                               // 8
       "        os: [windows-latest, ubuntu-latest]\n" // 9
       "        node: [18]\n"                          // 10
       "    steps:\n"                                  // 11
       "      - uses: actions/setup-node@v4\n"         // 12
       "        with: {node-version: '${{ matrix.node }}'}\n"  // 13
       "      - run: npm test\n",                      // 14
       {"test-18-ubuntu-latest [move] requires=node18", "test-18-windows-latest [move] requires=node18"},
       {"1 mapped: `move`: a PR into main", "3 mapped: check `test`",
        "4 NOT MAPPED: runs-on `windows-latest`: Halvorix places checks on Linux backends",
        "5 NOT MAPPED: service containers: run the service on the backend, or start it in a step",
        "7 dropped: each combination is its own check and is tested in full",
        "8 mapped: 2 checks, one per combination",
        "12 mapped: requires: [node18] (placed on a backend that has it; `cache:` is native: warm work dirs)"}},
      {"a script that differs by event makes a check per event",
       "on:\n"                                              // 1
       "  pull_request:\n"                                  // 2
       "  push:\n"                                          // 3
       "    branches: [main]\n"                             // 4
       "jobs:\n"                                            // 5
       "  build:\n"                                         // 6
       "    steps:\n"                                       // 7
       "      - run: make\n"                                // 8
       "      - run: make publish\n"                        // 9
       "        if: github.event_name == 'push'\n"          // 10
       "  test:\n"                                          // 11
       "    needs: build\n"                                 // 12
       "    steps:\n"                                       // 13
       "      - run: echo ${{ github.event.number }}\n",    // 14
       {"build-landed [push,landed]", "build-move [move]", "test-landed [push,landed] needs=build-landed",
        "test-move [move] needs=build-move"},
       {"2 mapped: `move`: a PR into main",
        "3 mapped: `landed` (a PR merged into main) and `push` (a push straight to main)",
        "6 mapped: check `build`",
        "6 mapped: native: the picker places the check on a backend that has what it requires",
        "10 mapped: decided per event when importing", "11 mapped: check `test`",
        "11 mapped: native: the picker places the check on a backend that has what it requires",
        "12 mapped: needs: (a red need skips this check, with the reason)",
        "14 NOT MAPPED: ${{ github.event.number }}: known only on Actions; left as written"}},
  };
  for (const Fixture& f : fixtures) {
    auto r = import_github_actions({{"ci.yml", f.workflow}}, "main");
    // ASSERT ends the whole test at the first workflow that fails to import, because the next
    // lines dereference `r`.
    ASSERT_TRUE(r) << f.name << ": " << r.error().to_string();
    // The YAML is printed on a mismatch, which shows whether the check itself or only its events
    // and needs are off.
    EXPECT_THAT(checks_of(*r), ElementsAreArray(f.checks)) << f.name << "\n" << r->yaml;
    EXPECT_THAT(report_of(*r), ElementsAreArray(f.report)) << f.name;
  }
}

// Exercises `order_jobs` alone, without events or scripts, on maps small enough to give the order
// as a string of job ids.
TEST(ImportFixtures, JobsAreOrderedByTheirNeeds) {
  // Each job holds a pointer to its value inside `map`, so the map must outlive the jobs made from
  // it.
  auto jobs_of = [](const halvorix::base::YamlValue& map) {
    std::vector<Job> jobs;
    for (size_t i = 0; i < map.size(); ++i) jobs.push_back({map.key(i).str(), &map.value(i)});
    return jobs;
  };
  // Returns either the ids run together or the error text. `v` stays alive until the end, which
  // keeps the jobs' pointers valid while their ids are read.
  auto ordered = [&](std::string_view text) {
    auto v = halvorix::base::yaml_value_from_text(text);
    auto order = order_jobs(jobs_of(*v));
    std::string out;
    if (!order) return order.error().to_string();
    for (const Job& j : *order) out += j.id;
    return out;
  };
  // `a` waits for `c`, while `b` and `c` need nothing and keep their order, so `a` comes last.
  EXPECT_EQ(ordered("{a: {needs: c}, b: {}, c: {}}"), "bca");
  // A need that names no job holds nothing back, and `a` keeps its place.
  EXPECT_EQ(ordered("{a: {needs: [zz]}, b: {}}"), "ab");
  // Neither job can ever be placed first, so the result is an error rather than a partial order.
  EXPECT_EQ(ordered("{a: {needs: b}, b: {needs: [a]}}"), "the jobs' `needs` form a cycle");
}

// The events of a workflow and the report of its triggers, for a target.
std::pair<std::vector<std::string>, std::vector<std::string>> triggers(std::string_view text, std::string_view target) {
  auto wf = halvorix::base::yaml_value_from_text(text);
  EXPECT_TRUE(wf) << text;
  // Built from the same text as `wf`, since the report finds its line numbers in the text while
  // the triggers are read from the parsed value.
  SourceReport r("w.yml", text);
  std::vector<std::string> events, lines;
  for (const ImportEvent& e : map_triggers(*wf, r, target)) {
    // An event is shown as its word, then its tags, then its cron expression, as in `tag v*` or
    // `schedule 0 3 * * *`.
    std::string shown(event_word(e.kind));
    for (const auto& t : e.tags) shown += " " + t;
    if (!e.cron.empty()) shown += " " + e.cron;
    events.push_back(shown);
  }
  // Adds entries for keys outside `on:`, such as `env` and `run-name`, after those of the
  // triggers.
  report_top_level_keys(*wf, r);
  // The two passes append in their own order, so the entries are sorted by line before comparing.
  // The sort is stable: entries on the same line keep the order in which they were reported.
  std::stable_sort(r.report.begin(), r.report.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
  for (const ImportLine& l : r.report) lines.push_back(std::to_string(l.line) + " " + std::string(how_word(l.how)) + ": " + l.note);
  return {events, lines};
}

TEST(ImportFixtures, TriggersBecomeEventsOfTheTarget) {
  const struct {
    // `target` is the branch the import is for; the branch filters in `text` are matched against
    // it.
    std::string text, target;
    // A push to the branch is listed as `landed` alone, though its note speaks of `push` too. An
    // empty `events` is a valid outcome, not a failure: the reason is then found in `lines`.
    std::vector<std::string> events, lines;
  } cases[] = {
      {"on: push\n", "main", {"landed"},
       {"1 mapped: `landed` (a PR merged into main) and `push` (a push straight to main)"}},
      {"on:\n  pull_request:\n    branches: [main, 'release/*']\n", "release/1.2", {"move"},
       {"2 mapped: `move`: a PR into release/1.2"}},
      {"on:\n  pull_request:\n    branches: [main, 'release/*']\n", "dev", {},
       {"3 dropped: pull requests into other branches: this file is dev's; import those into their own branch file"}},
      {"on:\n  push:\n    tags: ['v*']\n", "main", {"tag v*"}, {"3 mapped: tag: v*"}},
      {"on:\n  push:\n    tags: ['v*']\n    branches: [main]\n    paths: [src/**]\n", "main", {"tag v*", "landed"},
       {"2 mapped: `landed` (a PR merged into main) and `push` (a push straight to main)", "3 mapped: tag: v*",
        "5 NOT MAPPED: Halvorix tests every PR (an unchanged tree reuses its result); a path filter is not applied, so "
        "the check also runs where Actions would skip it"}},
      {"on:\n  schedule:\n    - cron: '0 3 * * *'\n    - cron: '61 * * * *'\n", "main", {"schedule 0 3 * * *"},
       {"3 mapped: schedule: `0 3 * * *` (UTC, as on Actions), at the latest commit on main",
        "4 NOT MAPPED: schedule `61 * * * *`: field 1 is out of range 0-59"}},
      {"on:\n  merge_group:\n  issues:\n  workflow_dispatch:\n    inputs: {x: {}}\n  pull_request:\n    types: "
       "[opened]\nenv: {A: b}\nrun-name: x\n",
       "main", {"manual", "move"},
       {"2 mapped: native: the merge queue tests each PR merged onto the latest commit",
        "3 NOT MAPPED: `issues` has no Halvorix event", "4 mapped: manual: the run operation (CLI, MCP or web)",
        "5 NOT MAPPED: a manual run takes no inputs; `${{ inputs.* }}` is left as written",
        "6 mapped: `move`: a PR into main", "7 dropped: a PR is tested at every head, whatever the activity",
        "8 mapped: the file's env where every imported workflow sets it alike; otherwise each of this workflow's checks",
        "9 dropped: a run's name does not change the check result"}},
      {"name: x\n", "main", {}, {"1 NOT MAPPED: no `on:`: this workflow never runs"}},
  };
  for (const auto& c : cases) {
    auto [events, lines] = triggers(c.text, c.target);
    // EXPECT lets the remaining cases run, and the workflow text in the message tells which one
    // failed.
    EXPECT_EQ(events, c.events) << c.text;
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

}  // namespace import_fixtures_test
