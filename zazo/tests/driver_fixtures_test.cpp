// Real merges with git: a target and a change that both touched files of
// every kind the drivers take; the trial merge settles each conflicted file
// with its driver and the settled files parse again.
#include <gtest/gtest.h>

#include "testing/git_repo.hpp"
#include "zazo/resolve/registry.hpp"
#include "zazo/resolve/rust_driver.hpp"
#include "zazo/resolve/sitter.hpp"
#include "zazo/settle_rules.hpp"
#include "zazo/trial_merge.hpp"

namespace halvorix::zazo_driver_fixtures_test {

using halvorix::testing::GitRepo;
using halvorix::testing::GitTempDir;
using namespace halvorix::zazo;
using Files = std::map<std::string, std::optional<std::string>>;

// Holds one repository, a separate root for the trial's scratch directory and the built-in
// drivers. The two commit ids are filled in by trial(), so they are empty until it has run.
struct FixtureMerge : ::testing::Test {
  GitRepo repo = GitRepo::init();
  GitTempDir scratch_root;
  MergeDrivers drivers = builtin_merge_drivers();
  std::string target, change;

  // Builds a real divergence and runs the trial merge on it. The feature branch has to be made
  // before the target commit, otherwise it would already contain "ours" and nothing could
  // conflict. "Ours" ends up on main as the target, "theirs" on feature as the change, and the
  // repository is left with feature checked out.
  Result<TrialOutcome> trial(const Files& base, const Files& ours, const Files& theirs) {
    repo.commit_files(base, "base");
    repo.branch("feature");
    target = repo.commit_files(ours, "target");
    repo.checkout("feature");
    change = repo.commit_files(theirs, "change");
    // Filled by position with neighbouring strings: the change's branch and commit come before the
    // target's in each pair. Swapping them would still compile and would turn the two sides
    // around.
    TrialInputs in{repo.dir(), scratch_root.path() / "trial", "feature", "main", change, target, own_git_identity()};
    return trial_merge_settle(in, drivers, rules_classifier(SettleRules{}, nullptr));
  }

  // repo.git gives the output without its final newline; it is put back so that the expected texts
  // can be written as whole files.
  std::string show(const std::string& commit, const std::string& path) {
    return repo.git({"show", commit + ":" + path}) + "\n";
  }
};

// The common ancestor. Both sides below add a use line, an enum variant and a function at the same
// three places, so one file holds three conflicts for the driver.
const std::string kRustBase =
    "use std::io;\n\nenum Kind {\n    A,\n}\n\nfn first() -> u32 {\n    1\n}\n";
const std::string kRustOurs =
    "use std::io;\nuse std::fs;\n\nenum Kind {\n    A,\n    B,\n}\n\nfn first() -> u32 {\n    1\n}\n\nfn ours() {}\n";
const std::string kRustTheirs =
    "use std::io;\nuse std::env;\n\nenum Kind {\n    A,\n    C,\n}\n\nfn first() -> u32 {\n    1\n}\n\nfn theirs() {}\n";

TEST_F(FixtureMerge, EveryKindOfFileIsSettledAndParsesAgain) {
  // Seven files for six drivers, since .ts and .tsx share one. Each has a line or two for both
  // sides to add next to.
  Files base{
      {"src/lib.rs", kRustBase},
      {"web/app.ts", "import {a} from \"./m\";\n\nexport function run() {}\n"},
      {"web/view.tsx", "export const A = () => <div />;\n"},
      {"tool.py", "import os\n\n\ndef main():\n    pass\n"},
      {"main.go", "package main\n\nimport (\n\t\"fmt\"\n)\n\nfunc main() {\n\tfmt.Println()\n}\n"},
      {"CHANGELOG.md", "# Changes\n\n- old entry\n"},
      {"docs/guide.md", "# Guide\n\nIntro.\n"},
  };
  // Each file gets its additions at the spot where "theirs" adds different text, so that a plain
  // line merge conflicts in all seven. In web/app.ts both sides also rewrite the same import line.
  Files ours{
      {"src/lib.rs", kRustOurs},
      {"web/app.ts", "import {a, b} from \"./m\";\n\nexport function run() {}\n\nexport function ours() {}\n"},
      {"web/view.tsx", "export const A = () => <div />;\nexport const B = () => <p>b</p>;\n"},
      {"tool.py", "import os\nimport re\n\n\ndef main():\n    pass\n\n\ndef ours():\n    pass\n"},
      {"main.go", "package main\n\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n\nfunc main() {\n\tfmt.Println()\n}\n\nfunc ours() { _ = os.Args }\n"},
      {"CHANGELOG.md", "# Changes\n\n- target entry\n- old entry\n"},
      {"docs/guide.md", "# Guide\n\nIntro.\n\nOurs.\n"},
  };
  Files theirs{
      {"src/lib.rs", kRustTheirs},
      {"web/app.ts", "import {a, c} from \"./m\";\n\nexport function run() {}\n\nexport function theirs() {}\n"},
      {"web/view.tsx", "export const A = () => <div />;\nexport const C = () => <b>c</b>;\n"},
      {"tool.py", "import os\nimport sys\n\n\ndef main():\n    pass\n\n\ndef theirs():\n    pass\n"},
      {"main.go", "package main\n\nimport (\n\t\"fmt\"\n\t\"io\"\n)\n\nfunc main() {\n\tfmt.Println()\n}\n\nfunc theirs() { _ = io.EOF }\n"},
      {"CHANGELOG.md", "# Changes\n\n- change entry\n- old entry\n"},
      {"docs/guide.md", "# Guide\n\nIntro.\n\nTheirs.\n"},
  };
  auto r = trial(base, ours, theirs);
  ASSERT_TRUE(r) << r.error().to_string();
  auto* resolved = std::get_if<TrialResolved>(&*r);
  // get_if gives null for the other outcomes; the variant's index is printed to tell which one
  // came instead.
  ASSERT_NE(resolved, nullptr) << "outcome " << r->index();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pairs of path and driver name, sorted by path in byte order, which puts the upper-case
  // CHANGELOG.md first. Both web files are credited to "ts".
  EXPECT_EQ(resolved->settled, (Pairs{{"CHANGELOG.md", "changelog"},
                                      {"docs/guide.md", "prose"},
                                      {"main.go", "go"},
                                      {"src/lib.rs", "rust"},
                                      {"tool.py", "python"},
                                      {"web/app.ts", "ts"},
                                      {"web/view.tsx", "ts"}}));
  const std::string& c = resolved->commit;
  // Use lines are sorted, so the change's env goes before the target's fs. Variants and functions
  // have no such order and keep the target's addition first: B before C, ours before theirs.
  EXPECT_EQ(show(c, "src/lib.rs"),
            "use std::io;\nuse std::env;\nuse std::fs;\n\nenum Kind {\n    A,\n    B,\n    C,\n}\n\n"
            "fn first() -> u32 {\n    1\n}\n\nfn ours() {}\n\nfn theirs() {}\n");
  // The two import lines become one with the names of both sides, not two imports of the same
  // module.
  EXPECT_EQ(show(c, "web/app.ts"),
            "import {a, b, c} from \"./m\";\n\nexport function run() {}\n\nexport function ours() {}\n\n"
            "export function theirs() {}\n");
  EXPECT_EQ(show(c, "web/view.tsx"),
            "export const A = () => <div />;\nexport const B = () => <p>b</p>;\nexport const C = () => <b>c</b>;\n");
  EXPECT_EQ(show(c, "tool.py"),
            "import os\nimport re\nimport sys\n\n\ndef main():\n    pass\n\n\ndef ours():\n    pass\n\n\n"
            "def theirs():\n    pass\n");
  // Imports are sorted inside the parentheses here too: the change's "io" lands before the
  // target's "os".
  EXPECT_EQ(show(c, "main.go"),
            "package main\n\nimport (\n\t\"fmt\"\n\t\"io\"\n\t\"os\"\n)\n\nfunc main() {\n\tfmt.Println()\n}\n\n"
            "func ours() { _ = os.Args }\n\nfunc theirs() { _ = io.EOF }\n");
  // Changelog entries are not sorted: the target's comes first although "change" sorts before
  // "target".
  EXPECT_EQ(show(c, "CHANGELOG.md"), "# Changes\n\n- target entry\n- change entry\n- old entry\n");
  // The two added paragraphs stay apart, with a blank line between them.
  EXPECT_EQ(show(c, "docs/guide.md"), "# Guide\n\nIntro.\n\nOurs.\n\nTheirs.\n");

  EXPECT_TRUE(verify_rust_text(show(c, "src/lib.rs")));
  EXPECT_TRUE(parse_strict(Grammar::typescript, show(c, "web/app.ts")));
  // The .tsx file needs its own grammar, because JSX is not part of plain TypeScript syntax.
  EXPECT_TRUE(parse_strict(Grammar::tsx, show(c, "web/view.tsx")));
  EXPECT_TRUE(parse_strict(Grammar::python, show(c, "tool.py")));
  EXPECT_TRUE(parse_strict(Grammar::go, show(c, "main.go")));
}

// The counterpart of the test above: the drivers take both paths, yet the default rules and
// drivers settle neither conflict, so the outcome is a report and not a commit.
TEST_F(FixtureMerge, AConflictNoRuleAllowsIsLeftAlone) {
  // In the Rust file the literal 1 becomes 2 on one side and 3 on the other, so no result could
  // keep both edits. In the Python file each side appends a different call after the same line.
  Files base{{"src/lib.rs", "fn a() -> u32 {\n    1\n}\n"}, {"calls.py", "x = 1\n"}};
  Files ours{{"src/lib.rs", "fn a() -> u32 {\n    2\n}\n"}, {"calls.py", "x = 1\nmain()\n"}};
  Files theirs{{"src/lib.rs", "fn a() -> u32 {\n    3\n}\n"}, {"calls.py", "x = 1\nrun()\n"}};
  auto r = trial(base, ours, theirs);
  ASSERT_TRUE(r) << r.error().to_string();
  auto* conflicted = std::get_if<TrialConflicted>(&*r);
  ASSERT_NE(conflicted, nullptr) << "outcome " << r->index();
  // The Rust file's one function changed on one line by both; the Python
  // file's two bare calls added at one place are order sensitive.
  EXPECT_EQ(conflicted->report.conflicted, (std::vector<std::string>{"calls.py", "src/lib.rs"}));
}

}  // namespace halvorix::zazo_driver_fixtures_test
