/*
 * Runs whole workflows through `import_github_actions` and checks what comes back: the YAML text,
 * the branch configuration and the report lines. The two `must` overloads return the result of an
 * import expected to succeed, while `error_of` returns the message of one expected to fail. Report
 * notes, scripts and several errors are compared as exact text, so rewording any of them in the
 * importer means changing the expectation here. The last test builds an `ImportResult` by hand and
 * exercises only the summary and the filter for unmapped lines.
 */
#include "importer/github_actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/branch_load.hpp"

namespace import_driver_test {

using namespace halvorix::importer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A failed import is recorded with EXPECT, since a function returning a value cannot use ASSERT.
// The caller then goes on with an empty result.
ImportResult must(const std::vector<WorkflowSource>& sources, std::string_view to = "main") {
  auto r = import_github_actions(sources, to);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : ImportResult{};
}
// The source is named `ci.yml`, which is where that name in the expected header and report lines
// comes from.
ImportResult must(std::string_view text, std::string_view to = "main") {
  return must({{"ci.yml", std::string(text)}}, to);
}

// Keeps the order of `r.lines` without sorting, so a comparison with `ElementsAre` also fixes the
// order of the report.
std::vector<std::string> report(const ImportResult& r) {
  std::vector<std::string> out;
  for (const ImportLine& l : r.lines) out.push_back(import_line_text(l));
  return out;
}

// An import that unexpectedly succeeds yields "no error", so the comparison fails with readable
// text instead of reading an error that is not there.
std::string error_of(const std::vector<WorkflowSource>& sources, std::string_view to = "main") {
  auto r = import_github_actions(sources, to);
  return r ? std::string("no error") : r.error().to_string();
}

constexpr std::string_view kSimple = R"(name: ci
on:
  pull_request:
  push:
    branches: [main]
env:
  FOO: bar
jobs:
  test:
    runs-on: ubuntu-latest
    timeout-minutes: 90
    steps:
      - uses: actions/checkout@v4
      - run: make test
)";

TEST(ImportDriver, ASimpleWorkflowBecomesOneCheckOnEveryEvent) {
  const ImportResult r = must(kSimple);
  EXPECT_EQ(r.yaml.substr(0, r.yaml.find('\n')), "# Imported from ci.yml by `halvorix import github`.");
  // The `name:`, `on:`, `branches:`, `steps:` and `run:` lines leave no entry. The seven entries
  // here are the "7 lines mapped" of the summary below.
  EXPECT_THAT(report(r),
              ElementsAre("ci.yml:3: pull_request: | mapped: `move`: a PR into main",
                          "ci.yml:4: push: | mapped: `landed` (a PR merged into main) and `push` (a push straight "
                          "to main)",
                          "ci.yml:6: env: | mapped: the file's env where every imported workflow sets it alike; "
                          "otherwise each of this workflow's checks",
                          "ci.yml:9: test: | mapped: check `test`",
                          "ci.yml:10: runs-on: ubuntu-latest | mapped: native: the picker places the check on a "
                          "backend that has what it requires",
                          "ci.yml:11: timeout-minutes: 90 | mapped: deadline: at least 90m",
                          "ci.yml:13: - uses: actions/checkout@v4 | mapped: native: every check runs in the tested "
                          "commit's tree"));
  ASSERT_EQ(r.checks(), 1u);
  EXPECT_EQ(r.branch.to, "main");
  // The job's 90 minutes raise the deadline above the 60m that a workflow without a timeout gets.
  EXPECT_EQ(r.branch.deadline, "90m");
  // The importer adds `CI`; the workflow itself sets only `FOO`.
  EXPECT_EQ(r.branch.env, (std::map<std::string, std::string>{{"CI", "true"}, {"FOO", "bar"}}));
  // The checkout step adds no command, and the step reads from /dev/null instead of the script's
  // own input.
  EXPECT_EQ(r.branch.checks.at("test").run, "set -e\nmake test </dev/null\n");
  // Both assertions guard what follows: the optional must be set and `move` must have an entry
  // before they are read.
  ASSERT_TRUE(r.branch.on);
  ASSERT_EQ(r.branch.on->move.size(), 1u);
  EXPECT_THAT(r.branch.on->move[0].checks, ElementsAre("test"));
  EXPECT_THAT(r.branch.on->landed[0].checks, ElementsAre("test"));
  EXPECT_THAT(r.branch.on->push[0].checks, ElementsAre("test"));
  // What is returned loads as it stands.
  auto back = halvorix::config::parse_branch_file(r.yaml);
  ASSERT_TRUE(back);
  // Comparing the whole structure means that a field the writer drops, or the reader takes
  // differently, fails here.
  EXPECT_EQ(*back, r.branch);
  // The same input gives the same output.
  EXPECT_EQ(must(kSimple).yaml, r.yaml);
  EXPECT_EQ(import_summary(r),
            "1 checks; 7 lines mapped, 0 dropped (no effect on the check result), 0 not mapped");
}

// Each input is refused as a whole: a blank target, no sources, one unreadable file beside a good
// one, jobs that need each other, a check named like its own requirement, and a workflow with no
// pull request trigger.
TEST(ImportDriver, TheWholeConversionFailsOnlyWhenNoUsableFileComesOut) {
  const std::string pr = "on: pull_request\njobs:\n  a:\n    steps:\n      - run: x\n";
  EXPECT_EQ(error_of({{"ci.yml", pr}}, "  "), "name the target branch (`--to main`)");
  EXPECT_THAT(error_of({}), HasSubstr("no job runs on pull_request into main: a PR would merge untested"));
  EXPECT_THAT(error_of({{"ok.yml", pr}, {"bad.yml", "on: [push\n"}}), HasSubstr("bad.yml: "));
  EXPECT_EQ(error_of({{"c.yml", "on: pull_request\njobs:\n  a: {needs: b}\n  b: {needs: a}\n"}}),
            "c.yml: the jobs' `needs` form a cycle");
  // A job named after what it requires gives a file the reader refuses.
  EXPECT_THAT(error_of({{"go.yml", "on: pull_request\njobs:\n  go:\n    steps:\n      - uses: actions/setup-go@v5\n"
                                   "      - run: go test ./...\n"}}),
              HasSubstr("the imported file does not parse: check `go` requires `go`, which is a check"));
  EXPECT_THAT(error_of({{"p.yml", "on:\n  push:\n  schedule:\n    - cron: '0 3 * * *'\njobs:\n  a:\n    steps:\n"
                                  "      - run: x\n"}}),
              HasSubstr("no job runs on pull_request into main"));
}

TEST(ImportDriver, EnvCommonToEveryWorkflowGoesToTheFileTheRestToEachCheck) {
  const ImportResult r = must({{"ci.yml", "on: pull_request\nenv: {A: '1', B: '2'}\njobs:\n  a:\n    steps:\n"
                                          "      - run: make\n"},
                               {"lint.yml", "on: pull_request\nenv: {A: '1', B: '3'}\njobs:\n  a:\n    steps:\n"
                                            "      - run: lint\n"}});
  // `A` is '1' in both workflows and moves to the file's env. `B` is '2' in one and '3' in the
  // other, so each script exports its own value before its steps.
  EXPECT_EQ(r.branch.env, (std::map<std::string, std::string>{{"A", "1"}, {"CI", "true"}}));
  EXPECT_EQ(r.branch.checks.at("a").run, "export B=\"2\"\nset -e\nmake </dev/null\n");
  // Both workflows have a job `a`. The first keeps the plain name, and the second is prefixed with
  // its workflow's name, taken from `lint.yml`.
  EXPECT_EQ(r.branch.checks.at("lint-a").run, "export B=\"3\"\nset -e\nlint </dev/null\n");
  EXPECT_EQ(r.yaml.substr(0, r.yaml.find('\n')), "# Imported from ci.yml, lint.yml by `halvorix import github`.");
  // Only move checks: no `on:` at all, and the deadline stays an hour.
  EXPECT_FALSE(r.branch.on);
  EXPECT_EQ(r.yaml.find("\non:"), std::string::npos);
  EXPECT_EQ(r.branch.deadline, "60m");
}

// Matrix values that cannot be named stop the import with their message; a
// workflow that does not read names its file over the YAML reader's error.
TEST(ImportDriver, UnnameableMatrixValuesAndBrokenFilesStopTheImport) {
  const std::string steps = "    steps:\n      - run: make test\n";
  EXPECT_EQ(error_of({{"ci.yml", "on: pull_request\njobs:\n  test:\n    strategy:\n      matrix:\n        os: [linux]\n"
                                 "        include: [{os: linux, flags: [a, b]}]\n" + steps}}),
            "matrix `test` entry `flags` holds a map or list: name its values flat");
  EXPECT_EQ(error_of({{"ci.yml", "on: pull_request\njobs:\n  test:\n    strategy:\n      matrix:\n        os: [{name: a}]\n" +
                                     steps}}),
            "matrix `os` holds maps: name its values flat");
  // Scalars of every kind name rows.
  const ImportResult r = must("on: pull_request\njobs:\n  test:\n    strategy:\n      matrix:\n        n: [3]\n"
                              "        flag: [false]\n" + steps);
  // The name takes its values in key order, `flag` before `n`, although the workflow writes `n`
  // first.
  EXPECT_TRUE(r.branch.checks.contains("test-false-3")) << r.yaml;
  const std::string broken = error_of({{"ci.yml", "on: [\n"}});
  EXPECT_TRUE(broken.starts_with("ci.yml: ")) << broken;
  // Only the presence of some text after the file name is required, so the YAML reader's wording
  // stays free to change.
  EXPECT_GT(broken.size(), std::string("ci.yml: ").size());
}

TEST(ImportDriver, LinesNotMappedInTheirOrder) {
  ImportResult r;
  r.lines = {{"a.yml", "x", "", 1, LineHow::mapped},     {"a.yml", "y", "", 2, LineHow::not_mapped},
             {"a.yml", "z", "", 3, LineHow::dropped},    {"b.yml", "w", "", 1, LineHow::not_mapped}};
  const auto left = unmapped_import_lines(r);
  ASSERT_EQ(left.size(), 2u);
  // Addresses are compared, not contents: the result points into `r.lines`, so it holds only as
  // long as that vector is not reallocated or destroyed.
  EXPECT_EQ(left[0], &r.lines[1]);
  EXPECT_EQ(left[1], &r.lines[3]);
  // The closing clause appears because two lines are not mapped; the summary of the simple
  // workflow, with none, ends at the count.
  EXPECT_EQ(import_summary(r), "0 checks; 1 lines mapped, 1 dropped (no effect on the check result), 2 not mapped: "
                               "until each is handled, the file does not do what the workflows do");
  r.lines[1].how = LineHow::dropped;
  r.lines[3].how = LineHow::mapped;
  EXPECT_TRUE(unmapped_import_lines(r).empty());
}

}  // namespace import_driver_test
