/*
 * Tests the importer's building blocks one at a time: matrix expansion, setup actions, step
 * scripts, the line report, check names and a few value rules. Small helpers turn YAML text into
 * the values each function takes and flatten the answer into a string, so many cases fit in tables
 * of input and expected text. Step scripts are tested twice, first as exact text and then by
 * running them with bash and comparing output and exit code. The running tests therefore need bash
 * and the tools the scripts call, such as `mktemp`.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/yaml_read.hpp"
#include "bound/child_process.hpp"
#include "config/glob.hpp"
#include "importer/check_names.hpp"
#include "importer/matrix.hpp"
#include "importer/setup_actions.hpp"
#include "importer/source_report.hpp"
#include "importer/steps_script.hpp"
#include "importer/yaml_texts.hpp"

namespace import_parts_test {

using namespace halvorix::importer;
using halvorix::base::YamlValue;
using ::testing::ElementsAre;

// Text that does not parse is recorded as a failure and replaced by an empty value, so the calling
// test goes on.
YamlValue yaml(std::string_view text) {
  auto v = halvorix::base::yaml_value_from_text(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : YamlValue();
}

// The rows' names as the checks get them, or the error.
std::string rows_of(std::string_view strategy) {
  const YamlValue s = yaml(strategy);
  auto m = expand_matrix(&s);
  if (!m) return "error: " + m.error();
  std::string out;
  // Every name starts with the job name `t`, followed by the row's values, so a row without values
  // is just `t`.
  for (const std::string& name : row_names("t", m->axis_keys, m->rows)) out += (out.empty() ? "" : " ") + name;
  // The count in front tells no rows ("0: ") from one row without values ("1: t").
  return std::to_string(m->rows.size()) + ": " + out;
}

// Rows are built with the last axis changing fastest, but names list values by sorted key: `os:
// [a, b], node: [1, 2]` gives a/1, a/2, b/1, b/2, shown as `t-1-a t-2-a t-1-b t-2-b`. Excluding
// a/2 leaves three. An include that agrees with a row's axis values extends that row without
// renaming it, so two includes for `a` still give one row, while `os: c` matches none and adds a
// row. An absent matrix gives one row and an empty one gives none.
TEST(ImportMatrix, ExpandsAxesExcludesAndIncludesInGithubsOrder) {
  // Sixteen values by seventeen make 272 combinations, just over the limit of 256. The last
  // element of `a` also closes its list and opens that of `b`.
  std::string big = "matrix:\n  a: [";
  for (int i = 0; i < 16; ++i) big += std::to_string(i) + (i < 15 ? "," : "]\n  b: [");
  for (int i = 0; i < 17; ++i) big += std::to_string(i) + (i < 16 ? "," : "]\n");
  // Sixteen by sixteen is exactly 256, which must still be accepted.
  std::string fits = "matrix:\n  a: [";
  for (int i = 0; i < 16; ++i) fits += std::to_string(i) + (i < 15 ? "," : "]\n  b: [");
  for (int i = 0; i < 16; ++i) fits += std::to_string(i) + (i < 15 ? "," : "]\n");
  // 300 x 300 combinations would be refused, but an empty third axis makes
  // none at all.
  std::string none = "matrix:\n  a: [0";
  for (int i = 1; i < 300; ++i) none += "," + std::to_string(i);
  none += "]\n  b: [0";
  for (int i = 1; i < 300; ++i) none += "," + std::to_string(i);
  none += "]\n  c: []\n";
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "1: t"},
      {none, "0: "},
      {"matrix: {os: [a, b], node: [1, 2]}", "4: t-1-a t-2-a t-1-b t-2-b"},
      {"matrix: {os: [a, b], node: [1, 2], exclude: [{os: a, node: 2}]}", "3: t-1-a t-1-b t-2-b"},
      {"matrix: {os: [a, b], exclude: [x]}", "0: "},
      {"matrix: {os: [a, b], include: [{os: a, experimental: true}]}", "2: t-a t-b"},
      {"matrix: {os: [a, b], include: [{os: c}]}", "3: t-a t-b t-c"},
      {"matrix: {include: [{os: a}, {os: b}]}", "2: t-a t-b"},
      {"matrix: {include: [{x: 1, y: a}, {x: 1, y: b}]}", "2: t-1-a t-1-b"},
      {"matrix: {os: [a], include: [{os: a, v: 1}, {os: a, v: 2}]}", "1: t-a"},
      {"matrix: {}", "0: "},
      {"matrix: ${{ fromJSON(needs.a.outputs.m) }}", "error: a matrix from an expression is computed at run time"},
      {"matrix: {os: '${{ x }}'}", "error: matrix `os` is an expression computed at run time"},
      {"matrix: {os: [{name: a}]}", "error: matrix `os` holds maps: name its values flat"},
      {big, "error: more than 256 combinations (GitHub Actions runs 256 at most)"},
      {fits, fits.empty() ? "" : "256: "},
  };
  for (const auto& [strategy, want] : cases) {
    const std::string got = rows_of(strategy);
    // The case at the limit is judged by its count alone, and a failure prints just the first 40
    // characters instead of all the names.
    if (strategy == fits) EXPECT_TRUE(got.starts_with("256: ")) << got.substr(0, 40);
    else EXPECT_EQ(got, want) << strategy;
  }
  // Values keep their kind.
  const YamlValue k = yaml("matrix: {flag: [true, 'true']}");
  // `true` and `'true'` have the same text, so only the kind of the value shows whether the quotes
  // were respected.
  auto kinds = expand_matrix(&k);
  ASSERT_TRUE(kinds);
  EXPECT_TRUE(kinds->rows[0].at("flag").is_bool());
  EXPECT_TRUE(kinds->rows[1].at("flag").is_string());
  // 16 x 16 x 16 x 17 makes 69,632 combinations, which is refused with a different message from
  // the 272 above.
  const YamlValue huge = yaml("matrix: {a: [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16], b: [1,2,3,4,5,6,7,8,9,10,11,12,"
                              "13,14,15,16], c: [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16], d: [1,2,3,4,5,6,7,8,9,10,11,"
                              "12,13,14,15,16,17]}");
  auto refused = expand_matrix(&huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a matrix too large to import (GitHub Actions runs 256 combinations at most)");
}

// The action is recognised whatever its letter case and with or without a version. Versions shrink
// to their major number, `20.x` to `node20`, and for Python the note tells that the pinned minor
// is not kept. For `rust-toolchain` the part after `@` is the toolchain itself, so `nightly` still
// requires `cargo` but is reported as not mapped. A checkout of another ref and rust targets give
// neither requirements nor a command.
TEST(ImportSetupActions, EachActionBecomesRequirementsACommandOrANote) {
  struct Case {
    std::string uses, with;
    std::vector<std::string> requires_;
    // An empty `command` stands for none at all.
    std::string note, command;
    LineHow how;
  } cases[] = {
      {"actions/checkout@v4", "{}", {}, "native: every check runs in the tested commit's tree", "", LineHow::mapped},
      {"Actions/Checkout", "{}", {}, "native: every check runs in the tested commit's tree", "", LineHow::mapped},
      {"actions/checkout@v4", "{submodules: recursive, lfs: true}", {"git-lfs"},
       "native: every check runs in the tested commit's tree; then `git submodule update --init --recursive && git "
       "lfs pull`",
       "git submodule update --init --recursive\ngit lfs pull", LineHow::mapped},
      {"actions/checkout@v4", "{ref: other}", {},
       "checkout of another ref, repository or path: Halvorix checks out the tested commit only; fetch the other one "
       "in a `run:` step",
       "", LineHow::not_mapped},
      {"actions/setup-node@v4", "{node-version: 20.x}", {"node20"},
       "requires: [node20] (placed on a backend that has it; `cache:` is native: warm work dirs)", "", LineHow::mapped},
      {"actions/setup-node@v4", "{}", {"node"},
       "requires: [node] (placed on a backend that has it; `cache:` is native: warm work dirs)", "", LineHow::mapped},
      {"actions/setup-python@v5", "{python-version: '3.11'}", {"python3"},
       "requires: [python3] (GitHub pinned 3.11; the minor is the backend's python)", "", LineHow::mapped},
      {"actions/setup-python@v5", "{python-version: '3'}", {"python3"}, "requires: [python3]", "", LineHow::mapped},
      {"ruby/setup-ruby@v1", "{bundler-cache: true}", {"ruby", "bundle"},
       "requires: [ruby, bundle]; then `bundle install` (bundler-cache)", "bundle install", LineHow::mapped},
      {"dtolnay/rust-toolchain@nightly", "{}", {"cargo"},
       "toolchain `nightly`: the backend's rustup reads rust-toolchain.toml; pin `nightly` there", "",
       LineHow::not_mapped},
      {"dtolnay/rust-toolchain@stable", "{components: 'rustfmt, clippy'}", {"cargo", "cargo-fmt", "cargo-clippy"},
       "requires: [cargo, cargo-fmt, cargo-clippy] (the toolchain is rust-toolchain.toml's, else the backend's stable)",
       "", LineHow::mapped},
      {"actions-rs/toolchain@v1", "{toolchain: stable, target: wasm32}", {},
       "rust targets: install them on the backend (a check never installs software); then remove this line", "",
       LineHow::not_mapped},
      {"./tools/setup", "{}", {},
       "a local or Docker action has no native equivalent: write its commands as a `run:` step", "",
       LineHow::not_mapped},
      {"actions/cache@v4", "{}", {}, "native: warm work dirs per backend, and a result reused by its key", "",
       LineHow::mapped},
      {"actions/upload-artifact@v4", "{}", {},
       "does not change the check result; Halvorix keeps the check's log (`halvorix log`), not its files", "",
       LineHow::dropped},
      {"someone/else@v1", "{}", {}, "no native equivalent: write what it does as a `run:` step", "",
       LineHow::not_mapped},
  };
  for (const Case& c : cases) {
    const SetupResult r = import_toolchain_requires(c.uses, yaml(c.with));
    EXPECT_EQ(r.requires_, c.requires_) << c.uses;
    EXPECT_EQ(r.note, c.note) << c.uses;
    // `value_or` makes a missing command and an empty one look alike, so the table cannot tell
    // them apart.
    EXPECT_EQ(r.command.value_or(""), c.command) << c.uses;
    EXPECT_EQ(r.how, c.how) << c.uses;
  }
  EXPECT_EQ(tool_requirement("node", "lts/*"), "node");
  EXPECT_EQ(tool_requirement("go", "v1.22"), "go1");
}

// The script of one combination's steps on a push to main.
std::string script_of(std::string_view steps_yaml) {
  const YamlValue steps = yaml(steps_yaml);
  // The steps function writes its notes here. They are not returned: this helper is about the
  // script only.
  SourceReport r("ci.yml", steps_yaml);
  // The event is a push, so a step whose condition asks for a pull request is left out of the
  // script.
  const EvalContext ctx{.event = {.kind = EventKind::push}, .target = "main"};
  StepsOut out = steps_to_records(&steps, ctx, {}, r, true);
  return build_check_script(ctx.event, ctx.target, {}, out.records);
}

TEST(ImportSteps, StepsBecomeOneScriptWithGithubsRules) {
  // A plain command is written into the script directly. Anything else, such as a pipe or a `cd`,
  // runs in a bash of its own that reads the step from descriptor 3, which leaves standard input
  // on /dev/null; the quoted marker keeps the outer shell from expanding the step's text. One step
  // with `continue-on-error`, `always()` or `failure()` switches the whole script from `set -e` to
  // a `fail` flag: `lint` may fail without setting it, `report` ignores it, and `blame` runs only
  // when it is 1.
  const std::pair<std::string, std::string> cases[] = {
      {"- run: make test", "set -e\nmake test </dev/null\n"},
      {"- name: Build\n  run: |\n    make\n    make check\n",
       "set -e\n# Build\n( bash -e /dev/fd/3 3<<'HALVORIX_STEP' </dev/null\nmake\nmake check\nHALVORIX_STEP\n)\n"},
      {"- run: print(1)\n  shell: python",
       "set -e\n( python3 /dev/fd/3 3<<'HALVORIX_STEP' </dev/null\nprint(1)\nHALVORIX_STEP\n)\n"},
      {"- run: Get-Item\n  shell: pwsh", "set -e\n"},
      {"- run: cd sub", "set -e\n( bash -e /dev/fd/3 3<<'HALVORIX_STEP' </dev/null\ncd sub\nHALVORIX_STEP\n)\n"},
      {"- run: ls | wc", "set -e\n( bash -e /dev/fd/3 3<<'HALVORIX_STEP' </dev/null\nls | wc\nHALVORIX_STEP\n)\n"},
      {"- run: make\n  working-directory: sub\n  env: {A: \"x$\"}\n",
       "set -e\n( cd \"sub\" && A=\"x\\$\" bash -e /dev/fd/3 3<<'HALVORIX_STEP' </dev/null\nmake\nHALVORIX_STEP\n)\n"},
      {"- run: lint\n  continue-on-error: true\n- run: test\n- run: report\n  if: always()\n- run: blame\n  if: "
       "failure()\n",
       "fail=0\n"
       "if [ \"$fail\" = 0 ]; then { { lint </dev/null\n} || true\n} || fail=1; fi\n"
       "if [ \"$fail\" = 0 ]; then { test </dev/null\n} || fail=1; fi\n"
       "{ report </dev/null\n} || fail=1\n"
       "if [ \"$fail\" = 1 ]; then { blame </dev/null\n} || fail=1; fi\n"
       "exit \"$fail\"\n"},
      {"- run: only on prs\n  if: github.event_name == 'pull_request'\n- run: echo $GITHUB_SHA\n",
       "export GITHUB_SHA=\"$HALVORIX_COMMIT\"\nset -e\n( bash -e /dev/fd/3 3<<'HALVORIX_STEP' </dev/null\necho "
       "$GITHUB_SHA\nHALVORIX_STEP\n)\n"},
      {"- uses: ruby/setup-ruby@v1\n  with: {bundler-cache: true}\n", "set -e\nbundle install </dev/null\n"},
  };
  for (const auto& [steps, want] : cases) EXPECT_EQ(script_of(steps), want) << steps;
  // Writing to `$GITHUB_OUTPUT` brings in a prologue that creates the four command files Actions
  // would provide.
  const std::string out = script_of("- run: echo \"v=1\" >> \"$GITHUB_OUTPUT\"\n");
  EXPECT_THAT(out, ::testing::StartsWith("export GITHUB_ENV=\"$(mktemp)\" GITHUB_PATH=\"$(mktemp)\" "
                                         "GITHUB_OUTPUT=\"$(mktemp)\" GITHUB_STEP_SUMMARY=\"$(mktemp)\"\n"
                                         "halvorix_github_env() {\n"));
  // After the step, `GITHUB_ENV` is loaded and the lines of `GITHUB_PATH` are joined with colons
  // in front of `PATH`. The closing `:` keeps the status at zero when a file is empty; otherwise
  // the failed `[ -s ]` test would become the script's own result.
  EXPECT_THAT(out, ::testing::EndsWith("\n[ -s \"$GITHUB_ENV\" ] && halvorix_github_env; [ -s \"$GITHUB_PATH\" ] && "
                                       "PATH=\"$(paste -sd: \"$GITHUB_PATH\"):$PATH\"; :\n"));
}

TEST(ImportSteps, TheSimpleTestKeepsTheScriptsOwnShellForPlainCommands) {
  // `-x=1 y` is plain because `-x` cannot be a variable name, so the equals sign makes no
  // assignment.
  for (std::string_view s : {"make test", "./configure --prefix=/usr", "npm ci", "-x=1 y"}) EXPECT_TRUE(simple_script(s)) << s;
  // Some of these would change the shell for later steps, such as `cd x`, `export A=1` or `.
  // env.sh`; others use syntax beyond one command with its arguments, such as lists, expansions,
  // comments and several lines.
  for (std::string_view s : {"A=1 make", "export A=1", "cd x", ". env.sh", "a && b", "a; b", "echo ${X}", "echo # x",
                             "echo $'x'", "[[ -f x ]]", "a\nb", "echo $GITHUB_SHA", "diff <(a) b"})
    EXPECT_FALSE(simple_script(s)) << s;
}

TEST(ImportReport, LinesAreFoundForwardFromTheCursor) {
  // The first line ends in a carriage return and a newline, and `trimmed(1)` below must show
  // neither. The third line contains `run:` only inside a comment.
  SourceReport r("w.yml", "a:\r\n  - run: make\n  # run: no\nb: x\n");
  EXPECT_EQ(r.count(), 4u);
  EXPECT_EQ(r.trimmed(1), "a:");
  note_probe(r, "run:", LineHow::mapped, "found");
  EXPECT_EQ(r.cursor, 2u);
  note_probe(r, "run:", LineHow::mapped, "missing");  // not the commented line
  EXPECT_EQ(r.cursor, 2u);
  // An entry with the same line and note is not added again, whereas the "missing" note on that
  // same line counts as a separate entry.
  note_line(r, 2, LineHow::mapped, "found");  // the same line again: kept once
  // A line number beyond the text is kept with empty source text, which is why two spaces follow
  // `w.yml:9:` in the expected report.
  note_line(r, 9, LineHow::dropped, "past the end");
  std::vector<std::string> shown;
  for (const ImportLine& l : r.report) shown.push_back(import_line_text(l));
  EXPECT_THAT(shown, ElementsAre("w.yml:2: - run: make | mapped: found", "w.yml:2: - run: make | mapped: missing",
                                 "w.yml:9:  | dropped: past the end"));
  EXPECT_EQ(find_key_line(r, "b", 7, 4, true), 7u);
  EXPECT_EQ(find_key_line(r, "b", 7, 5, true), 4u);
  EXPECT_EQ(top_level_line(r, "b"), 4u);
  SourceReport fresh("w.yml", "x\n");
  note_probe(fresh, "nothing", LineHow::mapped, "at line one");
  EXPECT_EQ(fresh.report.at(0).line, 1u);
}

TEST(ImportNames, ChecksAreNamedByJobRowAndEvent) {
  // Shared by the calls below, so that a later workflow sees the names an earlier one has taken.
  std::set<std::string> used;
  EXPECT_EQ(base_check_names({"build", "test"}, "ci", used).at("build"), "build");
  auto second = base_check_names({"build"}, "--my--flow", used);
  // `build` is already taken, so the workflow's name goes in front, with its leading dashes
  // removed and the double one collapsed.
  EXPECT_EQ(second.at("build"), "my-flow-build");
  EXPECT_EQ(collapse_dashes("--a---b-"), "a-b");
  // The space, the ampersand and the next space together become a single dash.
  EXPECT_EQ(import_name("Build & Test"), "Build-Test");
  EXPECT_EQ(import_name("--a--b--"), "a-b");
  EXPECT_EQ(base_check_names({"build"}, "my flow", used).at("build"), "my-flow-build");
  // A row's values with spaces or slashes name the check with dashes.
  MatrixRow row;
  row["os"] = halvorix::base::YamlValue::string("ubuntu latest");
  row["py"] = halvorix::base::YamlValue::string("py/3.11");
  // The dot in `3.11` is kept, while the space and the slash turn into dashes. Values follow the
  // order of the keys passed in.
  EXPECT_EQ(row_names("test", {"os", "py"}, {row}), std::vector<std::string>{"test-ubuntu-latest-py-3.11"});
  EXPECT_TRUE(halvorix::config::wildcard_match("release/*", "release/1.2"));
  // `?` takes the `1` and `*` takes `2/x`, so a star also matches across a slash.
  EXPECT_TRUE(halvorix::config::wildcard_match("v?.*", "v1.2/x"));
  EXPECT_FALSE(halvorix::config::wildcard_match("main", "dev"));
  // The whole text must match: the star can take `ab`, but then nothing is left for the final `x`.
  EXPECT_FALSE(halvorix::config::wildcard_match("r*x", "rab"));
}

}  // namespace import_parts_test

namespace import_parts_test {

// A script run by bash in a temporary directory: what it printed and its exit.
std::pair<int, std::string> run_script(const std::string& script) {
  halvorix::bound::Command c("bash", {"-c", script});
  // The scripts derive `GITHUB_SHA` from `HALVORIX_COMMIT`, so `abc123` is what a step sees as the
  // commit.
  c.env = {{"HALVORIX_COMMIT", "abc123"}, {"HALVORIX_REPO", "o/app"}};
  // The time limit keeps a script that hangs from blocking the test run.
  auto done = halvorix::bound::run_bounded_no_input(c, std::chrono::seconds(60));
  EXPECT_TRUE(done) << (done ? "" : done.error().to_string());
  // The code -1 stands for a script that could not be run or did not exit by itself, and matches
  // none of the exit codes expected below.
  return done ? std::pair{done->exited() ? done->code() : -1, done->out} : std::pair{-1, std::string()};
}

TEST(ImportSteps, TheScriptRunsAsTheWorkflowWould) {
  // A value written to GITHUB_ENV reaches the later steps; a failing step
  // that may fail does not fail the check; the step after a red runs only
  // when its condition says so; the check's result is the steps'.
  const std::string steps =
      "- run: |\n    echo \"GREETING=hi\" >> \"$GITHUB_ENV\"\n    printf 'NOTE<<END\\nline one\\nline two\\nEND\\n' >> "
      "\"$GITHUB_ENV\"\n"
      "- run: echo \"$GREETING / $NOTE / $GITHUB_SHA\"\n"
      "- run: exit 3\n  continue-on-error: true\n"
      "- run: echo still green\n"
      "- run: exit 4\n"
      "- run: echo skipped after a red\n"
      "- run: echo cleanup\n  if: always()\n"
      "- run: echo told of the red\n  if: failure()\n";
  const auto [code, out] = run_script(script_of(steps));
  // The code is 1 and not the 4 of the failing step, because a script with the `fail` flag ends
  // with `exit "$fail"`.
  EXPECT_EQ(code, 1);
  // `NOTE` keeps its line break, having been written in the `NOTE<<END` form. `exit 3` is
  // forgiven, so "still green" appears; after `exit 4` only the `always()` and `failure()` steps
  // print.
  EXPECT_EQ(out, "hi / line one\nline two / abc123\nstill green\ncleanup\ntold of the red\n");
  // Without steps that may fail, the first red ends the script with its exit.
  const auto [plain_code, plain_out] = run_script(script_of("- run: echo one\n- run: exit 5\n- run: echo never\n"));
  // Under `set -e` the step's own code 5 comes through unchanged, and the third step never prints.
  EXPECT_EQ(plain_code, 5);
  EXPECT_EQ(plain_out, "one\n");
}

}  // namespace import_parts_test

namespace import_parts_test {

TEST(ImportValueRules, PairsFirstKeysSchedulesAndConditionTerms) {
  // Two keys of one text: a number and a string.
  const YamlValue env = yaml("A: 1\nB: ${{ secrets.X }}\nC: [x]\nD: true\n1: one\n'1': two\n? [k]\n: v\n");
  using Pair = std::pair<std::string, std::string>;
  // The secret expression, the list value and the entry whose key is a list are left out. `true`
  // becomes text, and both keys that read `1` are kept, in the order written.
  EXPECT_THAT(import_text_pairs(&env), ElementsAre(Pair{"A", "1"}, Pair{"D", "true"}, Pair{"1", "one"}, Pair{"1", "two"}));
  const auto first = import_first_keys(&env);
  // Here the values are not filtered, so `B` and `C` count. The second key that reads `1` and the
  // list key do not, which leaves A, B, C, D and 1.
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[1].first, "B");
  EXPECT_EQ(first[4].first, "1");
  EXPECT_EQ(yaml_scalar_text(*first[4].second), "one");  // the first entry of the text wins

  const halvorix::config::Hooks entries = schedule_entries({{"0 3 * * *", {"nightly", "fuzz"}}, {"5 4 * * 1", {"weekly"}}});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].cron, "0 3 * * *");
  EXPECT_EQ(entries[0].checks, (std::vector<std::string>{"nightly", "fuzz"}));
  // A schedule entry carries only its cron expression and its checks; the assertions from here on
  // make sure that everything else stays unset.
  EXPECT_FALSE(entries[0].blocks);
  EXPECT_FALSE(entries[0].from || entries[0].step);
  EXPECT_TRUE(entries[0].tags.empty());

  // A term with empty text is a group of the terms inside it. Flattening goes depth first and
  // keeps the written order, so `c`, two groups deep, still lands between `b` and `d`.
  const std::vector<ConditionTerm> terms{{"a", {}}, {"", {{"b", {}}, {"", {{"c", {}}}}, {"d", {}}}}, {"e", {}}};
  EXPECT_EQ(flatten_condition_terms(terms), (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  EXPECT_EQ(tool_requirement("node", "v18.x"), "node18");
  EXPECT_EQ(tool_requirement("node", "latest"), "node");
  // Only the major number counts, so a pinned 3.11 asks for no more than `python3`.
  EXPECT_EQ(tool_requirement("python", "3.11"), "python3");
  EXPECT_EQ(import_name("--a--b--"), "a-b");
  EXPECT_EQ(import_name("Build & Test"), "Build-Test");
}

}  // namespace import_parts_test

