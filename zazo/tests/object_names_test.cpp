// Reading objects without a work tree, and replaying a change onto a target,
// against real repositories.

#include <gtest/gtest.h>

#include "testing/git_repo.hpp"
#include "zazo/hardened.hpp"
#include "zazo/object_names.hpp"
#include "zazo/rebase.hpp"
#include "zazo/ref_files.hpp"
#include "zazo/touched_files.hpp"

namespace halvorix::zazo_object_names_test {

using halvorix::testing::GitRepo;
using namespace halvorix::zazo;

// Each name gets its own slot in the order asked, and a name that fails leaves the others' answers
// in place.
TEST(ObjectNames, NamesResolveRemoteTrackingFirstAndFailAlone) {
  GitRepo repo = GitRepo::init();
  const std::string first = repo.commit_files({{"a", std::string("1\n")}}, "first");
  const std::string second = repo.commit_files({{"a", std::string("2\n")}}, "second");
  // The remote-tracking main is set to the first commit while the local main stands at the second,
  // so the answer shows which ref was read. "only-local" has no remote counterpart and must fall
  // back to the local branch.
  repo.git({"update-ref", "refs/remotes/origin/main", first});
  repo.branch("only-local", first);

  auto got = resolve_names(repo.dir(), {"main", "only-local", "nowhere", second, "bad\nname"});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(*got[0], first);  // refs/remotes/origin/main before refs/heads/main
  EXPECT_EQ(*got[1], first);
  ASSERT_FALSE(got[2].has_value());
  EXPECT_EQ(got[2].error().to_string(), "`nowhere` names no commit");
  EXPECT_EQ(*got[3], second);
  ASSERT_FALSE(got[4].has_value());
  EXPECT_EQ(got[4].error().to_string(), "`bad\nname` names no commit");

  // No names gives an empty list rather than an error, and the two single-name forms must agree
  // with the batch.
  EXPECT_TRUE(resolve_names(repo.dir(), {}).empty());
  EXPECT_EQ(*resolve_name(repo.dir(), "only-local"), first);
  EXPECT_EQ(*rev_parse_commit(repo.dir(), "only-local"), first);
}

TEST(ObjectNames, FilesAtARevision) {
  GitRepo repo = GitRepo::init();
  repo.write("run.sh", "echo hi\n");
  repo.make_executable("run.sh");
  repo.symlink("link", "run.sh");
  // Three newlines end this file, yet the reads below expect plain "notes": trailing newlines are
  // dropped, so the text returned cannot be used to rebuild the file byte for byte.
  repo.write("doc/notes.txt", "notes\n\n\n");
  repo.write("plain", "x\n");
  const std::string c = repo.commit("files");
  const std::string blob = repo.git({"rev-parse", c + ":plain"});

  EXPECT_EQ(git_show_file(repo.dir(), c, "doc/notes.txt"), std::optional<std::string>("notes"));
  EXPECT_EQ(git_show_file(repo.dir(), c, "missing"), std::nullopt);
  // Two layers answer two questions here: the outer one says git could be asked, the inner one
  // whether the file exists. `git_show_file` gives a missing file as a single empty optional.
  auto present = git_show_file_if_present(repo.dir(), c, "missing");
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, std::nullopt);

  // A missing path and a folder sit between two real files, so an entry without text must not
  // shift the answers that follow it.
  const std::vector<std::string> paths = {"plain", "missing", "doc", "doc/notes.txt"};
  auto batch = git_show_files(repo.dir(), c, paths);
  ASSERT_EQ(batch.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(batch[i], git_show_file(repo.dir(), c, paths[i])) << paths[i];
  EXPECT_EQ(batch[0], std::optional<std::string>("x"));
  // A carriage return in a path empties that path's slot only; "plain" beside it is still read.
  EXPECT_EQ(git_show_files(repo.dir(), c, {"plain", "odd\rname"}),
            (std::vector<std::optional<std::string>>{std::string("x"), std::nullopt}));

  auto entries = ls_tree_entries(repo.dir(), c);
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  std::map<std::string, std::string> keys;
  // A plain file's key is its bare blob id. Executables and symbolic links get their mode added
  // after a blank, so two entries with the same content but different modes have different keys.
  for (const TreeEntry& e : *entries) keys[e.path] = e.key;
  EXPECT_EQ(keys["plain"], blob);
  EXPECT_TRUE(keys["run.sh"].ends_with(" 100755")) << keys["run.sh"];
  EXPECT_TRUE(keys["link"].ends_with(" 120000")) << keys["link"];

  EXPECT_TRUE(diff_names(repo.dir(), c, c)->empty());
  const std::string d = repo.commit_files({{"plain", std::string("y\n")}, {"new file", std::string("n\n")}}, "more");
  // Names come back sorted and unquoted, so the blank in "new file" stays as it is.
  EXPECT_EQ(*diff_names(repo.dir(), c, d), (std::vector<std::string>{"new file", "plain"}));

  const std::string tree = repo.git({"rev-parse", c + "^{tree}"});
  // The tree and the blob are real objects in this repository but not commits, so they are dropped
  // just like the id that names nothing.
  EXPECT_EQ(existing_commits(repo.dir(), {c, d, tree, blob, std::string(40, '0')}), (std::set<std::string>{c, d}));
  EXPECT_TRUE(existing_commits(repo.dir(), {}).empty());
}

// The commits a branch has beyond a base: a full commit id stands as it
// is, any other base is a branch; a base git cannot read gives none, and a
// base written like an option is only ever a branch name.
TEST(ObjectNames, BranchCommitsSinceABase) {
  GitRepo repo = GitRepo::init();
  const std::string first = repo.commit_files({{"a", std::string("1\n")}}, "first");
  // "release" stays at the first commit while main moves on, so the branch name and the id `first`
  // stand for the same base below.
  repo.branch("release");
  const std::string second = repo.commit_files({{"a", std::string("2\n")}}, "second");
  const std::string third = repo.commit_files({{"a", std::string("3\n")}}, "third");
  repo.branch("work");
  using Set = std::set<std::string>;
  EXPECT_EQ(branch_commits_since(repo.dir(), first, "work"), (Set{second, third}));
  EXPECT_EQ(branch_commits_since(repo.dir(), "release", "work"), (Set{second, third}));
  // A base equal to the branch tip gives an empty set, which differs from the empty optional given
  // for a name that cannot be read.
  EXPECT_EQ(branch_commits_since(repo.dir(), third, "work"), Set{});
  EXPECT_EQ(branch_commits(repo.dir(), "release"), Set{first});
  EXPECT_FALSE(branch_commits_since(repo.dir(), "gone", "work"));
  // Git would take a bare `--all` as an option selecting every ref; here it has to fail as a
  // branch that does not exist.
  EXPECT_FALSE(branch_commits_since(repo.dir(), "--all", "work"));
  EXPECT_FALSE(branch_commits_since(repo.dir(), first, "gone"));
  EXPECT_FALSE(branch_commits(repo.dir(), "gone"));
}

// The batch read gives each name what `cat-file blob` gives it alone.
TEST(ObjectNames, BlobsInOneBatchReadAsEachAlone) {
  GitRepo repo = GitRepo::init();
  repo.write(".cargo/config.toml", "[alias]\nb = \"build\"  \n\n");
  repo.write("empty", "");
  repo.write("a b", "spaced\n");
  repo.write("doc/notes.txt", "notes\n");
  repo.symlink("link", "a b");
  const std::string c = repo.commit("files");
  // The names cover a nested file, a missing path that is a prefix of a real one, a folder, an
  // empty file, a blank in the path, a link, an unknown commit and a bare commit id. The last
  // repeats the first, and both share one entry in the map.
  const std::vector<std::string> names = {c + ":.cargo/config.toml", c + ":.cargo/config", c + ":doc",
                                          c + ":empty",              c + ":a b",           c + ":link",
                                          std::string(40, '0') + ":empty", c,           c + ":.cargo/config.toml"};
  auto got = blob_texts(repo.dir(), names);
  ASSERT_TRUE(got.has_value());
  for (const std::string& name : names) {
    auto alone = hardened_git_command(repo.dir(), {"cat-file", "blob", name});
    ASSERT_TRUE(alone.has_value());
    // Git refusing a name when asked alone becomes an empty optional, the same form the batch uses
    // for anything that is not a readable blob.
    const std::optional<std::string> want = alone->ok ? std::optional<std::string>(alone->text) : std::nullopt;
    ASSERT_TRUE(got->contains(name)) << name;
    EXPECT_EQ(got->at(name), want) << name;
  }
  // An empty file reads as an empty string, not as missing.
  EXPECT_EQ(got->at(c + ":empty"), std::optional<std::string>(""));
  EXPECT_EQ(got->at(c + ":a b"), std::optional<std::string>("spaced"));
  // A line break in one name gives up the whole batch, including the readable name beside it,
  // unlike `git_show_files`, which empties one slot.
  EXPECT_EQ(blob_texts(repo.dir(), {c + ":empty", c + ":odd\nname"}), std::nullopt);
}

// One listing for the status and counts reads as the two listings did.
TEST(ObjectNames, TouchedFilesReadAsTheSeparateListings) {
  GitRepo repo = GitRepo::init();
  const std::string base = repo.commit_files(
      {{"f", std::string("a\nb\n")}, {"sp ace", std::string("x\n")}, {"\xc3\xa9.txt", std::string("1\n")},
       {":colon", std::string("c\n")}},
      "base");
  // Six paths change, each awkward to parse in its own way: a modified text file, a deletion with
  // a blank in its name, binary content, a line break in a name, a non-ASCII name, and a name
  // starting with a colon, the character that also starts a raw diff record. A null text deletes
  // the path.
  const std::string head = repo.commit_files({{"f", std::string("a\nc\nd\n")},
                                              {"sp ace", std::nullopt},
                                              {"bin", std::string("\0\1\2", 3)},
                                              {"new\nline", std::string("n\n")},
                                              {"\xc3\xa9.txt", std::string("2\n")},
                                              {":colon", std::nullopt}},
                                             "head");
  // Three dots compare head with the merge base of the two commits; base is head's ancestor here,
  // so that is base itself.
  const std::string range = base + "..." + head;
  auto listing = [&](std::vector<std::string> formats) {
    // Quoting is turned off so that non-ASCII names arrive as their own bytes, and rename
    // detection so that a deletion and an addition are never folded into one entry. User settings
    // could otherwise change the listing.
    std::vector<std::string> args{"-c", "core.quotePath=false", "diff", "--no-renames", "--no-ext-diff"};
    args.insert(args.end(), formats.begin(), formats.end());
    args.push_back(range);
    auto text = hardened_git_text(repo.dir(), args);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  };
  const auto want = core::collect_touches(listing({"--name-status", "-z"}), listing({"--numstat", "-z"}),
                                          listing({"--no-color", "-U0"}));
  ASSERT_EQ(want.size(), 6u);
  EXPECT_EQ(touched_files(repo.dir(), base, head), std::optional(want));
  // Comparing a commit with itself gives an empty list; an empty optional is kept for a revision
  // git cannot read, as in the next check.
  EXPECT_EQ(touched_files(repo.dir(), head, head), std::optional(std::vector<core::FileTouch>{}));
  EXPECT_EQ(touched_files(repo.dir(), base, "nowhere"), std::nullopt);

  // One git call prints raw and numstat records together, and the split must rebuild both separate
  // listings byte for byte, since `collect_touches` takes them in that form.
  const auto split = detail_touched_files::split_raw_numstat(listing({"--raw", "--numstat", "-z"}));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, listing({"--name-status", "-z"}));
  EXPECT_EQ(split->second, listing({"--numstat", "-z"}));
  // A raw record that ends before its path is refused instead of being read as a partial answer.
  EXPECT_EQ(detail_touched_files::split_raw_numstat(":100644 100644 a b M"), std::nullopt);
}

// main gains t.txt after feature has parted from it, and feature is checked out at base for the
// test's own commits. `who` is the identity that should show up as committer on replayed commits.
struct RebaseFixture : ::testing::Test {
  GitRepo repo = GitRepo::init();
  std::string base, target;
  Identity who{"Replayer", "replay@example.test"};
  void SetUp() override {
    base = repo.commit_files({{"a.txt", std::string("a\n")}, {"b.txt", std::string("b\n")}}, "base");
    repo.branch("feature");
    target = repo.commit_files({{"t.txt", std::string("t\n")}}, "target");
    repo.checkout("feature");
  }
};

TEST_F(RebaseFixture, ReplaysEachCommitKeepingItsAuthorAndDates) {
  std::vector<std::string> own;
  for (int i = 0; i < 3; ++i)
    own.push_back(repo.commit_files({{"f" + std::to_string(i), std::to_string(i) + "\n"}}, "step " + std::to_string(i)));
  auto out = rebase_onto_target(repo.dir(), target, own.back(), who);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto* merged = std::get_if<MergeMerged>(&*out);
  ASSERT_NE(merged, nullptr);
  std::string at = merged->commit;
  // Walks from the replayed tip back through first parents, matching the newest original first:
  // own[2], own[1], own[0]. After three steps `at` must be the target, which proves that nothing
  // was added or skipped.
  for (int i = 2; i >= 0; --i) {
    // Subject, author name and both times must equal the original's; only the committer's name and
    // address change. Keeping the committer time too means the replay does not depend on when it
    // runs.
    EXPECT_EQ(repo.git({"show", "-s", "--format=%s|%an|%at|%ct|%cn <%ce>", at}),
              repo.git({"show", "-s", "--format=%s|%an|%at|%ct", own[i]}) + "|Replayer <replay@example.test>");
    at = repo.git({"rev-parse", at + "^"});
  }
  EXPECT_EQ(at, target);

  // Contained, and nothing to replay.
  EXPECT_TRUE(std::holds_alternative<MergeContained>(*rebase_onto_target(repo.dir(), base, own.back(), who)));
  // The target already holds base, so no commit is left to replay, and the result is the target
  // itself reported as merged rather than contained.
  auto empty = rebase_onto_target(repo.dir(), target, base, who);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(std::get<MergeMerged>(*empty).commit, target);
}

TEST_F(RebaseFixture, RefusesMergeCommitsAndStopsAtAConflict) {
  // The target added t.txt with "t" and this commit adds it with "mine", so the first replayed
  // commit already conflicts.
  const std::string clash = repo.commit_files({{"t.txt", std::string("mine\n")}}, "clash");
  auto conflicted = rebase_onto_target(repo.dir(), target, clash, who);
  ASSERT_TRUE(conflicted.has_value()) << conflicted.error().to_string();
  EXPECT_EQ(std::get<MergeConflicts>(*conflicted).paths, std::vector<std::string>{"t.txt"});

  // Drops the clashing commit first, or the merge below would stop at the same conflict. `--no-ff`
  // is needed because target descends directly from base and git would otherwise just move the
  // branch without making a merge commit.
  repo.git({"reset", "-q", "--hard", base});
  repo.git({"merge", "-q", "--no-ff", "-m", "merge", target});
  const std::string with_merge = repo.rev();
  repo.git({"checkout", "-q", "-b", "other", base});
  // "other" starts from base, so it and the merged branch do not contain each other and the replay
  // has to look at the commits between them.
  const std::string other = repo.commit_files({{"o.txt", std::string("o\n")}}, "other");
  auto refused = rebase_onto_target(repo.dir(), other, with_merge, who);
  ASSERT_TRUE(refused.has_value());
  // The refusal travels as a conflict whose single "path" is a sentence, so code reading `paths`
  // cannot assume that each entry names a file.
  EXPECT_EQ(std::get<MergeConflicts>(*refused).paths,
            std::vector<std::string>{"merge commits in " + with_merge.substr(0, 12) + ": a rebase cannot keep them"});
}

// A commit's tree, as rev-parse gives it; kept by a full commit id, so a
// commit asked again needs no git (here: no repository at all).
TEST(ObjectNames, CommitTreesAreKeptByCommitId) {
  GitRepo repo = GitRepo::init();
  const std::string c = repo.commit_files({{"a", std::string("1\n")}}, "first");
  const std::string tree = repo.git({"rev-parse", c + "^{tree}"});
  auto got = commit_tree_id(repo.dir(), c);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, tree);
  // Relies on the successful call above having stored the tree for this id; the folder does not
  // exist, so asking git could not answer.
  EXPECT_EQ(*commit_tree_id(repo.dir() / "nowhere", c), *got);
  EXPECT_FALSE(commit_tree_id(repo.dir() / "nowhere", "main"));  // a name is asked each time
  EXPECT_FALSE(commit_tree_id(repo.dir(), std::string(40, 'e')));
}

// Ref files answer "yes" only when they plainly say so.
TEST(RefFiles, LooseAndPackedRefsPointingAtACommit) {
  GitRepo repo = GitRepo::init();
  const std::string c = repo.commit_files({{"a", std::string("1\n")}}, "first");
  const std::string d = repo.commit_files({{"a", std::string("2\n")}}, "second");
  const std::filesystem::path git = repo.dir() / ".git";
  repo.git({"update-ref", "refs/halvorix/b/" + c, c});
  repo.git({"update-ref", "refs/halvorix/b/x", d});
  // This ref leads to main, which stands at `d`, yet the check below expects no: the file holds
  // another ref's name instead of an id, and it is not followed.
  repo.git({"symbolic-ref", "refs/halvorix/sym", "refs/heads/main"});
  EXPECT_TRUE(ref_file_points_at(git, "refs/halvorix/b/" + c, c));
  EXPECT_FALSE(ref_file_points_at(git, "refs/halvorix/b/x", c));
  EXPECT_FALSE(ref_file_points_at(git, "refs/halvorix/sym", d));
  EXPECT_FALSE(ref_file_points_at(git, "refs/halvorix/b/nothing", c));
  EXPECT_FALSE(ref_file_points_at(git, "refs/halvorix/b", c));  // a folder of refs
  EXPECT_FALSE(ref_file_points_at(git, "refs/halvorix/b/../x", d));
  EXPECT_FALSE(ref_file_points_at(git, "HEAD", d));
  // Packing moves the refs into one packed-refs file and removes their loose files, so the next
  // three answers come from the packed lines.
  repo.git({"pack-refs", "--all"});
  EXPECT_TRUE(ref_file_points_at(git, "refs/halvorix/b/" + c, c));
  EXPECT_TRUE(ref_file_points_at(git, "refs/halvorix/b/x", d));
  EXPECT_FALSE(ref_file_points_at(git, "refs/halvorix/b/x", c));
  repo.git({"update-ref", "refs/halvorix/b/x", c});  // a loose ref over the packed line
  EXPECT_TRUE(ref_file_points_at(git, "refs/halvorix/b/x", c));
  // The packed line still says `d`, but once a loose file exists the packed line must not count.
  EXPECT_FALSE(ref_file_points_at(git, "refs/halvorix/b/x", d));
}

}  // namespace halvorix::zazo_object_names_test
