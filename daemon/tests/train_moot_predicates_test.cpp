/*
 * Checks the rules that decide whether a change in the merge queue has become moot, which change
 * supersedes it, and which target and config digest it belongs to. Most of the predicates take
 * their outside knowledge as callables (stack root, ancestry, records, file in force), so the
 * tests hand in small lambdas and need no repository. The last test asks a real mirror through the
 * git fixture. Supersession results are pairs of a change number and a flag, and
 * unrecorded_on_root takes such a pair as its input.
 */
#include "daemon/service/train/moot_predicates.hpp"

#include <gtest/gtest.h>

#include "daemon/service/moves/move_view.hpp"
#include "daemon/tests/train_git_fixture.hpp"

namespace halvorix::daemon::train_git_test {

namespace {

// In a ForgeChange, head is the branch name and head_sha the commit. The base starts as "main";
// tests that need a stacked change set it afterwards.
forge::ForgeChange change(uint64_t number, std::string branch, std::string head) {
  forge::ForgeChange c;
  c.number = number;
  c.head = std::move(branch);
  c.head_sha = std::move(head);
  c.base = "main";
  return c;
}

// Heads named "x1" descend from "x" (a made-up ancestry).
bool made_up_ancestor(std::string_view a, std::string_view b) { return b.starts_with(a); }

}  // namespace

// The entry holds the path first and the blob id second, the reverse of the listing line. The path
// begins after the tab, so a line with a blank in its place gives no entry, and neither does one
// without an id.
TEST(MootPredicates, TreeListingYamlEntries) {
  using Entry = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(ls_tree_yaml_entry("100644 blob 0123abcd\t.ci/main.yaml"), (Entry{{".ci/main.yaml", "0123abcd"}}));
  EXPECT_EQ(ls_tree_yaml_entry("100644 blob 0123abcd\t.ci/readme.md"), Entry{});
  EXPECT_EQ(ls_tree_yaml_entry("100644 blob 0123abcd\t.yaml"), (Entry{{".yaml", "0123abcd"}}));
  EXPECT_EQ(ls_tree_yaml_entry("100644 blob\t.ci/main.yaml"), Entry{});
  EXPECT_EQ(ls_tree_yaml_entry("100644 blob 0123abcd .ci/main.yaml"), Entry{});
}

// Branch, head and state must fit together: the first move is red but on an old head, the second
// has the right head but is green. The result points into the moves vector, so it is valid only
// while that vector stays unchanged.
TEST(MootPredicates, RedMoveOfAChange) {
  std::vector<MoveView> moves(3);
  moves[0].from = "fix";
  moves[0].head = "old";
  moves[0].state = "blocked";
  moves[1].from = "fix";
  moves[1].head = "h1";
  moves[1].state = "green";
  moves[2].from = "fix";
  moves[2].head = "h1";
  moves[2].state = "error";
  EXPECT_EQ(red_move_for(change(1, "fix", "h1"), moves), &moves[2]);
  EXPECT_EQ(red_move_for(change(1, "fix", ""), moves), nullptr);
  EXPECT_EQ(red_move_for(change(1, "other", "h1"), moves), nullptr);
}

TEST(MootPredicates, OutsideAStack) {
  const StackRootOf root = [](const forge::ForgeChange& c) { return c.base == "feat" ? std::string("dev") : c.base; };
  forge::ForgeChange c = change(1, "fix", "h1");
  EXPECT_TRUE(outside_stack(c, "other", "main", {"main"}, root));  // its root is the target
  EXPECT_FALSE(outside_stack(c, "fix", "main", {}, root));         // its own branch
  EXPECT_FALSE(outside_stack(change(1, "fix", ""), "x", "main", {}, root));
  // On base "feat" the root is "dev", which is not the target "main". With "dev" among the listed
  // targets the change is not outside the stack; with only "rel" listed it is.
  c.base = "feat";
  EXPECT_FALSE(outside_stack(c, "other", "main", {"dev"}, root));
  EXPECT_TRUE(outside_stack(c, "other", "main", {"rel"}, root));
}

TEST(MootPredicates, MootCandidatesAndSupersession) {
  // Change 2 drops out because its head x1 builds on x, the head of change 1, even though that one
  // is a draft. Change 3 stays in: its head y also starts with itself, but its own head is not
  // held against it.
  std::vector<forge::ForgeChange> all = {change(1, "a", "x"), change(2, "b", "x1"), change(3, "c", "y"),
                                         change(4, "d", "z"), change(5, "e", "w")};
  all[0].draft = true;                 // x1 descends from a draft's head
  all[3].labels = {"hold"};
  all[4].cross_repo = true;
  std::vector<bool> want = {false, false, true, false, false};
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(moot_candidate(all[i], all, made_up_ancestor), want[i]) << i;
  all[3].labels = {"Hold"};  // labels compare byte for byte
  EXPECT_TRUE(moot_candidate(all[3], all, made_up_ancestor));

  // a -> b -> c found by the rules; d and e supersede each other.
  std::vector<forge::ForgeChange> chain = {change(1, "a", "p"), change(2, "b", "q"), change(3, "c", "r"),
                                           change(4, "d", "s"), change(5, "e", "t")};
  std::vector<size_t> candidates_seen;
  // Each number gets its answer under one rule only. Change 2 is found under rule 2 alone, so its
  // link to 3 appears only if that rule is asked as well.
  const FindSuperseder find = [&](const forge::ForgeChange& c, const std::vector<const forge::ForgeChange*>& cands,
                                  int rule) -> std::optional<uint64_t> {
    candidates_seen.push_back(cands.size());
    if (c.number == 1 && rule == 1) return 2;
    if (c.number == 2 && rule == 2) return 3;
    if (c.number == 4 && rule == 1) return 5;
    if (c.number == 5 && rule == 1) return 4;
    return std::nullopt;
  };
  const auto map = supersession_map(chain, find, [](std::string_view, std::string_view) { return false; });
  // Chains are followed to their end: 1 leads to 2 and 2 to 3, so both map to 3. Changes 4 and 5
  // point at each other and get no entry, since otherwise each would be given up in favour of the
  // other.
  EXPECT_EQ(map, (std::map<uint64_t, std::pair<uint64_t, bool>>{{1, {3, true}}, {2, {3, true}}}));
  // The first search is handed as many candidates as there are changes, so the change being asked
  // about is not taken out beforehand.
  EXPECT_EQ(candidates_seen.front(), 5u);
}

TEST(MootPredicates, UnrecordedOnRootAndUnboardedWaits) {
  const std::vector<forge::ForgeChange> changes = {change(7, "fix", "h7")};
  const StackRootOf root = [](const forge::ForgeChange&) { return std::string("main"); };
  std::vector<std::string> records = {"other@h1"};
  // Captures the records by reference, so the entry pushed further down is seen without building a
  // new callable.
  const RootRecords records_of = [&](std::string_view) { return records; };
  // Change 7 is not in the set {8}, so the answer is false although no record names it. Once it is
  // in the set, a missing "fix@h7" makes the answer true, and so does a number such as 9 that no
  // change carries.
  EXPECT_FALSE(unrecorded_on_root({7, true}, {8}, changes, root, records_of));
  EXPECT_TRUE(unrecorded_on_root({7, false}, {7}, changes, root, records_of));
  EXPECT_TRUE(unrecorded_on_root({7, true}, {7}, changes, root, records_of));
  EXPECT_TRUE(unrecorded_on_root({9, true}, {9}, changes, root, records_of));
  records.push_back("fix@h7");
  EXPECT_FALSE(unrecorded_on_root({7, true}, {7}, changes, root, records_of));

  // Only names that are keys of this map count as waits still to board. "a" waits on "outside",
  // which is no key, so nothing holds it. "b" is held by "a" until "a" has boarded, and "c" is
  // held by "b" even when "a" has.
  const std::map<std::string, std::vector<std::string>> waits = {{"a", {"outside"}}, {"b", {"a", "outside"}},
                                                                 {"c", {"b"}}};
  EXPECT_FALSE(waits_on_unboarded("a", waits, {}));
  EXPECT_TRUE(waits_on_unboarded("b", waits, {}));
  EXPECT_FALSE(waits_on_unboarded("b", waits, {"a"}));
  EXPECT_TRUE(waits_on_unboarded("c", waits, {"a"}));
}

// A change is in the queue set when the file in force, read under its
// config branch, targets its stack root, merges on green without approval,
// and the root is a listed target.
TEST(MootPredicates, ChangeTargetDigest) {
  struct Case {
    const char* name;
    bool by_stack_root;
    std::vector<std::string> targets;
    std::optional<FileInForce> file;
    std::optional<ChangeTargetDigest> want;
    std::string asked_under;  // the config branch the file was read under
  };
  // A file that passes each check; the failing file cases below change one field of it, so a
  // missing digest can be traced to that field.
  const FileInForce merges{"release", false, true, "d1"};
  const auto with = [&](auto change_it) {
    FileInForce f = merges;
    change_it(f);
    return std::optional<FileInForce>(f);
  };
  // An empty target list lets the root "release" through, while a list without it does not. The
  // digest carries the branch the file was read under, which is "ci-config" when the rules come
  // from one config branch. The unlisted root still expects its file to be read under "release".
  const std::vector<Case> cases = {
      {"rules from the stack root", true, {}, merges, ChangeTargetDigest{7, "release", "d1"}, "release"},
      {"rules from one config branch", false, {}, merges, ChangeTargetDigest{7, "ci-config", "d1"}, "ci-config"},
      {"a listed root", true, {"main", "release"}, merges, ChangeTargetDigest{7, "release", "d1"}, "release"},
      {"a root not listed", true, {"main"}, merges, std::nullopt, "release"},
      {"no file in force", true, {}, std::nullopt, std::nullopt, "release"},
      {"a file for another target", true, {}, with([](FileInForce& f) { f.to = "main"; }), std::nullopt, "release"},
      {"approval asked", true, {}, with([](FileInForce& f) { f.approve = true; }), std::nullopt, "release"},
      {"no merge on green", true, {}, with([](FileInForce& f) { f.merges_on_green = false; }), std::nullopt,
       "release"},
  };
  for (const Case& c : cases) {
    // Empty until file_of runs, so comparing it afterwards also shows that the file was looked up
    // in the cases that end without a digest.
    std::string asked;
    TargetDigestContext context;
    context.by_stack_root = c.by_stack_root;
    context.config_branch = "ci-config";
    context.targets = c.targets;
    context.root_of = [](const forge::ForgeChange&) { return std::string("release"); };
    context.file_of = [&](const forge::ForgeChange&, std::string_view under) {
      asked = under;
      return c.file;
    };
    EXPECT_EQ(change_target_digest(change(7, "fix", "h7"), context), c.want) << c.name;
    EXPECT_EQ(asked, c.asked_under) << c.name;
  }
}

// The branch has to be pushed first, because the question goes to the mirror and not to the work
// repo. A name the mirror lacks gives nullopt.
TEST_F(TrainGitTest, BranchWithHead) {
  const std::string head = push("feat", {{"src/a.rs", std::string("fn a() { 9 }\n")}});
  EXPECT_EQ(branch_with_head(*service, repo.repo, mirror(), "feat"),
            (std::optional<std::pair<std::string, std::string>>{{"feat", head}}));
  EXPECT_EQ(branch_with_head(*service, repo.repo, mirror(), "nothing-here"), std::nullopt);
}

}  // namespace halvorix::daemon::train_git_test
