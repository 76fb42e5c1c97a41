// The repo step and its pass against the fake GitHub and real git: a move
// into a branch the repo does not list is judged only from a promotion
// branch (one of the repo's targets, or one the queue's hook names), and a
// step whose moves with changes give no view at all counts them; a
// wanted branch the mirror does not have stays wanted when it was asked for
// after the repo's step read the forge; a listing held back by the forge
// budget judges the changes listed before, as the mirror now has them; a
// repo taken out of the registry while its pass runs finishes the pass; a
// booking a killed daemon left half done is finished, and the repo's
// verdicts indexed by head, before the moves are judged.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "config/branch_load.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/train/landing.hpp"
#include "daemon/service/train/train_jobs.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "testing/set_clock.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/service/moves/asks.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/judging/move_judging.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/moves/lineage.hpp"
#include "daemon/service/moves/stacked.hpp"
#include "daemon/service/small_ops.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/pass/repo_step.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/events/events.hpp"
#include "daemon/webhook/webhook_state.hpp"
#include "testing/set_clock.hpp"
#include "seam/held.hpp"
#include "store/record_files.hpp"
#include "repo_pass_fixture.hpp"

namespace halvorix::daemon::repo_step_test {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;

// Changes given as (number, from, to, head, body, draft).
using GivenChange = std::tuple<uint64_t, std::string, std::string, std::string, std::string, bool>;
std::vector<OpenChange> changes_of(const std::vector<GivenChange>& given) {
  std::vector<OpenChange> changes;
  for (const auto& [number, from, to, head, body, draft] : given) {
    OpenChange c;
    c.change.number = number;
    c.change.head = from;
    c.change.base = to;
    c.change.head_sha = head;
    c.change.body = body;
    c.change.draft = draft;
    changes.push_back(std::move(c));
  }
  return changes;
}

// The stack edges of the changes, with heads' ancestry given as pairs (a,
// b): a is an ancestor of b (and every head of itself).
StackEdges edges_of(const std::vector<GivenChange>& given, const std::set<std::pair<std::string, std::string>>& below,
                    const std::set<std::string>& merged = {}, std::map<uint64_t, int>* merged_asked = nullptr) {
  return stack_edges(
      changes_of(given), {"main"},
      [&](std::string_view a, std::string_view b) { return a == b || below.contains({std::string(a), std::string(b)}); },
      [&](const OpenChange& c) {
        if (merged_asked) ++(*merged_asked)[c.number()];
        return merged.contains(c.head());
      });
}

TEST(StackEdges, EachChangeTakesTheFirstRuleThatNamesAParent) {
  // By branch: never into a target, a draft passed over for a later change
  // of the same branch.
  EXPECT_EQ(edges_of({{1, "a", "main", "h1", "", false},
                      {2, "main", "main", "h2", "", false},
                      {3, "b", "a", "h3", "", false},
                      {4, "x", "main", "h4", "", true},
                      {5, "x", "main", "h5", "", false},
                      {6, "c", "x", "h6", "", false}},
                     {}),
            (StackEdges{{3, 1}, {6, 5}}));
  // By description: "#"s and one "+" before the digits; other lines and
  // lines that do not read are passed over; the change's own number, or one
  // no change has, names nothing.
  const auto described = [](std::string body) {
    return edges_of({{42, "p", "main", "hp", "", false}, {7, "c", "main", "hc", std::move(body), false}}, {});
  };
  for (const char* names : {"stacked_on: ##42", "stacked_on:+42", "  stacked_on: #+42 \r\nmore",
                            "why\nstacked_on: #\nstacked_on: 4x\nstacked_on: 42"})
    EXPECT_EQ(described(names), (StackEdges{{7, 42}})) << names;
  for (const char* none : {"stacked_on: 42x", "stacked_on: #", "stacked_on: -", "stacked_on: +", "stacked_on: 7",
                           "stacked_on: 9", "stacked_on: 99999999999999999999", "stacked on: 42"})
    EXPECT_EQ(described(none), StackEdges{}) << none;
  EXPECT_EQ(stacked_on_number("x\nstacked_on:  ###+0012\n"), 12u);
  // By ancestry: the nearest unmerged change into the same target whose
  // head the change's head contains; a change naming itself falls to it.
  const std::set<std::pair<std::string, std::string>> chain{{"hA", "hB"}, {"hA", "hC"}, {"hB", "hC"}};
  EXPECT_EQ(edges_of({{1, "a", "main", "hA", "", false},
                      {2, "b", "main", "hB", "", false},
                      {3, "c", "main", "hC", "stacked_on: 3", false}},
                     chain),
            (StackEdges{{2, 1}, {3, 2}}));
  // A merged or draft candidate, one into another target, or one with the
  // same head, is none; the merged test is asked once a change.
  std::map<uint64_t, int> asked;
  EXPECT_EQ(edges_of({{1, "a", "main", "hA", "", false},
                      {2, "b", "main", "hB", "", true},
                      {3, "c", "main", "hC", "", false},
                      {4, "d", "dev", "hA", "", false},
                      {5, "e", "main", "hC", "", false}},
                     chain, {"hA"}, &asked),
            StackEdges{});
  EXPECT_EQ(asked, (std::map<uint64_t, int>{{1, 1}}));
}

// The stack edges kept with a lineage are those the changes give now after
// a run of unchanged steps, whichever input moved: a field of a change the
// rules read, the targets, the tip of a branch read to tell a merge, or an
// answer only git gave.
TEST(StackEdges, EdgesKeptWithTheLineageFollowEachInputThatMoved) {
  using Change = GivenChange;
  // hA < hB < hC in a chain, hE and hF apart; "tip" is main's tip.
  const std::vector<std::string> heads{"hA", "hB", "hC", "hE", "hF"};
  const std::set<std::pair<std::string, std::string>> below{{"hA", "hB"}, {"hA", "hC"}, {"hB", "hC"}};
  const auto lineage_of = [&] {
    Lineage l;
    for (size_t i = 0; i < heads.size(); ++i) l.index.emplace(heads[i], i);
    for (size_t j = 0; j < heads.size(); ++j) {
      std::vector<uint64_t> bits(1, 0);
      for (size_t i = 0; i < heads.size(); ++i)
        if (i == j || below.contains({heads[i], heads[j]})) bits[0] |= uint64_t{1} << i;
      l.reach.emplace(heads[j], bits);
    }
    l.boundary = {"tip"};
    l.asked.emplace();
    l.stack_edges = std::make_shared<StackEdgesKept>();
    return l;
  };
  const std::vector<Change> base{{1, "a", "main", "hA", "", false}, {2, "b", "main", "hB", "", false},
                                 {3, "c", "main", "hC", "", false}, {4, "d", "main", "hE", "", false},
                                 {6, "f", "b", "hF", "", false},    {8, "h", "x", "hC", "", false},
                                 {9, "i", "x", "hB", "", false}};
  struct Inputs {
    std::vector<Change> changes;
    std::set<std::string> targets{"main"};
    std::string tip_of_x = "hA";
    std::set<std::pair<std::string, std::string>> git_below;  // what git answers for the heads apart
  };
  const auto edges_under = [&](const Lineage& lineage, const Inputs& in) {
    const auto tip_of = [&](const std::string& b) -> std::optional<std::string> {
      if (b == "main") return "tip";
      if (b == "x") return in.tip_of_x;
      return std::nullopt;
    };
    const auto git = [&](std::string_view a, std::string_view b) {
      return a == b || in.git_below.contains({std::string(a), std::string(b)});
    };
    return lineage_stack_edges(lineage, changes_of(in.changes), in.targets, tip_of, git);
  };
  const auto with = [&](const std::function<void(Inputs&)>& change) {
    Inputs in{base};
    change(in);
    return in;
  };
  const auto at = [](std::vector<Change>& cs, uint64_t number) -> Change& {
    return *std::find_if(cs.begin(), cs.end(), [&](const Change& c) { return std::get<0>(c) == number; });
  };
  const std::vector<std::pair<const char*, Inputs>> moved{
      {"a description names a parent", with([&](Inputs& in) { std::get<4>(at(in.changes, 4)) = "stacked_on: #1"; })},
      {"a parent turned draft", with([&](Inputs& in) { std::get<5>(at(in.changes, 1)) = true; })},
      {"a change retargeted", with([&](Inputs& in) { std::get<2>(at(in.changes, 3)) = "a"; })},
      {"a branch renamed", with([&](Inputs& in) { std::get<1>(at(in.changes, 2)) = "b2"; })},
      {"a change renumbered", with([&](Inputs& in) { std::get<0>(at(in.changes, 1)) = 11; })},
      {"a head moved", with([&](Inputs& in) { std::get<3>(at(in.changes, 3)) = "hE"; })},
      {"a change's target became a target", with([&](Inputs& in) { in.targets.insert("b"); })},
      {"the tip read for a merge moved", with([&](Inputs& in) { in.tip_of_x = "hB"; })},
      {"a change went", with([&](Inputs& in) { in.changes.pop_back(); })},
  };
  const Inputs unchanged{base};
  const StackEdges first = edges_under(lineage_of(), unchanged);
  EXPECT_EQ(first, (StackEdges{{2, 1}, {3, 2}, {6, 2}, {8, 9}}));
  for (const auto& [what, in] : moved) {
    SCOPED_TRACE(what);
    const Lineage lineage = lineage_of();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(edges_under(lineage, unchanged), first);
    Lineage fresh = lineage_of();
    fresh.stack_edges.reset();
    const StackEdges want = edges_under(fresh, in);
    EXPECT_NE(want, first);
    EXPECT_EQ(edges_under(lineage, in), want);
    EXPECT_EQ(edges_under(lineage, unchanged), first);
  }
  // Edges found with git's answer are not kept: git later telling that a
  // head apart from the lineage holds another is seen at once.
  Inputs asked = with([&](Inputs& in) { in.changes.push_back({12, "l", "main", "hZ", "", false}); });
  const Lineage lineage = lineage_of();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(edges_under(lineage, asked).contains(12));
  asked.git_below = {{"hE", "hZ"}};
  EXPECT_EQ(edges_under(lineage, asked).at(12), 4u);
}

class RepoStepTest : public RepoPassFixture {
 protected:
  std::vector<std::string> wanted(const std::string& name) {
    auto list = read_wanted(ts(), name);
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<std::string>{};
  }
  // The commit each move of the repo was last judged on, by its branch.
  std::map<std::string, std::string> judged_commits(const std::string& repo_name) {
    std::map<std::string, std::string> judged;
    for (const MoveView& v : service->moves.lock()->at(repo_name)) judged[v.from] = judged_commit(v);
    return judged;
  }
  // Opens a pull request onto main from each of `branches` and steps once
  // with no machine, so that every move waits with the commit it was judged
  // on: the heads and those commits, by branch.
  struct Waiting {
    std::map<std::string, std::string> heads;
    std::map<std::string, std::string> judged;
  };
  Waiting open_waiting(const std::string& repo_name, std::initializer_list<const char*> branches) {
    Waiting w;
    for (const char* branch : branches) w.heads[branch] = push_branch(repo_name, branch);
    for (const auto& [branch, head] : w.heads) open_pull(repo_name, branch);
    start();
    EXPECT_TRUE(repo_step(*service, repo(repo_name)).has_value());
    w.judged = judged_commits(repo_name);
    return w;
  }
  // A red lint on the move as its check job was asked for it: on the head
  // it was asked on (`head` when it names none).
  static Judgement red_lint(const JudgedMove& m, const std::string& head) {
    Judgement j;
    j.to = m.to;
    j.to_sha = m.to_sha.value_or("");
    j.head = m.head.value_or(head);
    j.commit = j.head;
    j.config = m.asked_config.value_or("cfg");
    j.checks = {{"lint", CheckState::red, ""}};
    return j;
  }
  // One change's check holds the slot until the test lets it end red on
  // `head`; any other check runs until the test ends. What the checks share
  // outlives the test body: a job may still start while the service stops.
  class HeldRedCheck {
   public:
    HeldRedCheck(TenantService& service, std::string branch, std::string head) : shared_(std::make_shared<Shared>()) {
      shared_->end_held = shared_->may_end.get_future().share();
      set_move_judge(service, [shared = shared_, branch = std::move(branch), head = std::move(head)](
                                  const JudgedMove& m, const JudgeResources&, const EarlyRedHook*,
                                  const LogSink&) -> Result<Judgement> {
        if (m.from != branch || shared->began_once.exchange(true)) {
          while (!shared->ending.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return Judgement{};
        }
        shared->began.set_value();
        shared->end_held.wait();
        return red_lint(m, head);
      });
    }
    HeldRedCheck(const HeldRedCheck&) = delete;
    HeldRedCheck& operator=(const HeldRedCheck&) = delete;
    ~HeldRedCheck() {
      shared_->ending = true;
      release();
    }
    // Whether the held check began within two minutes (asked once).
    bool began() { return shared_->began.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready; }
    // Lets the held check end red.
    void release() {
      if (!shared_->released.exchange(true)) shared_->may_end.set_value();
    }

   private:
    struct Shared {
      std::promise<void> began, may_end;
      std::shared_future<void> end_held;
      std::atomic<bool> began_once{false}, released{false}, ending{false};
    };
    std::shared_ptr<Shared> shared_;
  };
  // A local backend of `capacity` slots, working under the home.
  void local_slots(int capacity) {
    const std::filesystem::path work = home / "work";
    std::filesystem::create_directories(work);
    std::ofstream(home / "backends.yaml", std::ios::trunc) << fmt::format(
        "backends:\n  here: {{kind: local, unsafe_same_user: true, workdir: {}, capacity: {}}}\n", work.string(),
        capacity);
  }
  // Whether the step under way has seen the job of acme/app's `branch` end.
  bool job_ended_in_step(std::string_view branch) {
    auto all = service->ended_moves.lock();
    auto it = all->find("acme/app");
    return it != all->end() && it->second.contains(std::string(branch));
  }
  // Each view's state word, by its branch.
  static std::map<std::string, std::string> states_of(const std::vector<MoveView>& views) {
    std::map<std::string, std::string> state;
    for (const MoveView& v : views) state[v.from] = v.state;
    return state;
  }
  // The digest of the test's branch file, as a verdict books it.
  std::string test_branch_file_digest() {
    auto file = config::parse_branch_file(repo_pass_test::kBranchFile);
    EXPECT_TRUE(file.has_value());
    if (!file) return "";
    auto digest = branch_file_digest(*file);
    EXPECT_TRUE(digest.has_value());
    return digest.value_or("");
  }
  // Books acme/app's move from `from` (head `head`) onto main at `tip` as
  // green on lint, judged on `commit` under `config`.
  bool book_green(const std::string& from, const std::string& head, const std::string& tip, const std::string& commit,
                  const std::string& config) {
    core::MoveVerdict v;
    v.repo = "acme/app";
    v.from = from;
    v.to = "main";
    v.head = head;
    v.to_sha = tip;
    v.commit = commit;
    v.config = config;
    v.green = true;
    v.checks = {{"lint", "green"}};
    v.engine = core::engine_stamp();
    v.at = core::now_unix_secs();
    v.secs = 5;
    return book_move_verdict(ts(), v).has_value();
  }
  // Stores acme/app's own red verdict for `head`, a move from `from` onto
  // `to`, under the digest of the branch file `from` has on main's rules.
  void store_own_red(const std::string& from, const std::string& to, const std::string& head,
                     std::vector<std::pair<std::string, std::string>> checks, std::vector<std::string> reds) {
    BranchFileCache cache;
    auto file = branch_file_for(repo_mirror_path(*service, "acme/app"), from, "main", cache);
    ASSERT_TRUE(file && *file);
    MoveVerdict v;
    v.repo = "acme/app";
    v.from = from;
    v.to = to;
    v.head = head;
    v.commit = head;
    v.checks = std::move(checks);
    v.reds = std::move(reds);
    v.engine = core::engine_stamp();
    v.config = (*file)->digest;
    v.at = 100;
    ASSERT_TRUE(store::write_record_compact(ts(), verdict_file_key("acme/app", head, v.config), v));
  }
};

TEST_F(RepoStepTest, AMoveOutsideTheTargetsIsJudgedOnlyFromAPromotionBranch) {
  Remote& r = add_repo("acme/app");
  // `release` reads its own branch file, which names `release`; the repo
  // lists only `main`.
  r.work.git({"checkout", "-q", "-B", "release", "main"});
  r.work.commit_files({{".ci/default.yaml", std::string("to: release\nchecks:\n  lint: {run: make lint}\n")}},
                      "release files");
  r.work.git({"push", "-q", r.bare.dir().string(), "release"});
  r.work.git({"checkout", "-q", "main"});
  gh.set_branch("acme/app", "release", r.work.rev("release"));
  push_branch("acme/app", "stage");
  open_pull("acme/app", "stage", "release");
  start();

  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_TRUE(stored_moves("acme/app").empty());
  EXPECT_EQ(promotion_branches(*service, "acme/app"), std::set<std::string>{"main"});
  // A change into a branch outside the targets is not taken on: it is no
  // unjudged move.
  auto unjudged = [&] {
    auto table = repo_tables(*service).unjudged_moves.lock();
    auto it = table->find("acme/app");
    return it == table->end() ? std::optional<uint64_t>{} : std::optional<uint64_t>(it->second);
  };
  EXPECT_EQ(unjudged(), std::nullopt);

  // A target promoted into `release` is judged (`release` holds all of
  // `main`, so the move has landed).
  open_pull("acme/app", "main", "release");
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].from, "main");
  EXPECT_EQ(moves[0].to, "release");
  EXPECT_EQ(moves[0].state, "landed");
  EXPECT_EQ(unjudged(), std::nullopt);

  // The queue's promotion hook names further promotion branches.
  OrderHooks hooks;
  hooks.is_promotion = [](TenantService&, std::string_view, std::string_view move) { return move == "stage"; };
  set_order_hooks(*service, hooks);
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  moves = stored_moves("acme/app");
  std::map<std::string, std::string> to_of;
  for (const MoveView& m : moves) to_of[m.from] = m.to;
  EXPECT_EQ(to_of, (std::map<std::string, std::string>{{"main", "release"}, {"stage", "release"}}));
}

// A configuration branch missing on the forge ends nothing early: the
// change waits on its configuration, and the steps after judging still run
// (the repo's view note is added, a stale count of unjudged moves goes).
TEST_F(RepoStepTest, ACheckEndingWhileTheStepJudgesIsActedOnBeforeTheStepEnds) {
  add_repo("acme/app");
  // One slot: the first change's check holds it, the others wait for it.
  local_slots(1);
  const std::string first = push_branch("acme/app", "a-first");
  push_branch("acme/app", "b-second");
  push_branch("acme/app", "c-third");
  for (const char* branch : {"a-first", "b-second", "c-third"}) open_pull("acme/app", branch);
  start();
  // The first change's check runs until the test lets it end red.
  HeldRedCheck held(*service, "a-first", first);

  // The first step starts the first change's check; the others wait.
  ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  ASSERT_TRUE(held.began());

  // In the next step the check ends while the second change is judged.
  const auto ended_in_step = [&] { return job_ended_in_step("a-first"); };
  bool ended = false;
  *repo_tables(*service).before_judging.lock() = [&](std::string_view, std::string_view branch) {
    if (branch != "b-second" || ended) return;
    ended = true;
    held.release();
    ASSERT_TRUE(halvorix::testing::eventually(ended_in_step, std::chrono::seconds(120)));
  };
  auto views = repo_step(*service, repo("acme/app"));
  *repo_tables(*service).before_judging.lock() = nullptr;
  ASSERT_TRUE(views.has_value());
  ASSERT_TRUE(ended);
  // Its red is shown and said by this step, and the slot it gave back went
  // to the next change waiting, in this step.
  std::map<std::string, std::string> state = states_of(*views);
  EXPECT_EQ(state["a-first"], "red");
  const auto said = gh.statuses("acme/app", first);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back().state, "failure") << said.back().description;
  EXPECT_TRUE(job_running_for(*service, "acme/app", "b-second"));
  EXPECT_EQ(state["b-second"], "judging");
  EXPECT_EQ(state["c-third"], "queued");
}

// A check that ends while the step makes the trial merges of a moved target
// is acted on between batches of them, not after all of them: its red is
// judged and the slot it gave back goes to the move left queued, while the
// other moves' merges are still being made.
TEST_F(RepoStepTest, ACheckEndingWhileTheTrialMergesAreMadeIsActedOnBeforeTheyAreAllMade) {
  add_repo("acme/app");
  local_slots(1);
  // a-held holds the one slot until the test lets it end red; b-next is left
  // queued first; the other 38 give the warm more merges than one batch.
  std::map<std::string, std::string> heads;
  heads["a-held"] = push_branch("acme/app", "a-held");
  heads["b-next"] = push_branch("acme/app", "b-next");
  for (int i = 0; i < 38; ++i) {
    const std::string branch = fmt::format("c-{:02}", i);
    heads[branch] = push_branch("acme/app", branch);
  }
  for (const auto& [branch, head] : heads) open_pull("acme/app", branch);
  start();
  HeldRedCheck held(*service, "a-held", heads.at("a-held"));
  ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  ASSERT_TRUE(held.began());

  // Main moves: every waiting move's merge is made again on the new tip.
  push_branch("acme/app", "main", "moved.txt");
  const auto ended_in_step = [&] { return job_ended_in_step("a-held"); };
  std::vector<std::string> judged;
  *repo_tables(*service).before_judging.lock() = [&](std::string_view, std::string_view branch) {
    judged.emplace_back(branch);
  };
  std::vector<size_t> made;
  std::vector<std::vector<std::string>> judged_at;
  *repo_tables(*service).warm_merges_made.lock() = [&](std::string_view, size_t n) {
    made.push_back(n);
    judged_at.push_back(judged);
    if (made.size() != 1) return;
    held.release();
    ASSERT_TRUE(halvorix::testing::eventually(ended_in_step, std::chrono::seconds(120)));
  };
  auto views = repo_step(*service, repo("acme/app"));
  *repo_tables(*service).warm_merges_made.lock() = nullptr;
  *repo_tables(*service).before_judging.lock() = nullptr;
  ASSERT_TRUE(views.has_value());
  ASSERT_GE(made.size(), 2u) << "the 39 moves' merges in batches";
  EXPECT_LT(made.front(), made.back());
  // Before the second batch: a-held judged red, and the queued moves judged
  // for its slot until one waits again.
  EXPECT_TRUE(judged_at[0].empty());
  EXPECT_EQ(judged_at[1], (std::vector<std::string>{"a-held", "b-next", "c-00"}));
  EXPECT_TRUE(job_running_for(*service, "acme/app", "b-next"));
  std::map<std::string, std::string> state = states_of(*views);
  EXPECT_EQ(state["a-held"], "red");
  EXPECT_EQ(state["b-next"], "judging");
  EXPECT_EQ(state["c-00"], "queued");
}

// A slot given back early in a step goes to the move the last step left
// waiting for a machine, before the step's judging comes to it in turn:
// the step empties the queue when it begins and admits again as it judges,
// so that move would otherwise wait behind every move ahead of it.
TEST_F(RepoStepTest, ASlotGivenBackGoesToTheMoveTheLastStepLeftQueued) {
  add_repo("acme/app");
  local_slots(2);
  // Judged in name order: a-held holds a slot until the test lets it end;
  // b-red ends red at once; c-next takes the slot b-red gave back and holds
  // it; d-last is left queued by the first step.
  std::map<std::string, std::string> heads;
  for (const char* branch : {"a-held", "b-red", "c-next", "d-last"}) heads[branch] = push_branch("acme/app", branch);
  for (const auto& [branch, head] : heads) open_pull("acme/app", branch);
  start();
  struct Shared {
    std::promise<void> may_end;
    std::shared_future<void> end_held;
    std::atomic<bool> released{false}, ending{false};
    std::atomic<int> began{0};
  };
  auto shared = std::make_shared<Shared>();
  shared->end_held = shared->may_end.get_future().share();
  set_move_judge(*service, [shared, heads](const JudgedMove& m, const JudgeResources&, const EarlyRedHook*,
                                           const LogSink&) -> Result<Judgement> {
    ++shared->began;
    if (m.from == "a-held") {
      shared->end_held.wait();
    } else if (m.from != "b-red") {
      while (!shared->ending.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return Judgement{};
    }
    return red_lint(m, heads.at(m.from));
  });
  struct EndChecks {
    std::shared_ptr<Shared> shared;
    ~EndChecks() {
      shared->ending = true;
      if (!shared->released.exchange(true)) shared->may_end.set_value();
    }
  } end_checks{shared};

  ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  // b-red's check ended and its slot went to c-next; d-last waits.
  ASSERT_TRUE(halvorix::testing::eventually(
      [&] { return job_running_for(*service, "acme/app", "c-next") && shared->began.load() == 3; },
      std::chrono::seconds(120)));
  ASSERT_FALSE(job_running_for(*service, "acme/app", "d-last"));
  // b-red's end may have come after the first step was done with its moves:
  // a step acts on it, and d-last stays queued.
  ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  ASSERT_FALSE(job_running_for(*service, "acme/app", "d-last"));

  // In the next step a-held's check ends while a-held is judged in turn.
  const auto ended_in_step = [&] { return job_ended_in_step("a-held"); };
  std::vector<std::string> judged;
  *repo_tables(*service).before_judging.lock() = [&](std::string_view, std::string_view branch) {
    judged.emplace_back(branch);
    if (branch != "a-held" || shared->released.exchange(true)) return;
    shared->may_end.set_value();
    ASSERT_TRUE(halvorix::testing::eventually(ended_in_step, std::chrono::seconds(120)));
  };
  auto views = repo_step(*service, repo("acme/app"));
  *repo_tables(*service).before_judging.lock() = nullptr;
  ASSERT_TRUE(views.has_value());
  // a-held's red is judged at once, and the slot it gave back goes to d-last
  // before the moves between them are judged; d-last is not judged again.
  EXPECT_EQ(judged, (std::vector<std::string>{"a-held", "a-held", "d-last", "b-red", "c-next"}));
  EXPECT_TRUE(job_running_for(*service, "acme/app", "d-last"));
  std::map<std::string, std::string> state = states_of(*views);
  EXPECT_EQ(state["a-held"], "red");
  EXPECT_EQ(state["b-red"], "red");
  EXPECT_EQ(state["d-last"], "judging");
  const auto said = gh.statuses("acme/app", heads["a-held"]);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back().state, "failure") << said.back().description;
}

// The step takes the repo's queued moves out and queues again what still
// waits: when they end the step as they began it, none of that counts as a
// write of the service's state; when the refill changed an entry, it counts
// once.
TEST_F(RepoStepTest, AQueueRefilledAsItWasCountsNoWriteAndAChangedOneCountsOnce) {
  add_repo("acme/app");
  local_slots(1);
  for (const char* branch : {"a-runs", "b-waits", "c-waits"}) {
    push_branch("acme/app", branch);
    open_pull("acme/app", branch);
  }
  start();
  auto ending = std::make_shared<std::atomic<bool>>(false);
  set_move_judge(*service, [ending](const JudgedMove&, const JudgeResources&, const EarlyRedHook*,
                                    const LogSink&) -> Result<Judgement> {
    while (!ending->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Judgement{};
  });
  struct End {
    std::shared_ptr<std::atomic<bool>> ending;
    ~End() { *ending = true; }
  } end{ending};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  const auto queued = [&] {
    std::vector<std::string> out;
    for (const WaitEntry& e : *service->waiting_queue.read()) out.push_back(e.from);
    return out;
  };
  ASSERT_EQ(queued(), (std::vector<std::string>{"b-waits", "c-waits"}));

  static std::mutex mu;
  static std::vector<std::string> writers;
  const auto queue_writes_of_step = [&] {
    {
      std::lock_guard lock(mu);
      writers.clear();
    }
    bound::WriteEpoch::probe().store(+[](const bound::WriteEpoch&, const std::source_location& at) {
      std::lock_guard lock(mu);
      // The queue's writers, the step's taking out among them, write there.
      if (std::string_view(at.file_name()).ends_with("admission.cpp"))
        writers.push_back(fmt::format("{}:{} {}", at.file_name(), at.line(), at.function_name()));
    });
    const auto stepped = repo_step(*service, repo("acme/app"));
    bound::WriteEpoch::probe().store(nullptr);
    EXPECT_TRUE(stepped.has_value());
    std::lock_guard lock(mu);
    return writers;
  };
  const std::vector<std::string> unchanged = queue_writes_of_step();
  for (const std::string& w : unchanged) ADD_FAILURE() << "an unchanged refill wrote at " << w;
  EXPECT_EQ(queued(), (std::vector<std::string>{"b-waits", "c-waits"}));

  // A new head on a queued move: its entry is queued again for that head.
  push_branch("acme/app", "c-waits");
  // (The new head's first ask is noted beside it.)
  std::vector<std::string> changed = queue_writes_of_step();
  std::erase_if(changed, [](const std::string& w) { return w.contains("note_first_asked"); });
  ASSERT_EQ(changed.size(), 1u) << ::testing::PrintToString(changed);
  EXPECT_TRUE(changed[0].contains("QueueRefillRound")) << changed[0];
  EXPECT_EQ(queued(), (std::vector<std::string>{"b-waits", "c-waits"}));
}

// Once the steps have settled, a step that meets nothing new writes none of
// the service's state: no guarded value, no store record, no priority
// change, for a hooked repo and a polled one, with a move running, one
// queued and one red. Each single change after that moves the mark, and
// the repo settles again.
TEST_F(RepoStepTest, AStepWithNothingNewMovesNoWriteMarkAndEachChangeMovesIt) {
  add_repo("acme/app");
  add_repo("acme/lib");
  local_slots(1);
  std::map<std::string, uint64_t> numbers;
  for (const char* branch : {"a-runs", "b-waits", "c-red"}) {
    push_branch("acme/app", branch);
    numbers[branch] = open_pull("acme/app", branch);
  }
  push_branch("acme/lib", "d-waits");
  numbers["d-waits"] = open_pull("acme/lib", "d-waits");
  auto clock = std::make_shared<testing::SetClock>(core::now_unix_secs());
  start(clock);
  events::EventsHooks hooks = *events::events_hooks(*service);
  hooks.webhook_live = [](TenantService&, std::string_view r) { return r == "acme/app"; };
  events::set_events_hooks(*service, hooks);
  // The first check to start holds the one slot until the test ends.
  struct Held {
    std::atomic<int> started{0};
    std::atomic<bool> ending{false};
  };
  auto held = std::make_shared<Held>();
  set_move_judge(*service, [held](const JudgedMove&, const JudgeResources&, const EarlyRedHook*,
                                  const LogSink&) -> Result<Judgement> {
    ++held->started;
    while (!held->ending.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Judgement{};
  });
  struct End {
    std::shared_ptr<Held> held;
    ~End() { held->ending = true; }
  } end{held};

  ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  // c-red's judged commit gets a red verdict.
  {
    const std::map<std::string, std::string> judged = judged_commits("acme/app");
    core::MoveVerdict v = verdict_under("acme/app", "c-red", remotes.at("acme/app").work.rev("c-red"),
                                        judged.at("c-red"), repo_pass_test::kBranchFile);
    v.checks = {{"lint", "red"}};
    v.reds = {"lint"};
    ASSERT_TRUE(book_move_verdict(ts(), v).has_value());
  }
  service_test::eventually([&] { return held->started.load() == 1; });

  static std::mutex mu;
  static std::vector<std::string> writers;
  // One step of `name`: the mark before and after it, with who wrote.
  const auto step = [&](const std::string& name) {
    {
      std::lock_guard lock(mu);
      writers.clear();
    }
    bound::WriteEpoch::probe().store(+[](const bound::WriteEpoch&, const std::source_location& at) {
      std::lock_guard lock(mu);
      writers.push_back(fmt::format("{}:{}", at.file_name(), at.line()));
    });
    seam::store_write_probe().store(+[](std::string_view key) {
      std::lock_guard lock(mu);
      writers.push_back(fmt::format("store {}", key));
    });
    const StateWritesMark before = state_writes_mark(*service);
    const auto stepped = repo_step(*service, repo(name));
    const StateWritesMark after = state_writes_mark(*service);
    bound::WriteEpoch::probe().store(nullptr);
    seam::store_write_probe().store(nullptr);
    EXPECT_TRUE(stepped.has_value()) << name;
    std::lock_guard lock(mu);
    return std::tuple{before, after, writers};
  };
  // Steps both repos in turn until a round of both writes nothing, four
  // rounds at most (a step of one may change what the other shows: the
  // queue is shared).
  const auto settle = [&](const std::string& what) {
    std::vector<std::string> wrote;
    for (int round = 0; round < 4; ++round) {
      wrote.clear();
      for (const char* name : {"acme/app", "acme/lib"}) {
        const auto [before, after, who] = step(name);
        if (before != after) wrote.push_back(fmt::format("{}: {}", name, ::testing::PrintToString(who)));
      }
      if (wrote.empty()) return;
    }
    ADD_FAILURE() << what << ": the steps still write: " << ::testing::PrintToString(wrote);
  };
  settle("the first steps");
  const std::map<std::string, std::string> states = states_of(service->moves.read()->at("acme/app"));
  EXPECT_EQ(states.at("a-runs"), "judging");
  EXPECT_EQ(states.at("b-waits"), "queued");
  EXPECT_EQ(states.at("c-red"), "red");
  EXPECT_EQ(states_of(service->moves.read()->at("acme/lib")).at("d-waits"), "queued");
  // Settled, a step with nothing new writes nothing, again and again.
  for (int round = 0; round < 2; ++round)
    for (const char* name : {"acme/app", "acme/lib"}) {
      const auto [before, after, who] = step(name);
      EXPECT_EQ(after.guarded, before.guarded) << name << ::testing::PrintToString(who);
      EXPECT_EQ(after.stored, before.stored) << name << ::testing::PrintToString(who);
      EXPECT_EQ(after.priorities, before.priorities) << name;
    }

  auto client = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(),
                                         forge::direct_transport(gh.ca_pem()), nullptr);
  struct Change {
    std::string what;
    std::string repo;
    std::function<void()> make;
    // What the step took in, as the service holds it after the step.
    std::function<bool()> taken_in;
  };
  // The listed change of `name` from `branch`.
  const auto listed = [&](const std::string& name, const std::string& branch) {
    for (const OpenChange& c : listed_changes_of(*service, name))
      if (c.from() == branch) return c;
    return OpenChange{};
  };
  std::string lib_head, app_head;
  const std::vector<Change> changes{
      {"a new head on the polled repo", "acme/lib", [&] { lib_head = push_branch("acme/lib", "d-waits"); },
       [&] { return listed("acme/lib", "d-waits").head() == lib_head; }},
      {"a label", "acme/app",
       [&] { ASSERT_TRUE(client->set_label("acme/app", numbers["c-red"], "hold", true).has_value()); },
       [&] { return listed("acme/app", "c-red").change.labels == std::vector<std::string>{"hold"}; }},
      {"a priority asked", "acme/lib",
       [&] {
         ASSERT_TRUE(write_priorities(*service, "acme/lib",
                                      Priorities{{numbers["d-waits"], PriorityChoice{"ann", clock->now_secs()}}})
                         .has_value());
       },
       [&] { return is_put_first(*service, "acme/lib", "d-waits"); }},
      {"a webhook delivery of a new head on a queued move", "acme/app",
       [&] {
         // What the intake notes of a push past its signature check, and
         // the fetch it owes the hooked repo's mirror.
         app_head = push_branch("acme/app", "b-waits");
         WebhookState& state = webhook_state_of(*service);
         state.last_delivery.lock()->insert_or_assign("acme/app", DeliveryNote{clock->now_secs(), "push", "d-1"});
         (void)open_list_event_for(state, "acme/app", forge::event::Push{"acme/app", "b-waits", app_head});
         note_fetch_owed(*service, "acme/app");
       },
       [&] { return listed("acme/app", "b-waits").head() == app_head; }},
  };
  for (const Change& c : changes) {
    const StateWritesMark before = state_writes_mark(*service);
    c.make();
    const auto [step_before, after, who] = step(c.repo);
    EXPECT_NE(after, before) << c.what;
    // The step itself takes the change in.
    EXPECT_NE(after, step_before) << c.what << ": the step wrote nothing of it";
    EXPECT_TRUE(c.taken_in()) << c.what;
    settle(c.what);
  }
}

// A check of the train's that ends while the train steps is acted on by
// the same step: the train steps again on the moves' latest judging and
// lands the batch that passed, and the move it landed before does not ride,
// or land, again. The move whose batch ended is not judged again for it.
TEST_F(RepoStepTest, ABatchPassingWhileTheTrainStepsLandsInTheSameStep) {
  Remote& r = add_repo("acme/app");
  // No machine yet: both moves wait, with the commits they are judged on.
  auto [heads, judged] = open_waiting("acme/app", {"a", "b"});
  ASSERT_FALSE(judged["a"].empty());
  ASSERT_FALSE(judged["b"].empty());

  const std::string digest = test_branch_file_digest();
  ASSERT_FALSE(digest.empty());
  const std::string tip = r.work.rev("main");
  const auto book = [this, &heads, &tip](const std::string& from, const std::string& commit,
                                         const std::string& config) {
    return this->book_green(from, heads.at(from), tip, commit, config);
  };
  // Both passed on their own: a's own merge is the train's first prefix and
  // lands at once; b rides on it in a batch, whose check waits for the test.
  ASSERT_TRUE(book("a", judged["a"], digest));
  ASSERT_TRUE(book("b", judged["b"], digest));
  std::ofstream(home / "backends.yaml", std::ios::trunc)
      << "backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 4}\n";
  struct Shared {
    std::mutex mu;
    std::vector<TrainJobRequest> started;
    std::atomic<bool> released{false};
  };
  auto shared = std::make_shared<Shared>();
  *service->job_body_override.lock() = [shared, book](const TrainJobRequest& req) -> TrainJobBody {
    {
      std::lock_guard lock(shared->mu);
      shared->started.push_back(req);
    }
    return [shared, book, req](const ServiceHandle&, const JobContext&, std::filesystem::path,
                               const JobHandle& handle, const std::function<void(std::string_view)>&) -> Status {
      while (!shared->released.load() && !handle.cancel_flag().is_cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!handle.cancel_flag().is_cancelled()) (void)book(req.from, req.train_commit, req.train_key);
      return ok();
    };
  };
  const auto ended_in_step = [&] { return job_ended_in_step("b"); };
  std::atomic<int> judged_after_batch{0};
  *repo_tables(*service).before_judging.lock() = [&](std::string_view, std::string_view branch) {
    if (shared->released.load() && branch == "b") ++judged_after_batch;
  };
  size_t trains = 0;
  *repo_tables(*service).after_train.lock() = [&](std::string_view) {
    if (++trains != 1) return;
    {
      std::lock_guard lock(shared->mu);
      ASSERT_EQ(shared->started.size(), 1u);
      EXPECT_EQ(shared->started.front().from, "b");
      EXPECT_TRUE(shared->started.front().batch);
    }
    EXPECT_EQ(r.bare.rev("main"), judged["a"]);
    shared->released = true;
    ASSERT_TRUE(halvorix::testing::eventually(ended_in_step, std::chrono::seconds(120)));
  };
  auto views = repo_step(*service, repo("acme/app"));
  *repo_tables(*service).after_train.lock() = nullptr;
  *repo_tables(*service).before_judging.lock() = nullptr;
  shared->released = true;
  ASSERT_TRUE(views.has_value());
  EXPECT_GE(trains, 2u);
  EXPECT_EQ(judged_after_batch.load(), 0) << "the train stepped again on b's judging";
  std::string batch;
  {
    std::lock_guard lock(shared->mu);
    ASSERT_FALSE(shared->started.empty());
    batch = shared->started.front().train_commit;
  }
  EXPECT_EQ(r.bare.rev("main"), batch);
  std::map<std::string, std::string> state = states_of(*views);
  EXPECT_EQ(state["a"], "landed");
  EXPECT_EQ(state["b"], "landed");
  // Each change's landing is booked once.
  auto records = core::read_usage_records(ts(), "0000-00-00", "9999-12-31");
  ASSERT_TRUE(records.has_value());
  std::map<std::string, int> landings;
  for (const core::Record& rec : core::fold_usage_records(std::move(*records)))
    if (rec.check.empty() && rec.minutes == 0) ++landings[rec.move];
  EXPECT_EQ(landings, (std::map<std::string, int>{{"a→main", 1}, {"b→main", 1}}));
}

// The check of the prefix behind a landing batch is asked for once nothing
// but the push stands in the landing's way, before the push, and as the
// train asks after a landing that went through (one landed: a batch of 1,
// asked behind a's commit). A push that then does not go through leaves
// that check standing: the chain on the unmoved tip makes the same commit.
struct BehindLanding {
  std::vector<TrainJobRequest> asked;
  bool asked_before_push = false;
  uint8_t job_after = 2;  // job_state_for_commit of the asked commit after the step
  std::string tip, main, a_commit;
};

class BehindLandingTest : public RepoStepTest {
 protected:
  // a passed on its own and its prefix lands at once; b rides behind it,
  // its batch's check held until the step is done. `refused`: main's
  // receive hook refuses every push.
  BehindLanding step_with_b_behind(bool refused) {
    BehindLanding got;
    Remote& r = add_repo("acme/app");
    auto [heads, judged] = open_waiting("acme/app", {"a", "b"});
    const std::string digest = test_branch_file_digest();
    got.tip = r.work.rev("main");
    got.a_commit = judged["a"];
    EXPECT_FALSE(got.a_commit.empty());
    EXPECT_TRUE(book_green("a", heads.at("a"), got.tip, judged["a"], digest));
    EXPECT_TRUE(book_green("b", heads.at("b"), got.tip, judged["b"], digest));
    if (refused) {
      const std::filesystem::path hook = r.bare.dir() / "hooks" / "pre-receive";
      std::ofstream(hook, std::ios::trunc) << "#!/bin/sh\nexit 1\n";
      std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    }
    std::ofstream(home / "backends.yaml", std::ios::trunc)
        << "backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 4}\n";
    struct Shared {
      std::mutex mu;
      std::vector<TrainJobRequest> asked;
      std::atomic<bool> released{false};
    };
    auto shared = std::make_shared<Shared>();
    *service->job_body_override.lock() = [shared](const TrainJobRequest& req) -> TrainJobBody {
      {
        std::lock_guard lock(shared->mu);
        shared->asked.push_back(req);
      }
      return [shared](const ServiceHandle&, const JobContext&, std::filesystem::path, const JobHandle& handle,
                      const std::function<void(std::string_view)>&) -> Status {
        while (!shared->released.load() && !handle.cancel_flag().is_cancelled())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ok();
      };
    };
    const auto asked_b = [&] {
      std::lock_guard lock(shared->mu);
      return std::any_of(shared->asked.begin(), shared->asked.end(),
                         [](const TrainJobRequest& q) { return q.from == "b"; });
    };
    set_landing_probe([&](std::string_view point) {
      if (point == "pushing") got.asked_before_push = halvorix::testing::eventually(asked_b, std::chrono::seconds(60));
    });
    auto views = repo_step(*service, repo("acme/app"));
    set_landing_probe(nullptr);
    {
      std::lock_guard lock(shared->mu);
      got.asked = shared->asked;
    }
    if (!got.asked.empty()) got.job_after = job_state_for_commit(*service, "acme/app", got.asked.front().train_commit);
    shared->released = true;
    *service->job_body_override.lock() = nullptr;
    EXPECT_TRUE(views.has_value());
    got.main = r.bare.rev("main");
    return got;
  }
};

// The batch's pass chance is the first estimate's, 0.8: a batch of 1
// expects 0.8 merges.
void expect_asked_behind_a(const BehindLanding& got) {
  EXPECT_TRUE(got.asked_before_push);
  ASSERT_FALSE(got.asked.empty());
  EXPECT_EQ(got.asked.front().from, "b");
  EXPECT_TRUE(got.asked.front().batch);
  EXPECT_DOUBLE_EQ(got.asked.front().expected_merges, 0.8);
  EXPECT_EQ(got.asked.front().behind, std::optional<std::string>(got.a_commit));
  EXPECT_NE(got.job_after, 2) << "the check behind the batch was cancelled";
}

TEST_F(BehindLandingTest, ThePrefixBehindIsAskedForBeforeThePush) {
  const BehindLanding got = step_with_b_behind(false);
  EXPECT_EQ(got.main, got.a_commit);
  expect_asked_behind_a(got);
}

TEST_F(BehindLandingTest, APushRefusedLeavesThePrefixBehindAskedBeforeIt) {
  const BehindLanding got = step_with_b_behind(true);
  EXPECT_EQ(got.main, got.tip);
  expect_asked_behind_a(got);
}

// A move's own check that ends while the train steps is acted on before the
// train is done: its red is judged and said between the train's sub-steps,
// while the batch the train started still runs.
TEST_F(RepoStepTest, AnOwnCheckEndingWhileTheTrainStepsIsSaidBeforeTheTrainIsDone) {
  Remote& r = add_repo("acme/app");
  // No machine yet: the moves wait, with the commits they are judged on.
  auto [heads, judged] = open_waiting("acme/app", {"a", "b", "c-own"});
  ASSERT_FALSE(judged["a"].empty());
  ASSERT_FALSE(judged["b"].empty());

  const std::string digest = test_branch_file_digest();
  ASSERT_FALSE(digest.empty());
  const std::string tip = r.work.rev("main");
  for (const char* from : {"a", "b"}) ASSERT_TRUE(book_green(from, heads.at(from), tip, judged[from], digest));
  // a and b passed on their own: a lands at once, b rides on it in a batch
  // whose check runs until the test ends. c-own's own check runs until the
  // train starts that batch, then ends red.
  local_slots(4);
  struct Shared {
    std::promise<void> began, may_end;
    std::shared_future<void> end_own;
    std::atomic<bool> released{false}, ending{false};
  };
  auto shared = std::make_shared<Shared>();
  shared->end_own = shared->may_end.get_future().share();
  const std::string own_head = heads["c-own"];
  set_move_judge(*service, [shared, own_head](const JudgedMove& m, const JudgeResources&, const EarlyRedHook*,
                                              const LogSink&) -> Result<Judgement> {
    if (m.from != "c-own") return Judgement{};
    shared->began.set_value();
    shared->end_own.wait();
    return red_lint(m, own_head);
  });
  const auto own_ended = [&] { return job_ended_in_step("c-own"); };
  std::atomic<int> batches{0};
  *service->job_body_override.lock() = [&, shared](const TrainJobRequest&) -> TrainJobBody {
    if (++batches == 1 && !shared->released.exchange(true)) {
      shared->may_end.set_value();
      EXPECT_TRUE(halvorix::testing::eventually(own_ended, std::chrono::seconds(120)));
    }
    return [shared](const ServiceHandle&, const JobContext&, std::filesystem::path, const JobHandle& handle,
                    const std::function<void(std::string_view)>&) -> Status {
      while (!shared->ending.load() && !handle.cancel_flag().is_cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return ok();
    };
  };
  struct EndChecks {
    std::shared_ptr<Shared> shared;
    ~EndChecks() {
      shared->ending = true;
      if (!shared->released.exchange(true)) shared->may_end.set_value();
    }
  } end_checks{shared};
  // When the train is done, c-own's red is said already.
  std::vector<std::string> said_after_train;
  size_t trains = 0;
  *repo_tables(*service).after_train.lock() = [&](std::string_view) {
    if (++trains != 1) return;
    for (const auto& s : gh.statuses("acme/app", own_head)) said_after_train.push_back(s.state);
  };
  auto views = repo_step(*service, repo("acme/app"));
  *repo_tables(*service).after_train.lock() = nullptr;
  *service->job_body_override.lock() = nullptr;
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(shared->began.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_GE(batches.load(), 1);
  EXPECT_EQ(r.bare.rev("main"), judged["a"]);
  ASSERT_FALSE(said_after_train.empty());
  EXPECT_EQ(said_after_train.back(), "failure");
  std::map<std::string, std::string> state = states_of(*views);
  EXPECT_EQ(state["a"], "landed");
  EXPECT_EQ(state["c-own"], "red");
}

// A move's own check that ends while the train lands a batch is acted on
// while the landing waits on the forge: the landing is held once it pushed
// until c-own's red is said, which only a step acting beside the landing
// can do.
TEST_F(RepoStepTest, AnOwnCheckEndingWhileABatchLandsIsSaidBeforeTheLandingEnds) {
  Remote& r = add_repo("acme/app");
  auto [heads, judged] = open_waiting("acme/app", {"a", "c-own"});
  ASSERT_FALSE(judged["a"].empty());
  const std::string digest = test_branch_file_digest();
  ASSERT_FALSE(digest.empty());
  ASSERT_TRUE(book_green("a", heads.at("a"), r.work.rev("main"), judged["a"], digest));
  local_slots(4);
  // c-own's own check runs until the landing of a has pushed, then ends red.
  std::promise<void> may_end;
  std::shared_future<void> end_own = may_end.get_future().share();
  bool released = false;
  struct Release {
    std::promise<void>& p;
    bool& done;
    ~Release() {
      if (!done) p.set_value();
    }
  } release{may_end, released};
  const std::string own_head = heads["c-own"];
  set_move_judge(*service, [end_own, own_head](const JudgedMove& m, const JudgeResources&, const EarlyRedHook*,
                                               const LogSink&) -> Result<Judgement> {
    if (m.from != "c-own") return Judgement{};
    end_own.wait();
    return red_lint(m, own_head);
  });
  const auto said_red = [&] {
    const auto said = gh.statuses("acme/app", own_head);
    return !said.empty() && said.back().state == "failure";
  };
  std::atomic<bool> held{false}, said_while_held{false};
  set_landing_probe([&](std::string_view point) {
    if ((point != "pushed" && point != "merged") || held.exchange(true)) return;
    released = true;
    may_end.set_value();
    said_while_held = halvorix::testing::eventually(said_red, std::chrono::seconds(60));
  });
  auto views = repo_step(*service, repo("acme/app"));
  set_landing_probe(nullptr);
  ASSERT_TRUE(views.has_value());
  ASSERT_TRUE(held.load());
  EXPECT_EQ(r.bare.rev("main"), judged["a"]);
  EXPECT_TRUE(said_while_held.load());
  std::map<std::string, std::string> state = states_of(*views);
  EXPECT_EQ(state["a"], "landed");
  EXPECT_EQ(state["c-own"], "red");
}

TEST_F(RepoStepTest, AMissingConfigBranchStillRunsTheStepsAfterJudging) {
  add_repo("acme/app");
  read_config_from("acme/app", "ci-config");
  push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  start();
  (*repo_tables(*service).unjudged_moves.lock())["acme/app"] = 3;
  (*repo_tables(*service).repo_view_notes.lock())["acme/app"] = "the repo's note";

  auto views = repo_step(*service, repo("acme/app"));
  ASSERT_TRUE(views.has_value()) << views.error().to_string();
  ASSERT_EQ(views->size(), 1u);
  const MoveView& v = views->front();
  EXPECT_EQ(v.state, "waiting");
  EXPECT_TRUE(v.why.starts_with("its branch files cannot be read: its configuration branch `ci-config`")) << v.why;
  EXPECT_TRUE(v.why.ends_with("; the repo's note")) << v.why;
  EXPECT_FALSE(repo_tables(*service).unjudged_moves.lock()->contains("acme/app"));
  EXPECT_TRUE(repo_tables(*service).config_problems.lock()->contains("acme/app"));
}

TEST_F(RepoStepTest, AnAskAfterTheStepReadTheForgeKeepsAMissingBranchWanted) {
  Remote& r = add_repo("acme/app");
  push_config_branch("acme/app");
  Repo edited = repo("acme/app");
  edited.config = ConfigSource::branch;
  ASSERT_TRUE(save_repo(ts(), edited, std::nullopt).has_value());
  // On the forge, not yet in the mirror.
  gh.set_branch("acme/app", "late", r.work.rev("main"));
  start();

  // Asks check the forge first and say so when they cannot.
  auto missing = ask_branch_checks(*service, "acme/app", "nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "branch `nowhere` is not on acme/app: nothing was asked. Push it (`git push -u origin nowhere`), then run "
            "`halvorix done` again");
  EXPECT_EQ(ask_branch_checks(*service, "acme/none", "late").error().to_string(), "acme/none is not registered");

  // An ask before the repo's first step: no mark yet, the want stays.
  ASSERT_TRUE(ask_branch_checks(*service, "acme/app", "late").has_value());
  EXPECT_EQ(wanted("acme/app"), std::vector<std::string>{"late"});
  ASSERT_EQ(mark_change_wanted(*service, "acme/app", "late"), true);
  EXPECT_EQ(wanted("acme/app"), std::vector<std::string>{"late"});

  // The pass reads the forge after that ask: the branch is served and gone.
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].state, "gone");
  EXPECT_TRUE(wanted("acme/app").empty());
  ASSERT_TRUE(ask_mark_of(*service, "acme/app").has_value());

  // Asked again once the step has read the forge: judging the missing
  // branch keeps it wanted and says it is read next.
  ASSERT_TRUE(ask_branch_checks(*service, "acme/app", "late").has_value());
  EXPECT_EQ(ask_number_of(*service, "acme/app", "late"), ask_mark_of(*service, "acme/app"));
  const Repo current = repo("acme/app");
  const std::vector<OpenChange> none;
  MoveStepContext ctx{current, repo_mirror_path(*service, "acme/app"), nullptr, ts(), none, {}, {}, {}, {}, {}, {}, {}};
  auto judged = judge_moves(*service, ctx, "late", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(judged.has_value()) << judged.error().to_string();
  ASSERT_TRUE(judged->has_value());
  EXPECT_EQ((*judged)->state, "waiting");
  EXPECT_EQ((*judged)->why, "asked for after this pass read the forge: its branch is read next");
  EXPECT_EQ(wanted("acme/app"), std::vector<std::string>{"late"});

  // A later step's mark makes it an older ask: taken off, the move is gone.
  note_ask_mark(*service, "acme/app");
  judged = judge_moves(*service, ctx, "late", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(judged.has_value() && judged->has_value());
  EXPECT_EQ((*judged)->state, "gone");
  EXPECT_EQ((*judged)->why, "");
  EXPECT_TRUE(wanted("acme/app").empty());
  EXPECT_EQ(ask_number_of(*service, "acme/app", "late"), std::nullopt);

  // Without the wanted flag the list is not touched.
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "late", true).has_value());
  judged = judge_moves(*service, ctx, "late", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(judged.has_value() && judged->has_value());
  EXPECT_EQ((*judged)->state, "gone");
  EXPECT_EQ(wanted("acme/app"), std::vector<std::string>{"late"});
}

// An asked branch whose change could not be opened says so until its retry
// comes: the seconds to it are filled when its row is shown, and the step
// is told the instant it retries, not the next second.
TEST_F(RepoStepTest, AFailedAskSaysWhenItIsTriedAgainWhenShown) {
  add_repo("acme/app");
  auto clock = std::make_shared<testing::SetClock>(1'000'000);
  start(clock);
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "late", true).has_value());
  (*service->asks.ask_failures.lock())[{"acme/app", "late"}] =
      AskTables::AskFailure{1'000'045, 2, "the forge refused: boom"};
  const auto step = [&] {
    return asks_step(*service, repo("acme/app"), repo_mirror_path(*service, "acme/app"), ts(), {});
  };
  std::optional<uint64_t> turns;
  Result<std::vector<MoveView>> rows = [&] {
    const core::ClockWatch watch;
    auto made = step();
    turns = watch.turns_at();
    return made;
  }();
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().state, "error");
  EXPECT_EQ(turns, std::optional<uint64_t>(1'000'045));
  EXPECT_EQ(shown_view(rows->front(), 1'000'000).why, "the forge refused: boom; tried again in 45 s");
  EXPECT_EQ(shown_view(rows->front(), 1'000'040).why, "the forge refused: boom; tried again in 5 s");
  // Judged again 40 s later, it reads the same when shown then.
  clock->advance(40);
  auto later = step();
  ASSERT_TRUE(later.has_value() && later->size() == 1u);
  EXPECT_EQ(*later, *rows);
}

TEST_F(RepoStepTest, AHeldListingJudgesTheStoredChangesAtTheMirrorsHeads) {
  Remote& r = add_repo("acme/app");
  push_branch("acme/app", "a");
  push_branch("acme/app", "b");
  open_pull("acme/app", "a");
  open_pull("acme/app", "b");
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  ASSERT_EQ(stored_moves("acme/app").size(), 2u);

  // `a` moves on and `b` is deleted, while the forge budget holds the list.
  const std::string moved = push_branch("acme/app", "a");
  r.bare.git({"update-ref", "-d", "refs/heads/b"});
  forge->hold_listings = true;
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].from, "a");
  EXPECT_EQ(moves[0].head, moved);

  // With no list kept, a held listing ends the step.
  forge->hold_listings = false;
  add_repo("acme/new");
  forge->hold_listings = true;
  auto stepped = repo_step(*service, repo("acme/new"));
  ASSERT_FALSE(stepped.has_value());
  EXPECT_NE(seam::find_held(stepped.error()), nullptr);
}

TEST_F(RepoStepTest, AStepDropsTheChangeLookupsOfTheListItReplaced) {
  add_repo("acme/app");
  push_branch("acme/app", "a");
  open_pull("acme/app", "a");
  start();
  ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  remember_open_change(*service, "acme/app", "a", std::nullopt);
  (*service->change_lookup_cache.lock())[{"acme/web", "x"}] = {1, std::nullopt};

  // A step over the same changes keeps the lookups made under them.
  ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  EXPECT_TRUE(recall_open_change(*service, "acme/app", "a"));

  // A new change: the repo's lookups of the list before go, another repo's stay.
  push_branch("acme/app", "b");
  open_pull("acme/app", "b");
  ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  auto cache = service->change_lookup_cache.lock();
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_TRUE(cache->contains({"acme/web", "x"}));
}

TEST_F(RepoStepTest, ARepoTakenOutUnderItsPassFinishesThePass) {
  add_repo("acme/app");
  push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  start();
  const Repo started = repo("acme/app");
  ASSERT_TRUE(remove_repo(ts(), "acme/app").has_value());

  ASSERT_EQ(repo_pass(*service, started), std::nullopt);
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].from, "feat");
  // The views held, shown now, are what the file holds.
  EXPECT_EQ(shown_views(service->moves.lock()->at("acme/app"), service->now_secs()), moves);
  EXPECT_EQ(repo_tables(*service).last_pass_at.lock()->at("acme/app"), moves[0].as_of);
  EXPECT_FALSE(service->pass_progress.lock()->contains("acme/app"));
}

TEST_F(RepoStepTest, HalfDoneBookingsAreFinishedAndVerdictsIndexedByHead) {
  add_repo("acme/app");
  start();
  MoveVerdict v;
  v.repo = "acme/app";
  v.from = "fix";
  v.to = "main";
  v.head = "h1";
  v.commit = "c1";
  v.green = true;
  v.config = "cfg";
  v.at = 100;
  // A journal written, nothing of it carried out: the daemon was killed.
  ASSERT_TRUE(seam::store_write(ts(), "bookings/acme__app/1.json",
                                booking_journal_text("acme/app", verdict_booking_steps(ts(), v))));
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(verdict_for_head(ts(), "acme/app", "h1").value(), v);
  EXPECT_EQ(seam::store_read(ts(), "heads/acme__app/_indexed").value(), std::optional<std::string>("1"));
  EXPECT_EQ(seam::store_read(ts(), "bookings/acme__app/1.json").value(), std::nullopt);
}

}  // namespace halvorix::daemon::repo_step_test

namespace halvorix::daemon::repo_step_test {

// A change opened on another change's branch is recorded as stacked on that
// branch; once its parent has merged into the target its branch file names,
// the change is moved onto that target. A parent closed without merging
// leaves its child where it is.
TEST_F(RepoStepTest, AChangeStackedOnALandedBranchMovesOntoItsTarget) {
  Remote& r = add_repo("acme/app");
  push_config_branch("acme/app");
  read_config_from("acme/app", "ci-config");
  const std::string parent_head = push_branch("acme/app", "parent");
  const uint64_t parent = open_pull("acme/app", "parent");
  push_branch("acme/app", "child", "", "parent");
  push_branch("acme/app", "dropped");
  const uint64_t dropped = open_pull("acme/app", "dropped");
  const uint64_t child = open_pull("acme/app", "child", "parent");
  push_branch("acme/app", "orphan", "", "dropped");
  const uint64_t orphan = open_pull("acme/app", "orphan", "dropped");
  start();

  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(read_key(stacked_key("acme/app")),
            fmt::format("{{\"{}\":\"parent\",\"{}\":\"dropped\"}}", child, orphan));
  EXPECT_EQ(gh.pull("acme/app", child)->base, "parent");
  // The listed changes carry the mark: the stacked two merge where their
  // stacks land.
  std::map<uint64_t, bool> marks;
  for (const OpenChange& c : listed_changes_of(*service, "acme/app")) marks[c.number()] = c.stacked;
  EXPECT_EQ(marks, (std::map<uint64_t, bool>{{parent, false}, {dropped, false}, {child, true}, {orphan, true}}));

  // `parent` merges into main; `dropped` is closed unmerged.
  r.work.git({"push", "-q", r.bare.dir().string(), parent_head + ":refs/heads/main"});
  gh.set_branch("acme/app", "main", parent_head);
  ASSERT_TRUE(forge->close_change("acme/app", parent, "merged").has_value());
  ASSERT_TRUE(forge->close_change("acme/app", dropped, "dropped").has_value());
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(gh.pull("acme/app", child)->base, "main");
  EXPECT_EQ(gh.pull("acme/app", orphan)->base, "dropped");
  // Records are kept while their changes stay listed.
  EXPECT_EQ(read_key(stacked_key("acme/app")),
            fmt::format("{{\"{}\":\"parent\",\"{}\":\"dropped\"}}", child, orphan));
}

}  // namespace halvorix::daemon::repo_step_test

namespace halvorix::daemon::repo_step_test {

// After a restart the train lists the store holds order the moves until the
// train writes them again: a member of a train goes before a move judged
// earlier by name.
TEST_F(RepoStepTest, StoredTrainListsOrderTheMovesAfterARestart) {
  add_repo("acme/app");
  push_branch("acme/app", "a-first");
  const std::string b = push_branch("acme/app", "b-second");
  open_pull("acme/app", "a-first");
  open_pull("acme/app", "b-second");
  ASSERT_TRUE(seam::store_write(ts(), train_state_key("acme/app", "main"), fmt::format("[\"b-second@{}\"]", b)));
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].from, "b-second");
  EXPECT_EQ(moves[1].from, "a-first");
}

}  // namespace halvorix::daemon::repo_step_test

namespace halvorix::daemon::repo_step_test {

// In shadow the retarget is only written down.
TEST_F(RepoStepTest, AShadowRepoWritesItsRetargetDown) {
  Remote& r = add_repo("acme/app");
  push_config_branch("acme/app");
  Repo edited = repo("acme/app");
  edited.config = ConfigSource::branch;
  edited.config_branch = "ci-config";
  edited.shadow = true;
  ASSERT_TRUE(save_repo(ts(), edited, std::nullopt).has_value());
  const std::string parent_head = push_branch("acme/app", "parent");
  const uint64_t parent = open_pull("acme/app", "parent");
  push_branch("acme/app", "child", "", "parent");
  const uint64_t child = open_pull("acme/app", "child", "parent");
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  r.work.git({"push", "-q", r.bare.dir().string(), parent_head + ":refs/heads/main"});
  gh.set_branch("acme/app", "main", parent_head);
  ASSERT_TRUE(forge->close_change("acme/app", parent, "merged").has_value());
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(gh.pull("acme/app", child)->base, "parent");
  const std::string log = read_key("shadow/acme__app.ndjson");
  EXPECT_NE(log.find(fmt::format("\"from\":\"parent\",\"number\":{},\"to\":\"main\",\"would\":\"retarget\"", child)),
            std::string::npos)
      << log;
}

// A stacked change whose own current result fails while its parent has no
// result yet fails on top of the parent: blocked, saying so. Once the
// parent's head has a current result of its branch, that text goes.
TEST_F(RepoStepTest, AStackedChangeFailingOnAnUndecidedParentSaysSo) {
  add_repo("acme/app");
  const std::string parent_head = push_branch("acme/app", "parent");
  const uint64_t parent = open_pull("acme/app", "parent");
  const std::string child_head = push_branch("acme/app", "child", "", "parent");
  open_pull("acme/app", "child", "parent");
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);

  // The child's own verdict, red on lint, under its branch file's digest.
  ASSERT_NO_FATAL_FAILURE(store_own_red("child", "parent", child_head,
                                        {{"lint", "red"}, {"unit", "green"}, {"docs", "judged nothing"}}, {"lint"}));
  auto child_view = [&] {
    EXPECT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
    return stored_move("acme/app", "child").value();
  };
  MoveView child = child_view();
  EXPECT_EQ(child.state, "blocked");
  EXPECT_TRUE(child.why.starts_with(fmt::format("fails on top of PR #{} (lint, docs); final once PR #{}", parent,
                                                parent)))
      << child.why;

  // The parent's head judged by this engine (under another config, so its
  // own move still waits): the child is red on its own.
  MoveVerdict decided;
  decided.repo = "acme/app";
  decided.from = "parent";
  decided.to = "main";
  decided.head = parent_head;
  decided.commit = parent_head;
  decided.green = true;
  decided.engine = core::engine_stamp();
  decided.config = "another";
  decided.at = 200;
  ASSERT_TRUE(seam::store_write(ts(), "bookings/acme__app/1.json",
                                booking_journal_text("acme/app", verdict_booking_steps(ts(), decided))));
  child = child_view();
  EXPECT_EQ(child.why.find("fails on top of"), std::string::npos) << child.why;
  EXPECT_EQ(child.state, "red");
}

// What a move's clean trial merge showed (its own branch file's parse
// error, the key its results are kept under) is not asked of git again
// while its head, its target's tip and their merge stand; each input that
// moves has the move read it afresh. Each case is judged twice: the second
// judging, on unchanged inputs, gives the same view as the first.
TEST_F(RepoStepTest, AMoveJudgedAgainReadsWhatItsMergeShowsAfreshOnceAnInputMoves) {
  Remote& r = add_repo("acme/app");
  push_branch("acme/app", "a");
  open_pull("acme/app", "a");
  start();
  const auto push_a = [&](const std::map<std::string, std::optional<std::string>>& files) {
    r.work.git({"checkout", "-q", "a"});
    const std::string head = r.work.commit_files(files, "work on a");
    r.work.git({"push", "-q", "-f", r.bare.dir().string(), "HEAD:refs/heads/a"});
    r.work.git({"checkout", "-q", "main"});
    gh.set_branch("acme/app", "a", head);
    return head;
  };
  const auto move_main = [&](const std::map<std::string, std::optional<std::string>>& files) {
    r.work.commit_files(files, "main moves on");
    r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
    gh.set_branch("acme/app", "main", r.work.rev());
  };
  // A red of its own for the head, booked under the rules main has now.
  const auto book_red = [&](const std::string& head) { store_own_red("a", "main", head, {{"lint", "red"}}, {"lint"}); };
  const std::string broken = "to: main\nchecks:\n  lint: {run: [oops\n";
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string state;  // empty: neither red nor green
    bool parse_error = false;
  };
  const std::vector<Case> cases = {
      {"first judging", [] {}, "", false},
      {"a push that breaks its own branch file", [&] { push_a({{".ci/a.yaml", broken}}); }, "", true},
      {"a push that mends it", [&] { book_red(push_a({{".ci/a.yaml", std::nullopt}})); }, "red", false},
      {"main moves, its branch file as it was", [&] { move_main({{"elsewhere.txt", std::string("x\n")}}); }, "red",
       false},
      {"main's branch file changes",
       [&] { move_main({{".ci/default.yaml", std::string(repo_pass_test::kBranchFile) + "  unit: {run: make unit}\n"}}); },
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
    const MoveView once = stored_move("acme/app", "a").value();
    ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
    const MoveView again = stored_move("acme/app", "a").value();
    for (const MoveView* m : {&once, &again}) {
      if (c.state.empty()) {
        EXPECT_NE(m->state, "red") << m->why;
        EXPECT_NE(m->state, "green") << m->why;
      } else {
        EXPECT_EQ(m->state, c.state) << m->why;
      }
      EXPECT_EQ(m->why.find("doesn't parse") != std::string::npos, c.parse_error) << m->why;
    }
    EXPECT_EQ(again.state, once.state);
    EXPECT_EQ(again.why, once.why);
  }
}

TEST(RepoStepFirstListed, TheRepoKeepsTheFirstListingsOfTheBranchesListedNow) {
  // What the step did before, one entry at a time: the reference.
  const auto by_entry = [](std::map<RepoBranch, uint64_t> first, const std::string& repo,
                           const std::set<std::string>& froms, uint64_t now) {
    std::erase_if(first, [&](const auto& kv) { return kv.first.first == repo && !froms.contains(kv.first.second); });
    for (const std::string& from : froms) first.try_emplace({repo, from}, now);
    return first;
  };
  const std::map<RepoBranch, uint64_t> others{{{"acme/a", "x"}, 1}, {{"acme/webz", ""}, 2}, {{"acme/z", "b"}, 3}};
  struct Case {
    std::map<RepoBranch, uint64_t> web;  // acme/web's entries before
    std::set<std::string> froms;
  };
  const std::vector<Case> cases{
      {{}, {}},
      {{}, {"b", "a"}},
      {{{{"acme/web", "a"}, 10}, {{"acme/web", "c"}, 11}}, {}},
      {{{{"acme/web", "a"}, 10}, {{"acme/web", "c"}, 11}}, {"a", "c"}},
      {{{{"acme/web", "b"}, 10}, {{"acme/web", "d"}, 11}}, {"a", "c", "d", "e"}},
      {{{{"acme/web", ""}, 9}, {{"acme/web", "m"}, 10}, {{"acme/web", "z"}, 11}}, {"", "n", "zz"}},
  };
  const testing::SetClock clock(50);
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    std::map<RepoBranch, uint64_t> first = others;
    first.insert(cases[k].web.begin(), cases[k].web.end());
    const auto expected = by_entry(first, "acme/web", cases[k].froms, 50);
    // Renewing is skipped when it would change nothing, and only then.
    EXPECT_EQ(first_listed_match(first, "acme/web", cases[k].froms), expected == first);
    renew_first_listed(first, "acme/web", cases[k].froms, clock);
    EXPECT_EQ(first, expected);
  }
}

TEST(AsksStep, AFailedOpeningIsTriedAgainAfterAPauseDoublingUpToAnHour) {
  const std::vector<std::pair<uint32_t, uint64_t>> table = {{1, 30},   {2, 60},    {3, 120},   {4, 240},  {5, 480},
                                                            {7, 1920}, {8, 3600}, {9, 3600}, {40, 3600}};
  for (const auto& [attempts, pause] : table) EXPECT_EQ(ask_retry_pause(attempts), pause) << attempts;
}

}  // namespace halvorix::daemon::repo_step_test

namespace halvorix::daemon::repo_step_test {

// A branch whose file says `promote: auto` and that is ahead of its target
// gets its change opened once: in shadow only written down (one line, the
// forge never asked), then for real once the repo leaves shadow. The file
// `default` and a file whose `to` is its own branch are never promoted.
TEST_F(RepoStepTest, APromotionIsOpenedOnceAndOnlyWrittenDownInShadow) {
  Remote& r = add_repo("acme/app");
  const std::string promoted = "promote: auto\nchecks:\n  lint: {run: make lint}\n";
  r.work.commit_files({{".ci/default.yaml", "to: main\n" + promoted},
                       {".ci/dev.yaml", "to: main\n" + promoted},
                       {".ci/self.yaml", "to: self\n" + promoted}},
                      "promotion files");
  r.work.git({"push", "-q", "-f", r.bare.dir().string(), "HEAD:refs/heads/main"});
  gh.set_branch("acme/app", "main", r.work.rev("main"));
  for (const char* branch : {"dev", "self", "default"}) push_branch("acme/app", branch);
  Repo shadowed = repo("acme/app");
  shadowed.shadow = true;
  ASSERT_TRUE(save_repo(ts(), shadowed, std::nullopt).has_value());
  start();

  const auto openings = [&] {
    auto log = read_shadow_log(ts(), "acme/app");
    EXPECT_TRUE(log.has_value());
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& line : log ? *log : std::vector<nlohmann::json>{})
      if (line.value("would", "") == "open") out.push_back(line);
    return out;
  };
  for (int i = 0; i < 2; ++i) ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(gh.count("POST", "repos/acme/app/pulls"), 0u) << "a shadow repo never asks the forge";
  const std::vector<nlohmann::json> written = openings();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["from"], "dev");
  EXPECT_EQ(written[0]["to"], "main");
  EXPECT_TRUE(written[0]["at"].is_number_unsigned());

  Repo plain = repo("acme/app");
  plain.shadow = false;
  ASSERT_TRUE(save_repo(ts(), plain, std::nullopt).has_value());
  for (int i = 0; i < 2; ++i) ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(gh.count("POST", "repos/acme/app/pulls"), 1u);
  const auto pull = gh.pull("acme/app", 1);
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->head, "dev");
  EXPECT_EQ(pull->base, "main");
  EXPECT_EQ(pull->title, "dev \u2192 main");
  EXPECT_EQ(pull->body, "Opened by Halvorix: dev is ahead of main (promote: auto).");
  EXPECT_EQ(openings().size(), 1u);
}

}  // namespace halvorix::daemon::repo_step_test
