// What every check of a judged move shares: its environment, the judged
// tree's manifests and the scope remark.

#include "daemon/service/judging/check_environment.hpp"

#include <gtest/gtest.h>

#include "testing/git_repo.hpp"

namespace halvorix::daemon {
namespace {

// Exercises what is worked out for a judged move before its checks run: the variables they see,
// the manifests at the root of the tree, and whether the change narrows scoped checks. The
// environment and remark tests work on plain values, while the manifest test commits a small
// repository and reads it back by commit id. The last test joins the scope step to the cargo
// adapter, which also hands back the scope that rewrites a command.
CheckEnvInputs inputs(std::string event, std::optional<std::string> tag = std::nullopt) {
  return CheckEnvInputs{"o/r", "feature", "main", "h1", "t1", "c1", std::move(event), std::move(tag)};
}

TEST(CheckEnvironment, TheSystemsVariablesOverTheBranchFiles) {
  // The file tries to set two of the system's own names. HALVORIX_COMMIT must be overwritten with
  // c1, and HALVORIX_TAG must vanish on a push, which has no tag to overwrite it with; RUST_LOG
  // passes through.
  const std::map<std::string, std::string> file_env{
      {"RUST_LOG", "debug"}, {"HALVORIX_COMMIT", "forged"}, {"HALVORIX_TAG", "forged"}};
  auto push = check_environment(file_env, inputs("push"));
  EXPECT_EQ(push.at("HALVORIX_EVENT"), "push");
  EXPECT_EQ(push.at("HALVORIX_COMMIT"), "c1");
  EXPECT_EQ(push.at("RUST_LOG"), "debug");
  EXPECT_EQ(push.at("HALVORIX"), "true");
  EXPECT_FALSE(push.contains("HALVORIX_TAG"));
  const std::map<std::string, std::string> want{
      {"HALVORIX", "true"},        {"HALVORIX_COMMIT", "c1"}, {"HALVORIX_EVENT", "tag"}, {"HALVORIX_FROM", "feature"},
      {"HALVORIX_HEAD", "h1"},     {"HALVORIX_REPO", "o/r"},  {"HALVORIX_TAG", "v1.2"}, {"HALVORIX_TO", "main"},
      {"HALVORIX_TO_SHA", "t1"}};
  // Comparing the whole map also catches a variable that shouldn't be there, which lookups by name
  // would miss.
  EXPECT_EQ(check_environment({}, inputs("tag", "v1.2")), want);
}

TEST(CheckEnvironment, ManifestsOfTheJudgedTree) {
  testing::GitRepo repo = testing::GitRepo::init();
  // The sizes expected below are byte counts: 10 for "[package]" with its newline, 2 for "{}".
  // go.mod lies under src, so it isn't a manifest of the root.
  const std::string c = repo.commit_files({{"package.json", "{}"}, {"Cargo.toml", "[package]\n"}, {"src/go.mod", "x"}});
  auto m = dependency_manifests(repo.dir(), c);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<Manifest>{{"Cargo.toml", 10}, {"package.json", 2}}));
  EXPECT_EQ(dependency_manifests(repo.dir(), "0000000000000000000000000000000000000000"), std::nullopt);
  auto root = root_entries(repo.dir(), c);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->size(), 3u);
  EXPECT_EQ(root->at("src").type, "tree");
  EXPECT_EQ(root->at("Cargo.toml").type, "blob");
  // Working from root entries already read must give the same list as reading by commit.
  EXPECT_EQ(dependency_manifests_of(*root), *m);
}

// What the judged tree's listing says of its root, before any git is asked.
TEST(CheckEnvironment, TheTreeListingTellsWhatTheRootCanHold) {
  // A name matches a whole path or its first component, not a mere prefix: "Car" fails, and go.mod
  // exists only below src. Makefile passes although it is a directory here, since a listing of
  // paths only tells what the root may hold.
  const std::vector<std::string> files{"Cargo.toml", "Cargo.toml.orig", "src/go.mod", "web/package.json", "Makefile/x"};
  struct Case {
    std::string name;
    bool may;
  };
  for (const Case& k : {Case{"Cargo.toml", true}, Case{"Cargo.lock", false}, Case{"go.mod", false},
                        Case{"src", true}, Case{"package.json", false}, Case{"Makefile", true}, Case{"Car", false}})
    EXPECT_EQ(root_may_hold(files, k.name), k.may) << k.name;
  EXPECT_FALSE(root_may_hold({}, "Cargo.toml"));
}

TEST(CheckEnvironment, ScopeRemarks) {
  // Counts the calls, so the test can show that the first three cases settle their answer without
  // computing a scope.
  int computed = 0;
  const ScopeOfChange compute = [&]() -> Result<std::string> {
    ++computed;
    return std::string("crates a, b");
  };
  auto none = scope_step({true, true, true}, compute);  // the target itself
  ASSERT_TRUE(none);
  EXPECT_EQ(none->remark, std::nullopt);
  none = scope_step({false, false, true}, compute);  // nothing scoped
  EXPECT_EQ(none->remark, std::nullopt);
  auto plain = scope_step({false, true, false}, compute);
  EXPECT_EQ(plain->remark, "scope: nothing here narrows this tree; scoped checks run as written");
  EXPECT_EQ(computed, 0);
  auto cargo = scope_step({false, true, true}, compute);
  EXPECT_EQ(cargo->remark, "scope: crates a, b");
  EXPECT_TRUE(cargo->computed);
  // A failed computation makes the whole step fail rather than leaving it without a remark.
  const ScopeOfChange broken = []() -> Result<std::string> { return fail("no metadata"); };
  EXPECT_FALSE(scope_step({false, true, true}, broken));
}

// The remark is the cargo scope's debug text, and the scope is kept to
// narrow each scoped check.
TEST(CheckEnvironment, TheScopeOfACargoWorkspace) {
  // Package b depends on a, so a change in a/src/lib.rs reaches both crates, and the scope is {a,
  // b}.
  const std::string meta =
      R"({"workspace_root":"/w","packages":[{"name":"a","manifest_path":"/w/a/Cargo.toml"},)"
      R"({"name":"b","manifest_path":"/w/b/Cargo.toml","dependencies":[{"name":"a"}]}]})";
  const zazo::TreeFileReader tree = [](std::string_view path) -> std::optional<std::string> {
    if (path == "Cargo.toml") return std::string("[workspace]\n");
    return std::nullopt;
  };
  const zazo::ScopeAdapter& cargo = zazo::cargo_scope_adapter();
  // Passed to the adapter's function, which fills it when the step runs it; it is read only after
  // the step succeeded.
  std::optional<zazo::TestScope> scope;
  auto step = scope_step({false, true, cargo.detects(tree)},
                         adapter_scope_of_change(cargo, meta, {"a/src/lib.rs"}, tree, scope));
  ASSERT_TRUE(step) << step.error().to_string();
  EXPECT_EQ(step->remark, R"(scope: Crates({"a", "b"}))");
  ASSERT_TRUE(scope);
  // `--workspace` gives way to one `-p` for each crate in scope.
  EXPECT_EQ(scope->narrow("cargo test --workspace\n"), "cargo test -p a -p b\n");

  // Metadata without a workspace or packages is an error, not an empty scope.
  EXPECT_FALSE(scope_step({false, true, true}, adapter_scope_of_change(cargo, "{}", {}, tree, scope)));
}

}  // namespace
}  // namespace halvorix::daemon
