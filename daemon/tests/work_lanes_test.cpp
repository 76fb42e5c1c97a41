// The fix lane and followed branches over a real git mirror: which changes
// a red target forwards and why, a standing red forwarding nothing, the
// lane's `since` kept across reasons, declared fixes pruned; a followed
// branch that took commits after its merge opened as a new change, its
// refusal healed once and shown on every pass.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "core/clock.hpp"
#include "core/move_verdict.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/work/fix_lane.hpp"
#include "daemon/service/work/followed_branches.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "store/record_files.hpp"
#include "testing/git_repo.hpp"
#include "testing/stub_forge.hpp"

namespace halvorix::daemon {
namespace {

TEST(FixLane, GapsAndNamedPaths) {
  EXPECT_EQ(normal_merge_gap({100, 100}), 1800u);
  EXPECT_EQ(normal_merge_gap({100, 100, 100}), 200u);
  EXPECT_EQ(normal_merge_gap({20, 20, 20, 20}), 60u);
  const std::string failure = "panicked at crates/core/src/lib.rs:12\n";
  EXPECT_TRUE(text_names_path(failure, "vendor/core/src/lib.rs"));  // src/lib.rs is named
  EXPECT_TRUE(text_names_path(failure, "crates/core/src/lib.rs"));
  EXPECT_FALSE(text_names_path(failure, "lib.rs/x"));
  EXPECT_FALSE(text_names_path("make failed", "Makefile"));
  EXPECT_TRUE(text_names_path("see Makefile:3", "Makefile"));
  EXPECT_TRUE(text_names_path("error in app/main.rs:40", "src/app/main.rs"));
  EXPECT_TRUE(text_names_path("see my_main.rs.bak", "main.rs"));  // one piece: any containing text
  EXPECT_FALSE(text_names_path("see App/Main.rs", "app/main.rs"));
  EXPECT_FALSE(text_names_path("", "main.rs"));
  EXPECT_FALSE(text_names_path("main.rs", ""));
}

// A red verdict onto `to` from `from`, with its check words and reds.
core::MoveVerdict red_onto(std::string to, std::string from, std::vector<std::pair<std::string, std::string>> checks,
                           std::vector<std::string> reds = {}) {
  core::MoveVerdict v;
  v.to_sha = std::move(to);
  v.from = std::move(from);
  v.head = v.from + "-head";
  v.checks = std::move(checks);
  v.reds = std::move(reds);
  return v;
}

TEST(FixLane, TheCheckThatHoldsTheTargetRed) {
  const std::pair<std::string, std::string> lint_blocked{"lint", "blocked by target"};
  const std::pair<std::string, std::string> test_blocked{"test", "blocked by target"};
  const std::pair<std::string, std::string> build_blocked{"build", "blocked by target"};
  core::MoveVerdict green = red_onto("T", "z", {test_blocked, test_blocked});
  green.green = true;
  struct Case {
    std::string name;
    std::vector<core::MoveVerdict> verdicts;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"most branches blocked",
       {red_onto("T", "a", {lint_blocked}), red_onto("T", "b", {lint_blocked}), red_onto("T", "c", {test_blocked})},
       "lint"},
      {"equal counts go to the later name", {red_onto("T", "a", {build_blocked, test_blocked})}, "test"},
      {"red on two branches",
       {red_onto("T", "a", {}, {"test", "lint"}), red_onto("T", "b", {}, {"test"})},
       "test"},
      {"red on one branch alone", {red_onto("T", "a", {}, {"test", "lint"})}, std::nullopt},
      {"one branch counts once", {red_onto("T", "a", {}, {"test"}), red_onto("T", "a", {}, {"test"})}, std::nullopt},
      {"other targets and greens are not counted",
       {red_onto("U", "a", {lint_blocked}), red_onto("U", "b", {}, {"test"}), red_onto("T", "c", {}, {"test"}), green},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(blocking_check_on(c.verdicts, "T"), c.want) << c.name;
}

TEST(FixLane, FailureTextAndGreenOnTheTarget) {
  core::MoveVerdict red = red_onto("T", "a", {{"test", "red"}}, {"test"});
  core::WorkItem item;
  item.check = "test";
  item.excerpt = "boom";
  core::WorkItem full = item;
  full.failed = {"t1"};
  full.standing = {"t9"};
  core::WorkItem other = item;
  other.check = "lint";
  red.items = {item, other, full};
  core::MoveVerdict elsewhere = red;
  elsewhere.to_sha = "U";
  EXPECT_EQ(failure_text_for({red, elsewhere}, "T", "test"), "boom\nboom\nt1\nt9\n");
  EXPECT_EQ(failure_text_for({red}, "T", "unit"), "");

  core::MoveVerdict older = red_onto("T", "k", {{"test", "green"}});
  older.at = 10;
  core::MoveVerdict newer = red_onto("T", "k", {{"test", "red"}});
  newer.at = 20;
  EXPECT_EQ(check_green_on({newer, older}, "k-head", "T", "test"), GreenOn::not_green);
  EXPECT_EQ(check_green_on({older}, "k-head", "T", "test"), GreenOn::green);
  EXPECT_EQ(check_green_on({older}, "k-head", "T", "lint"), GreenOn::not_green);  // not in its checks
  EXPECT_EQ(check_green_on({older, newer}, "k-head", "U", "test"), GreenOn::no_verdict);
  core::MoveVerdict same_time = older;
  same_time.checks = {{"test", "red"}};
  EXPECT_EQ(check_green_on({older, same_time}, "k-head", "T", "test"), GreenOn::not_green);  // the later of equals
}

OpenChange change(std::string from, std::string head, std::vector<std::string> labels = {}) {
  forge::ForgeChange f;
  f.head = std::move(from);
  f.head_sha = std::move(head);
  f.base = "main";
  f.labels = std::move(labels);
  return OpenChange{f, kHeadUnknown};
}

class WorkLanes : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    open_acme("hx-work-lanes");
    repo.repo = "o/app";
    repo.config = ConfigSource::target;
    git.commit_files({{"src/main.c", "x\n"}, {".ci/default.yaml", "to: main\nfix_lane: {labels: [pipeline]}\nchecks: {unit: {run: x}}\n"}},
                     "base");
    tip = git.rev();
    for (const auto& [branch, file] : std::vector<std::pair<std::string, std::string>>{
             {"names-it", "vendor/core/src/lib.rs"}, {"labelled", "Makefile"}, {"plain", "docs/a.md"}}) {
      git.branch(branch, tip);
      git.checkout(branch);
      heads[branch] = git.commit_files({{file, "y\n"}}, branch);
      git.checkout("main");
    }
  }
  // A verdict of `from` at `head` on the tip, red on `reds`.
  void book(std::string from, std::string head, std::vector<std::string> reds,
            std::vector<std::pair<std::string, std::string>> checks, uint64_t at) {
    core::MoveVerdict v;
    v.repo = "o/app";
    v.from = std::move(from);
    v.to = "main";
    v.head = std::move(head);
    v.to_sha = tip;
    v.commit = fmt::format("{:040x}", at);
    v.green = reds.empty();
    v.reds = reds;
    v.checks = std::move(checks);
    for (const std::string& r : reds) {
      core::WorkItem item;
      item.check = r;
      item.excerpt = "panicked at crates/core/src/lib.rs:12";
      v.items.push_back(item);
    }
    v.at = at;
    ASSERT_TRUE(store::write_record_compact(ts(), verdict_file_key("o/app", v.commit, "cfg"), v));
  }
  std::map<std::string, std::pair<std::string, uint64_t>> lane() {
    std::map<std::string, std::pair<std::string, uint64_t>> out;
    for (const auto& [key, value] : *repo_tables(*service).fix_lane_map.lock())
      if (key.first == "o/app") out[key.second] = value;
    return out;
  }
  Repo repo;
  testing::GitRepo git = testing::GitRepo::init();
  std::string tip;
  std::map<std::string, std::string> heads;
};

TEST_F(WorkLanes, ARedTargetForwardsTheChangesThatMayFixIt) {
  // Two changes red on `unit` make it the target's red; one is not enough.
  book("x", std::string(40, '1'), {"unit"}, {{"unit", "red"}}, 10);
  forward_step(*service, repo, git.dir(), {change("names-it", heads["names-it"])});
  EXPECT_TRUE(lane().empty());
  book("y", std::string(40, '2'), {"unit"}, {{"unit", "red"}}, 11);
  // `judged` was green on it onto the tip; `still-red` is red on it.
  book("judged", std::string(40, '3'), {}, {{"unit", "green"}}, 12);
  book("still-red", std::string(40, '4'), {"unit"}, {{"unit", "red"}}, 13);
  ASSERT_TRUE(seam::store_write(ts(), fix_declarations_key("o/app"),
                                R"({"plain":{"check":"unit","by":"al","at":1},"gone":{"check":"unit","by":"al","at":1}})"));
  (*repo_tables(*service).fix_lane_map.lock())[{"o/app", "names-it"}] = {"an older reason", 5};
  // A target the mirror lacks (first in text order) resolves to nothing in
  // the one batch, and the targets after it keep their own tips.
  OpenChange stray = change("stray", heads["labelled"], {"pipeline"});
  stray.change.base = "a-gone";
  const std::vector<OpenChange> open{change("names-it", heads["names-it"]), stray,
                                     change("labelled", heads["labelled"], {"other", "pipeline"}),
                                     change("plain", heads["plain"]),
                                     change("judged", std::string(40, '3')),
                                     change("still-red", std::string(40, '4'), {"pipeline"})};
  forward_step(*service, repo, git.dir(), open);
  auto got = lane();
  const std::string reason = "fix lane: fixes main's red on `unit`";
  EXPECT_EQ(got["names-it"].first, reason + " (it touches vendor/core/src/lib.rs, which the failure names)");
  EXPECT_EQ(got["names-it"].second, 5u) << "the time it entered the lane is kept across reasons";
  EXPECT_EQ(got["labelled"].first, reason + " (labelled `pipeline`)");
  EXPECT_EQ(got["plain"].first, reason + " (declared by al: `done fixes: unit`)");
  EXPECT_EQ(got["judged"].first, reason + " (green on it onto the tip)");
  EXPECT_EQ(got.count("still-red"), 0u);
  EXPECT_EQ(got.count("stray"), 0u);
  EXPECT_EQ(forward_text_for(*service, "o/app", "plain"), got["plain"].first);
  EXPECT_EQ(forward_since_for(*service, "o/app", "nobody"), 0u);
  EXPECT_FALSE(forward_text_for(*service, "o/app", "nobody"));
  const auto declared = read_fix_declarations(*service, "o/app");
  EXPECT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared.count("plain"), 1u) << "a declaration of a change neither open nor wanted goes";

  // A red that stands on the target forwards nothing, not even a green one.
  book("z", std::string(40, '5'), {"unit"}, {{"unit", "standing"}}, 14);
  forward_step(*service, repo, git.dir(), open);
  EXPECT_TRUE(lane().empty());
}

// The files a head changed are read once per tip and head: a head that
// moved is read again, and a tip that moved drops what was read against
// the old one.
TEST_F(WorkLanes, TheFilesReadForAHeadAreKeptByTipAndHead) {
  book("x", std::string(40, '1'), {"unit"}, {{"unit", "red"}}, 10);
  book("y", std::string(40, '2'), {"unit"}, {{"unit", "red"}}, 11);
  const auto kept = [&] {
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> out;
    for (const auto& [key, files] : *repo_tables(*service).fix_lane_paths.lock())
      if (std::get<0>(key) == "o/app") out[{std::get<1>(key), std::get<2>(key)}] = files;
    return out;
  };
  const std::string reason = "fix lane: fixes main's red on `unit`";
  forward_step(*service, repo, git.dir(), {change("names-it", heads["names-it"]), change("plain", heads["plain"])});
  EXPECT_EQ(lane()["names-it"].first, reason + " (it touches vendor/core/src/lib.rs, which the failure names)");
  EXPECT_EQ(kept(), (std::map<std::pair<std::string, std::string>, std::vector<std::string>>{
                        {{tip, heads["names-it"]}, {"vendor/core/src/lib.rs"}}, {{tip, heads["plain"]}, {"docs/a.md"}}}));
  // What was kept answers as git did; a step with nothing new asks again
  // for nothing and says the same.
  forward_step(*service, repo, git.dir(), {change("names-it", heads["names-it"]), change("plain", heads["plain"])});
  EXPECT_EQ(lane()["names-it"].first, reason + " (it touches vendor/core/src/lib.rs, which the failure names)");
  EXPECT_EQ(lane().count("plain"), 0u);

  // The branch moved to a head that touches nothing the failure names.
  git.branch("moved", tip);
  git.checkout("moved");
  const std::string moved = git.commit_files({{"docs/b.md", "z\n"}}, "moved");
  git.checkout("main");
  forward_step(*service, repo, git.dir(), {change("names-it", moved)});
  EXPECT_EQ(lane().count("names-it"), 0u);
  EXPECT_EQ(kept()[std::pair(tip, moved)], (std::vector<std::string>{"docs/b.md"}));

  // The target moved: the reds were on the old tip, and what was read
  // against it goes.
  git.commit_files({{"src/main.c", "x2\n"}}, "main moves");
  forward_step(*service, repo, git.dir(), {change("names-it", heads["names-it"])});
  EXPECT_TRUE(lane().empty());
  EXPECT_TRUE(kept().empty());
}

// Declarations made while passes prune the file are never lost: both
// rewrite it under one lock.
TEST_F(WorkLanes, DeclarationsMadeWhilePassesPruneAreKept) {
  constexpr int kDeclared = 150;
  std::vector<OpenChange> open;
  for (int i = 0; i < kDeclared; ++i) open.push_back(change(fmt::format("keep-{}", i), heads["plain"]));
  std::atomic<bool> done{false};
  std::thread declaring([&] {
    for (int i = 0; i < kDeclared; ++i) {
      auto made = edit_fix_declarations(*service, "o/app", [&](std::map<std::string, Declared>& fixes) {
        fixes[fmt::format("keep-{}", i)] = Declared{"unit", "al", 1};
        fixes[fmt::format("gone-{}", i)] = Declared{"unit", "al", 1};  // for the prune to remove
        return true;
      });
      EXPECT_TRUE(made) << made.error().to_string();
    }
    done = true;
  });
  while (!done) forward_step(*service, repo, git.dir(), open);
  declaring.join();
  forward_step(*service, repo, git.dir(), open);
  const auto declared = read_fix_declarations(*service, "o/app");
  EXPECT_EQ(declared.size(), size_t(kDeclared));
  for (int i = 0; i < kDeclared; ++i) EXPECT_TRUE(declared.contains(fmt::format("keep-{}", i))) << i;
}

// A claims file that does not parse is left as it is: the edit is refused
// instead of starting from no claims and writing over the file.
TEST_F(WorkLanes, AnUnreadableClaimsFileIsKeptAndTheEditRefused) {
  const std::string garbled = R"({"fix-a":{"check":"unit","by":"al","at":1},)";
  ASSERT_TRUE(seam::store_write(ts(), fix_declarations_key("o/app"), garbled));
  auto made = edit_fix_declarations(*service, "o/app", [](std::map<std::string, Declared>& fixes) {
    fixes["fix-b"] = Declared{"lint", "bo", 2};
    return true;
  });
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().to_string().contains("state/fixes/o__app.json does not read")) << made.error().to_string();
  auto kept = seam::store_read(ts(), fix_declarations_key("o/app"));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(std::string(**kept), garbled);
}

class RefusingForge : public testing::StubForge {};

TEST_F(WorkLanes, AFollowedBranchWithNewCommitsOpensOrSaysWhyOnEveryPass) {
  service->heals = std::make_shared<HealLog>();
  // `names-it` merged at its first commit and took two more; `plain` is at
  // its merged head; `gone` has no branch; `reopened` has a change again;
  // `plain~1` is no branch name but would name plain's parent commit.
  git.checkout("names-it");
  const std::string merged = git.rev();
  git.commit_files({{"a", "1\n"}}, "one");
  git.commit_files({{"b", "1\n"}}, "two");
  git.checkout("main");
  const std::vector<Followed> list{{"names-it", "main", 41, merged, 1},
                                   {"plain", "main", 0, heads["plain"], 1},
                                   {"gone", "main", 0, merged, 1},
                                   {"labelled", "main", 0, tip, 1},
                                   {"plain~1", "main", 0, heads["plain"], 1}};
  ASSERT_TRUE(write_followed(ts(), "o/app", list));
  RefusingForge forge;
  for (int pass = 0; pass < 2; ++pass) {
    auto rows = follow_up_branches(*service, repo, git.dir(), ts(), &forge, {change("labelled", heads["labelled"])});
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u) << "pass " << pass;
    EXPECT_EQ((*rows)[0].state, "error");
    EXPECT_EQ((*rows)[0].from, "names-it");
    EXPECT_TRUE((*rows)[0].why.starts_with(
        "names-it took 2 commits after #41 merged in main: they are a new change, and it could not be opened: "))
        << (*rows)[0].why;
  }
  size_t failed = 0;
  for (const Heal& h : failed_heals(*service->heals, ts(), core::now_unix_secs()))
    if (h.kind == "followed.opened" && h.subject == "o/app names-it") ++failed;
  EXPECT_EQ(failed, 1u) << "the failed opening is healed once";
  auto kept = read_followed(ts(), "o/app");
  ASSERT_TRUE(kept);
  std::vector<std::string> froms;
  for (const Followed& f : *kept) froms.push_back(f.from);
  EXPECT_EQ(froms, (std::vector<std::string>{"names-it", "plain"}));
}

TEST_F(WorkLanes, FollowedListHoldsOneEntryPerBranchSorted) {
  ASSERT_TRUE(seam::store_write(ts(), followed_key("o/app"), "null"));
  EXPECT_EQ(read_followed(ts(), "o/app").value(), std::vector<Followed>{});
  ASSERT_TRUE(set_followed(ts(), "o/app", "b", Followed{"b", "main", 2, "h1", 10}));
  ASSERT_TRUE(set_followed(ts(), "o/app", "a", Followed{"a", "main", 1, "h0", 11}));
  ASSERT_TRUE(set_followed(ts(), "o/app", "b", Followed{"b", "main", 3, "h2", 12}));
  EXPECT_EQ(seam::store_read(ts(), followed_key("o/app")).value().value(),
            R"([{"from":"a","to":"main","number":1,"head":"h0","at":11},)"
            R"({"from":"b","to":"main","number":3,"head":"h2","at":12}])");
  ASSERT_TRUE(set_followed(ts(), "o/app", "a", std::nullopt));
  EXPECT_EQ(read_followed(ts(), "o/app").value(), (std::vector<Followed>{{"b", "main", 3, "h2", 12}}));
  // A list that does not read is left as it is.
  ASSERT_TRUE(seam::store_write(ts(), followed_key("o/app"), "{"));
  EXPECT_FALSE(set_followed(ts(), "o/app", "c", std::nullopt));
  EXPECT_EQ(seam::store_read(ts(), followed_key("o/app")).value().value(), "{");
}

}  // namespace
}  // namespace halvorix::daemon
