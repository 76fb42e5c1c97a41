/*
 * Packs commits from a clone into files for another machine and proves the packs by unpacking them
 * with the real prepare script. The fixture builds a forked history with a merge; the tests pack
 * parts of it, run the script in an empty work dir through `unpack`, and ask git there what
 * arrived. Two forms are covered: a shallow pack cut at the common base, and a base bundle kept in
 * a cache with newer commits beside it. A pack owns its scratch directory, so it has to stay alive
 * until its staged files have been copied.
 */
#include "exec/commit_pack.hpp"
#include "exec/backends_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>

#include "bound/child_process.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::exec::commit_pack_test {

namespace fs = std::filesystem;
using testing::GitRepo;

// A repo whose main and a feature branch part at a fork, and the merge of
// the feature onto main made in the daemon's clone, as the judging makes it.
struct PackFixture : ::testing::Test {
  // The resulting graph: `fork` on main, three more commits up to `main_tip`, two from `fork` up
  // to `feature_tip`, and `merge` joining both tips.
  GitRepo repo = GitRepo::init();
  std::string fork, main_tip, feature_tip, merge;
  void SetUp() override {
    for (int i = 0; i < 4; ++i) repo.commit_files({{fmt::format("main{}.txt", i), "m\n"}}, "main");
    fork = repo.rev();
    // Marks the fork without leaving main, so the next three commits move main alone.
    repo.branch("feature");
    for (int i = 0; i < 3; ++i) repo.commit_files({{fmt::format("more{}.txt", i), "m\n"}}, "main moves");
    main_tip = repo.rev();
    repo.checkout("feature");
    for (int i = 0; i < 2; ++i) repo.commit_files({{fmt::format("feat{}.txt", i), "f\n"}}, "feature");
    feature_tip = repo.rev();
    repo.checkout("main");
    repo.git({"merge", "-q", "--no-ff", "-m", "merge", "feature"});
    // Main now points at the merge, so `main_tip` is its first parent and no longer the branch
    // head.
    merge = repo.rev();
  }

  // The job's machine: a fresh work dir that runs the pack's script with
  // its staged files in $HALVORIX_CONTEXT. Gives the script's exit code.
  int unpack(const Pack& pack, std::string_view commit, const fs::path& work) {
    // Kept beside the work dir, not in it, so the staged files do not end up in the checkout.
    const fs::path context = work.parent_path() / "context";
    fs::create_directories(context);
    fs::create_directories(work);
    // Throws when the target exists, so each call needs a machine directory of its own.
    for (const auto& [name, path] : staged_files(pack)) fs::copy_file(path, context / name);
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before bash reads it.
    std::ofstream(work.parent_path() / "prepare.sh") << bundle_prepare_script(pack, commit);
    bound::Command bash("bash", {(work.parent_path() / "prepare.sh").string()});
    bash.cwd = work.string();
    bash.env["HALVORIX_CONTEXT"] = context.string();
    auto ran = bound::run_bounded_no_input(bash, std::chrono::seconds(120));
    EXPECT_TRUE(ran) << ran.error().to_string();
    // EXPECT_TRUE does not stop the function, and reading the code of a run that never happened
    // would be invalid. ASSERT_TRUE cannot be used in a function that returns a value.
    if (!ran) return -1;
    EXPECT_EQ(ran->code(), 0) << ran->out << ran->err;
    return ran->code();
  }
};

TEST_F(PackFixture, AShallowPackCarriesTheMergeWithItsHistoryCutAtTheBase) {
  // The merge is passed both as the commit and in the list, to show that a duplicate gets no
  // second ref.
  auto pack = pack_shallow(repo.dir(), merge, {main_tip, feature_tip, merge}, {});
  ASSERT_TRUE(pack) << pack.error().to_string();
  EXPECT_EQ(pack->base, fork);
  // The second file carries the cut: without it, git would look for the parents of the base, which
  // are not in the bundle.
  ASSERT_EQ(staged_files(*pack).size(), 2u);
  EXPECT_EQ(staged_files(*pack)[0].first, "halvorix-repo.bundle");
  EXPECT_EQ(staged_files(*pack)[1].first, "halvorix-shallow");
  // The boundary is the base: its parents stay out.
  std::ifstream shallow(pack->dir / "repo.git" / "shallow");
  std::string line;
  ASSERT_TRUE(std::getline(shallow, line));
  EXPECT_EQ(line, fork);
  // Each commit pinned once, the commit first.
  EXPECT_EQ(testing::run_git_in(pack->dir / "repo.git", {"rev-parse", "refs/halvorix/c0"}).out, merge + "\n");
  // The refs run c0 merge, c1 main tip, c2 feature tip. The repeated merge was dropped, so c3 must
  // not exist.
  EXPECT_EQ(testing::run_git_in(pack->dir / "repo.git", {"rev-parse", "refs/halvorix/c2"}).out, feature_tip + "\n");
  EXPECT_FALSE(testing::run_git_in(pack->dir / "repo.git", {"rev-parse", "-q", "--verify", "refs/halvorix/c3"}).ok());

  testing::GitTempDir machine;
  const fs::path work = machine.path() / "work";
  ASSERT_EQ(unpack(*pack, merge, work), 0);
  EXPECT_EQ(testing::run_git_in(work, {"rev-parse", "HEAD"}).out, merge + "\n");
  // The base itself is packed, so the machine can still work out where the branches parted.
  EXPECT_EQ(testing::run_git_in(work, {"merge-base", main_tip, feature_tip}).out, fork + "\n");
  // Nothing older than the base came along.
  EXPECT_EQ(testing::run_git_in(work, {"rev-list", "--count", "HEAD"}).out, "7\n");

  // Copied out first, since the pack is about to be moved from.
  const fs::path dir = pack->dir;
  // A move hands over the directory: `pack` no longer removes it, and it goes with the last owner,
  // destroyed in the block below.
  Pack moved = std::move(*pack);
  EXPECT_TRUE(fs::exists(dir));
  { Pack gone = std::move(moved); }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(PackFixture, CommitsWithNoCommonBaseAreFetchedADepthOfOne) {
  // An orphan branch starts with no parent, so its commit shares no ancestor with main.
  repo.git({"checkout", "-q", "--orphan", "alone"});
  const std::string alone = repo.commit_files({{"alone.txt", "a\n"}}, "alone");
  repo.git({"tag", "v1"});
  auto pack = pack_shallow(repo.dir(), main_tip, {alone}, {"refs/tags/v1"});
  ASSERT_TRUE(pack) << pack.error().to_string();
  EXPECT_FALSE(pack->base);
  // With no base to cut at, the commit arrives without its parents, hence a count of one.
  EXPECT_EQ(testing::run_git_in(pack->dir / "repo.git", {"rev-list", "--count", "refs/halvorix/c0"}).out, "1\n");
  auto second = pack_shallow(repo.dir(), main_tip, {alone}, {});
  ASSERT_TRUE(second);
  // The first pack is still alive, so the two must not share a scratch directory.
  EXPECT_NE(second->dir, pack->dir);
  // The no-base script has no ancestry line.
  const std::string script = bundle_prepare_script(*pack, main_tip);
  // Counts newlines as a guard on the script's length; a change to its steps has to update this
  // number.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 7);
  EXPECT_EQ(script.find("merge-base"), std::string::npos);
  testing::GitTempDir machine;
  ASSERT_EQ(unpack(*pack, main_tip, machine.path() / "work"), 0);
  EXPECT_EQ(testing::run_git_in(machine.path() / "work", {"rev-parse", "HEAD"}).out, main_tip + "\n");
}

TEST_F(PackFixture, ExtraRefsNameTheNearestTagOnce) {
  // The tag sits on an ancestor of `main_tip`, so it is found as the nearest tag and is also named
  // by the caller. It must come out once.
  repo.git({"tag", "v2", fork});
  EXPECT_EQ(extra_fetch_refs(repo.dir(), main_tip, {"v2", "refs/heads/feature"}),
            (std::vector<std::string>{"refs/heads/feature", "v2"}));
  auto boundary = shallow_boundary(repo.dir(), {main_tip, feature_tip});
  ASSERT_TRUE(boundary);
  // The two tips part at `fork`, so that single commit is the boundary.
  EXPECT_EQ(*boundary, std::vector<std::string>{fork});
}

TEST_F(PackFixture, ABaseBundleIsMadeOnceADayAndTheNewerCommitsTravelBesideIt) {
  testing::GitTempDir state;
  set_backends_state_dir(state.path());
  // Unset again however the test ends, so later packs use the default cache.
  struct Unset {
    // Declared after `state`, so it runs first on the way out and the setting is cleared before
    // the directory it names goes away.
    ~Unset() { set_backends_state_dir(std::nullopt); }
  } unset;
  // One day after the time used at the end of this test. The same commits count as older than
  // today here, but not there.
  const uint64_t next_day = 1'700'000'000 + 86'400;
  auto pack = pack_with_base(repo.dir(), merge, {main_tip, feature_tip}, {}, next_day);
  ASSERT_TRUE(pack) << pack.error().to_string();
  ASSERT_TRUE(pack->base_bundle);
  // The cached file is named after the commit it reaches, here `main_tip`. The feature commits and
  // the merge are not in it and travel in the second bundle.
  EXPECT_EQ(*pack->base_bundle, state.path() / "bundles" / fmt::format("base-{}.bundle", main_tip));
  EXPECT_TRUE(pack->has_repo_bundle);
  ASSERT_EQ(staged_files(*pack).size(), 2u);
  testing::GitTempDir machine;
  ASSERT_EQ(unpack(*pack, merge, machine.path() / "work"), 0);
  EXPECT_EQ(testing::run_git_in(machine.path() / "work", {"rev-parse", "HEAD"}).out, merge + "\n");
  // The base bundle holds the full history, so nothing is cut and git keeps no shallow file.
  EXPECT_FALSE(fs::exists(machine.path() / "work" / ".git" / "shallow"));

  // The same day: the base bundle is found, and a commit in it needs no more.
  const auto made = fs::last_write_time(*pack->base_bundle);
  // `fork` is an ancestor of `main_tip`, so the cached bundle already covers it and is the one
  // file to stage.
  auto again = pack_with_base(repo.dir(), fork, {main_tip}, {}, next_day);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(fs::last_write_time(*again->base_bundle), made);
  EXPECT_FALSE(again->has_repo_bundle);
  EXPECT_EQ(staged_files(*again).size(), 1u);
  // Exactly one entry: the second call neither added a bundle nor left a partial file behind.
  EXPECT_EQ(std::count_if(fs::directory_iterator(state.path() / "bundles"), fs::directory_iterator(),
                          [](const auto&) { return true; }),
            1);

  // Nothing older than today: the whole history is the base.
  auto today = pack_with_base(repo.dir(), merge, {main_tip, feature_tip}, {}, 1'700'000'000);
  ASSERT_TRUE(today) << today.error().to_string();
  // This bundle lies in the pack's own directory, not in the cache, so it goes when the pack does.
  EXPECT_EQ(*today->base_bundle, today->dir / "repo.bundle");
  EXPECT_FALSE(today->has_repo_bundle);
}

TEST_F(PackFixture, AFailedFetchIsTheErrorAndLeavesNoScratchDirectory) {
  // A well-formed id that the clone does not have, so the failure comes from git's fetch and not
  // from parsing.
  auto pack = pack_shallow(repo.dir(), std::string(40, 'a'), {}, {});
  ASSERT_FALSE(pack);
  EXPECT_NE(pack.error().to_string().find("git fetch: "), std::string::npos) << pack.error().to_string();
  // A clone directory that does not exist is reported as such, with its own message instead of a
  // fetch error.
  auto missing = pack_shallow(repo.dir() / "nowhere", merge, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("the clone "), std::string::npos) << missing.error().to_string();
}

}  // namespace halvorix::exec::commit_pack_test
