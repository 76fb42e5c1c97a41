/*
 * Pins how a changed branch file is gated against the target's. gate_ci_change sorts the
 * differences into added, removed and changed checks plus setup changes, and builds the effective
 * file from them. Without approval, the last argument, added or altered checks get a note that
 * withholds their secrets, and a setup change puts it on every check. The tests read that note
 * back through withheld and the lists through the description text.
 */
#include "config/ci_gate.hpp"

#include <gtest/gtest.h>

#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"

namespace ci_gate_test {

using namespace halvorix::config;
using Names = std::vector<std::string>;

// A text that does not parse marks the test failed but still returns an empty file, so the caller
// carries on and its later checks may fail too.
BranchFile read(std::string_view text) {
  auto f = parse_branch_file(text);
  EXPECT_TRUE(f) << text << " => " << f.error().to_string();
  return f ? *f : BranchFile{};
}

Names withheld(const GatedBranchFile& g) {
  Names out;
  for (const auto& [name, check] : g.effective.checks)
    if (summary_withholds_secrets(check)) out.push_back(name);
  return out;
}

Names names_of(const BranchFile& f) {
  Names out;
  for (const auto& [n, c] : f.checks) out.push_back(n);
  return out;
}

const char* kTarget = "to: main\nchecks: {a: {run: x}, t: {run: test}}\n";

TEST(CiGate, EqualFilesChangeNothing) {
  const BranchFile f = read(kTarget);
  const GatedBranchFile g = gate_ci_change(f, f, f, ".ci/main.yaml", {}, false);
  EXPECT_EQ(g.effective, f);
  EXPECT_FALSE(gate_lists_anything(g));
  EXPECT_TRUE(withheld(g).empty());
  EXPECT_EQ(describe_branch_file_change(g), "changes checks: ");
}

TEST(CiGate, ChecksAddedRemovedAndAltered) {
  const BranchFile f = read(kTarget);
  // A check renamed from a to b.
  GatedBranchFile g = gate_ci_change(f, f, read("to: main\nchecks: {b: {run: x}, t: {run: test}}\n"), ".ci/main.yaml",
                                     {{".ci/main.yaml", PathChange::modified}}, false);
  // A rename is not recognised as such: though `b` runs the same command as `a`, it counts as one
  // removal and one addition, and so loses its secrets.
  EXPECT_EQ(g.removes, (Names{"a"}));
  EXPECT_EQ(g.adds, (Names{"b"}));
  EXPECT_EQ(names_of(g.effective), (Names{"b", "t"}));
  EXPECT_EQ(withheld(g), (Names{"b"}));
  EXPECT_EQ(describe_branch_file_change(g), "changes checks: adds b / removes a");

  // An altered definition: only it loses the secrets; a second gate adds no second note.
  g = gate_ci_change(f, f, read("to: main\nchecks: {a: {run: x}, t: {run: 'test; env'}}\n"), ".ci/main.yaml", {},
                     false);
  EXPECT_EQ(g.changes, (Names{"t"}));
  EXPECT_EQ(g.effective.checks.at("t").run, "test; env");
  EXPECT_EQ(withheld(g), (Names{"t"}));
  const GatedBranchFile again = gate_ci_change(f, f, g.effective, ".ci/main.yaml", {}, false);
  // The note is an entry in the check's inputs. The file gated here already carries it from the
  // first pass, so a count of 1 shows it was not appended again.
  EXPECT_EQ(std::count(again.effective.checks.at("t").inputs.begin(), again.effective.checks.at("t").inputs.end(),
                       std::string(kWithheldSecretsNote)),
            1);

  // Approved: the same lists and file, no note.
  const GatedBranchFile approved = gate_ci_change(
      f, f, read("to: main\nchecks: {a: {run: x}, t: {run: 'test; env'}}\n"), ".ci/main.yaml", {}, true);
  EXPECT_EQ(approved.changes, g.changes);
  EXPECT_TRUE(withheld(approved).empty());
}

TEST(CiGate, SettingsOfTheQueueStayTheTargets) {
  const BranchFile f = read(kTarget);
  GatedBranchFile g = gate_ci_change(
      f, f, read("to: other\non_green: none\ndebounce: 30\nenv: {K: v}\nchecks: {a: {run: x}, t: {run: test}}\n"), "",
      {}, false);
  // Four settings differ but only `env` is listed and taken over. `to`, `on_green` and `debounce`
  // go back to the target's values without being reported.
  EXPECT_EQ(g.setup_changes, (Names{"env"}));
  EXPECT_EQ(g.effective.to, "main");
  EXPECT_EQ(g.effective.on_green, OnGreen::merge);
  EXPECT_FALSE(g.effective.debounce);
  EXPECT_EQ(g.effective.env.at("K"), "v");
  EXPECT_EQ(withheld(g), (Names{"a", "t"}));  // the setup changed: every check
  EXPECT_EQ(describe_branch_file_change(g), "changes checks: changes setup (env)");
  // Neither definition changed, yet both checks count as touched because the setup they share did.
  EXPECT_EQ(checks_touched_by_change(g, g.effective), (Names{"a", "t"}));

  g = gate_ci_change(f, f, read("to: main\nscreen: true\nchecks: {a: {run: x}, t: {run: test}}\n"), "", {}, true);
  // `screen` is listed as a change but keeps the target's value even though this call is approved.
  EXPECT_EQ(g.setup_changes, (Names{"screen"}));
  EXPECT_FALSE(g.effective.screen);
}

TEST(CiGate, OtherCiFilesCountByKindAndStatus) {
  const BranchFile f = read(kTarget);
  const std::vector<ChangedPath> changed{
      {".ci/main.yaml", PathChange::modified}, {".ci/other.yaml", PathChange::added},
      {".ci/lib/x.yaml", PathChange::added},   {".ci/run.sh", PathChange::added},
      {".ci/old.sh", PathChange::deleted},     {".ci/b.yml", PathChange::added},
      {".ci/tool.sh", PathChange::modified},
  };
  const GatedBranchFile g =
      gate_ci_change(f, f, read("to: main\ndeadline: 5m\nchecks: {a: {run: x}, t: {run: test}}\n"), ".ci/main.yaml",
                     changed, false);
  // The file being gated is not listed as a path. Of the others, `.ci/other.yaml` counts although
  // it is new, while the added `.ci/b.yml`, `.ci/lib/x.yaml` and `.ci/run.sh` do not; a script
  // counts once it is modified or deleted. Settings come first, then paths in the order given.
  EXPECT_EQ(g.setup_changes, (Names{"deadline", ".ci/other.yaml", ".ci/old.sh", ".ci/tool.sh"}));
  EXPECT_EQ(g.effective.deadline, "5m");
}

TEST(CiGate, DescriptionJoinsItsParts) {
  GatedBranchFile g;
  g.removes = {"x"};
  EXPECT_EQ(describe_branch_file_change(g), "changes checks: removes x");
  EXPECT_TRUE(checks_touched_by_change(g, BranchFile{}).empty());
  g.adds = {"lint", "test", "doc"};
  g.setup_changes = {"env"};
  // Parts come in a fixed order, adds, removes, setup, although `removes` was filled first; an
  // empty part leaves no separator behind.
  EXPECT_EQ(describe_branch_file_change(g), "changes checks: adds lint, test, doc / removes x / changes setup (env)");
}

}  // namespace ci_gate_test
