/*
 * Checks when a recorded work item counts as out of date and the sentence that says why. The table
 * test hands `stale_work_reason` a record, the open changes, the moves and two lambdas in place of
 * the mirror, and compares the whole sentence or its absence. A merged head is reported first,
 * then a closed change without a live move, and only then a branch that has moved on. The last
 * test runs the probes for a branch's head and for merged commits on a real repository.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/service/work/stale_work.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon {
namespace stale_work_reason_test {

// Forty characters, like a full git commit id. The sentences show the first ten, and the differing
// letters tell which of the two is meant.
const std::string kOld = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kNew = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// In the change, `head` is the branch name and `head_sha` the commit, so the parameter called
// `head` goes into `head_sha`.
OpenChange change(std::string from, std::string head, bool fork = false) {
  OpenChange c;
  c.change.head = std::move(from);
  c.change.head_sha = std::move(head);
  c.change.cross_repo = fork;
  return c;
}

MoveView move(std::string from, std::string state) {
  MoveView m;
  m.from = std::move(from);
  m.state = std::move(state);
  return m;
}

// The branch is fixed to "fix", so a listed change or move belongs to the record just when it
// carries that name.
Work work(std::string head, std::string to = "main", bool pushed = false) {
  Work w;
  w.repo = "acme/app";
  w.from = "fix";
  w.to = std::move(to);
  w.head = std::move(head);
  w.pushed = pushed;
  return w;
}

TEST(StaleWorkReason, Cases) {
  struct Case {
    const char* name;
    Work work;
    std::vector<OpenChange> listed;
    std::vector<MoveView> moves;
    std::map<std::string, std::string> heads;  // the mirror's branch heads
    bool merged;                               // the record's head is in its target
    std::optional<std::string> want;
  };
  // A change is closed when no listed one from the same repo has the record's branch. In the
  // "landed move" row the mirror has moved too, yet the move is the reason given. With a live move
  // the mirror's head decides, and a branch missing there gives no reason. A pushed record ignores
  // a moved branch but not the other two reasons. "aaaaaaaaaac" differs from `kOld` only after ten
  // characters, hence a sentence with the same text on both sides.
  const std::vector<Case> cases = {
      {"no head is never stale", work(""), {}, {}, {}, true, std::nullopt},
      {"merged into the target while the change is open", work(kOld), {change("fix", kOld)}, {}, {}, true,
       "its head aaaaaaaaaa has merged into main"},
      {"no target: merged is not asked", work(kOld, ""), {change("fix", kOld)}, {}, {}, true, std::nullopt},
      {"open change on the same head", work(kOld), {change("fix", kOld)}, {}, {}, false, std::nullopt},
      {"closed change, landed move", work(kOld), {}, {move("fix", "landed")}, {{"fix", kNew}}, false,
       "its move is landed and its change is closed"},
      {"closed change, superseded move", work(kOld), {}, {move("other", "open"), move("fix", "superseded")}, {},
       false, "its move is superseded and its change is closed"},
      {"closed change, no move", work(kOld), {}, {move("other", "open")}, {}, false,
       "its change is closed and no move is open from its branch"},
      {"a fork's change of the same branch is not the record's", work(kOld), {change("fix", kOld, true)}, {}, {},
       false, "its change is closed and no move is open from its branch"},
      {"closed change, live move: the mirror's head moved", work(kOld), {}, {move("fix", "waiting")},
       {{"fix", kNew}}, false, "its branch has moved to bbbbbbbbbb and the item is still for aaaaaaaaaa"},
      {"closed change, live move, mirror on the same head", work(kOld), {}, {move("fix", "waiting")},
       {{"fix", kOld}}, false, std::nullopt},
      {"closed change, live move, branch gone from the mirror", work(kOld), {}, {move("fix", "waiting")}, {}, false,
       std::nullopt},
      {"open change moved on", work(kOld), {change("fix", kNew)}, {}, {{"fix", kOld}}, false,
       "its branch has moved to bbbbbbbbbb and the item is still for aaaaaaaaaa"},
      {"open change without a head: the mirror's head counts", work(kOld), {change("fix", "")}, {},
       {{"fix", kNew}}, false, "its branch has moved to bbbbbbbbbb and the item is still for aaaaaaaaaa"},
      {"pushed: a moved branch is not stale", work(kOld, "main", true), {change("fix", kNew)}, {}, {}, false,
       std::nullopt},
      {"pushed: a landed move still is", work(kOld, "main", true), {}, {move("fix", "landed")}, {}, false,
       "its move is landed and its change is closed"},
      {"pushed: merged still is", work(kOld, "main", true), {change("fix", kNew)}, {}, {}, true,
       "its head aaaaaaaaaa has merged into main"},
      {"heads compare whole, not by their first 10", work(kOld), {change("fix", "aaaaaaaaaac")}, {}, {}, false,
       "its branch has moved to aaaaaaaaaa and the item is still for aaaaaaaaaa"},
      {"a short head is shown whole", work("abc"), {change("fix", "def")}, {}, {}, false,
       "its branch has moved to def and the item is still for abc"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> merged_asked;
    // An empty answer stands for a branch the mirror does not have, as opposed to one with another
    // head.
    auto head_of = [&](std::string_view b) -> std::optional<std::string> {
      auto it = c.heads.find(std::string(b));
      if (it == c.heads.end()) return std::nullopt;
      return it->second;
    };
    // Notes each question before giving the row's fixed answer, so that the check below can tell
    // "not asked" from "asked and ignored".
    auto merged = [&](std::string_view commit, std::string_view target) {
      merged_asked.push_back(std::string(commit) + ">" + std::string(target));
      return c.merged;
    };
    EXPECT_EQ(stale_work_reason(c.work, c.listed, c.moves, head_of, merged), c.want) << c.name;
    // Without a target or a head there is nothing to look up. Both such rows would answer true, so
    // a question asked anyway could make them stale.
    if (c.work.to.empty() || c.work.head.empty()) {
      EXPECT_TRUE(merged_asked.empty()) << c.name;
    }
  }
}

// The history is one commit on main and a second one on fix, so fix contains main's head but not
// the other way round.
TEST(StaleWorkReason, MirrorProbes) {
  auto repo = testing::GitRepo::init();
  const std::string base = repo.commit_files({{"a.txt", "1"}});
  repo.branch("fix");
  repo.checkout("fix");
  const std::string fix = repo.commit_files({{"b.txt", "2"}});
  repo.checkout("main");

  EXPECT_EQ(branch_head(repo.dir(), "fix"), fix);
  EXPECT_EQ(branch_head(repo.dir(), "main"), base);
  // An unknown branch gives an empty answer, which the table test models with a missing entry in
  // `heads`.
  EXPECT_EQ(branch_head(repo.dir(), "nope"), std::nullopt);

  EXPECT_TRUE(is_merged_into(repo.dir(), base, "fix"));
  EXPECT_TRUE(is_merged_into(repo.dir(), base, "main")) << "a commit is its own ancestor";
  EXPECT_FALSE(is_merged_into(repo.dir(), fix, "main"));
  EXPECT_FALSE(is_merged_into(repo.dir(), base, "nope")) << "a missing target is no, not an error";
  // Text that names no commit is answered with no as well, like the missing target above.
  EXPECT_FALSE(is_merged_into(repo.dir(), "not-a-commit", "main"));
}

}  // namespace stale_work_reason_test
}  // namespace halvorix::daemon
