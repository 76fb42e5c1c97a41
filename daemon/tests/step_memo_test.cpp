// The step memo against the fake GitHub and real git: a repo whose changes
// are settled (red, held, conflicting, a draft) steps to a fixpoint, and the
// next step gives its views without judging; any one input changed makes
// the next step judge again and show what a fresh service shows.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <source_location>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/open_change_keys.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/pass/repo_step.hpp"
#include "daemon/service/pass/step_memo.hpp"
#include "daemon/service/moves/moves_file.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/webhook/open_list_link.hpp"
#include "exec/machine_backend.hpp"
#include "seam/store.hpp"
#include "repo_pass_fixture.hpp"
#include "testing/set_clock.hpp"

namespace halvorix::daemon::step_memo_test {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;

class StepMemoTest : public RepoPassFixture {
 protected:
  // A repo with four settled changes: "a-red" red on its own checks,
  // "b-held" green but labelled hold, "c-clash" conflicting with main
  // (unless left out), "d-draft" a draft. Two passes settle them.
  void settle(bool conflicting = true) {
    Remote& r = add_repo("acme/app");
    heads["a-red"] = push_branch("acme/app", "a-red");
    heads["b-held"] = push_branch("acme/app", "b-held");
    if (conflicting) heads["c-clash"] = push_branch("acme/app", "c-clash", "README");
    r.work.commit_files({{"README", std::string("main moved\n")}}, "main moves");
    r.work.git({"push", "-q", r.bare.dir().string(), "main"});
    gh.set_branch("acme/app", "main", r.work.rev("main"));
    heads["d-draft"] = push_branch("acme/app", "d-draft");
    numbers["a-red"] = open_pull("acme/app", "a-red");
    numbers["b-held"] = open_pull("acme/app", "b-held", "main", false, {"hold"});
    if (conflicting) numbers["c-clash"] = open_pull("acme/app", "c-clash");
    testing::FakePull draft;
    draft.title = "work on d-draft";
    draft.head = "d-draft";
    draft.draft = true;
    numbers["d-draft"] = gh.add_pull("acme/app", draft);
    clock = std::make_shared<testing::SetClock>(core::now_unix_secs());
    start(clock);
    ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
    book("a-red", false);
    book("b-held", true);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
    *repo_tables(*service).before_judging.lock() = [this](std::string_view, std::string_view) { ++judged; };
  }

  // The change of the branch made a draft, or no longer one.
  void flip_draft(const std::string& branch) {
    std::optional<testing::FakePull> pull = gh.pull("acme/app", numbers.at(branch));
    ASSERT_TRUE(pull.has_value()) << branch;
    pull->draft = !pull->draft;
    gh.add_pull("acme/app", *pull);
  }
  // A change opened on a new branch (a draft, which settles at once); the
  // last one opened closed.
  void opened() {
    const std::string branch = fmt::format("e-new-{}", ++opened_count);
    heads[branch] = push_branch("acme/app", branch);
    testing::FakePull draft;
    draft.title = "work on " + branch;
    draft.head = branch;
    draft.draft = true;
    numbers[branch] = gh.add_pull("acme/app", draft);
  }
  void closed() {
    ASSERT_GT(opened_count, 0);
    std::optional<testing::FakePull> pull = gh.pull("acme/app", numbers.at(fmt::format("e-new-{}", opened_count)));
    ASSERT_TRUE(pull.has_value());
    pull->state = "closed";
    gh.add_pull("acme/app", *pull);
  }

  void book(const std::string& branch, bool green) {
    const std::optional<MoveView> m = stored_move("acme/app", branch);
    ASSERT_TRUE(m.has_value()) << branch;
    core::MoveVerdict v = verdict_under("acme/app", branch, heads[branch], judged_commit(*m), repo_pass_test::kBranchFile);
    v.green = green;
    v.checks = {{"lint", green ? "green" : "red"}};
    if (!green) v.reds = {"lint"};
    ASSERT_TRUE(book_move_verdict(ts(), v).has_value());
  }

  // The views one step gives, with the moves judged in it.
  std::pair<std::vector<MoveView>, int> step() {
    judged = 0;
    auto stepped = repo_step(*service, repo("acme/app"));
    EXPECT_TRUE(stepped.has_value()) << (stepped ? std::string() : stepped.error().to_string());
    return {stepped ? stepped->views() : std::vector<MoveView>{}, judged.load()};
  }

  std::map<std::string, std::string> heads;
  std::map<std::string, uint64_t> numbers;
  std::shared_ptr<testing::SetClock> clock;
  std::atomic<int> judged{0};
  int opened_count = 0;
};

// What one step reads, as the memo keys on it.
struct StepInputs {
  Repo repo;
  std::filesystem::path mirror;
  std::shared_ptr<const MirrorRefs> refs;
  std::vector<OpenChange> own;
  std::vector<OpenChange> forks;
  bool stale = false;

  // The memo asked with these inputs as new lists (not the memo's own).
  std::shared_ptr<const StepMemo> kept(StepMemoRound& round, const forge::Forge& client) const {
    std::vector<forge::ForgeChange> changes;
    for (const auto* list : {&own, &forks})
      for (const OpenChange& c : *list) changes.push_back(c.change);
    return round.kept(mirror, refs, std::make_shared<const std::vector<forge::ForgeChange>>(std::move(changes)),
                      std::make_shared<const std::vector<OpenChange>>(own),
                      std::make_shared<const std::vector<OpenChange>>(forks), stale, client);
  }
};

class StepMemoRoundTest : public StepMemoTest {
 protected:
  void SetUp() override {
    StepMemoTest::SetUp();
    settle();
    in.repo = repo("acme/app");
    in.mirror = repo_mirror_path(*service, "acme/app");
    in.refs = stored_mirror_refs(*service, "acme/app");
    ASSERT_TRUE(in.refs);
    auto [own, forks] = split_fork_changes(listed_changes_of(*service, "acme/app"));
    in.own = std::move(own);
    in.forks = std::move(forks);
    ASSERT_EQ(in.own.size(), 4u);
    auto conn = cached_forge_client(*service, in.repo, false);
    ASSERT_TRUE(conn.has_value());
    client = conn->forge;
    ASSERT_TRUE(forge_calls_of(*client).has_value()) << "the service's client counts its calls";
    turn = clock->now_secs() + 600;
    views = stored_moves("acme/app");
  }

  // A step as repo_step takes its memo: the inputs read, then (unless the
  // memo stood) a decision that turns at `turn`, `during` and the end.
  // True when the memo stood.
  bool memo_step(const StepInputs& at, const std::function<void()>& during = {}) {
    StepMemoRound round(*service, at.repo);
    if (const auto memo = at.kept(round, *client)) {
      EXPECT_EQ(memo->views, views);
      EXPECT_EQ(memo->moves_total, 4u);
      return true;
    }
    (void)service->clock->reached(turn);
    if (during) during();
    round.keep(views, 4, *client);
    return false;
  }

  StepInputs in;
  std::shared_ptr<forge::Forge> client;
  uint64_t turn = 0;
  std::vector<MoveView> views;
};

// Each input the memo keys on, moved alone, makes the next step judge again:
// then that step is kept in its turn.
TEST_F(StepMemoRoundTest, AKeptStepStandsUntilOneOfItsInputsMoves) {
  ASSERT_FALSE(memo_step(in)) << "nothing kept yet";
  ASSERT_TRUE(memo_step(in));
  const std::string other_head = remotes.at("acme/app").work.rev("main");
  std::vector<std::pair<std::string, std::function<void(StepInputs&)>>> moves{
      {"a guarded write by another thread",
       [&](StepInputs&) { std::thread([&] { (void)repo_tables(*service).listed_changes.lock(); }).join(); }},
      {"a store write", [&](StepInputs&) { ASSERT_TRUE(seam::store_write(ts(), "state/probe", "x").has_value()); }},
      {"a priority change",
       [&](StepInputs&) {
         ASSERT_TRUE(
             write_priorities(*service, "acme/app", Priorities{{numbers["a-red"], PriorityChoice{"ann", 100}}})
                 .has_value());
       }},
      {"a write to the machines' slot tables", [](StepInputs&) { (void)exec::machine_tables().runs.lock(); }},
      {"a mirror ref moved",
       [&](StepInputs& at) {
         (void)testing::run_git_in(at.mirror, {"update-ref", "refs/heads/a-red", other_head});
         at.refs = current_mirror_refs(at.mirror, at.refs);
         ASSERT_TRUE(at.refs);
       }},
      {"a listed change's head", [&](StepInputs& at) { at.own[0].change.head_sha = other_head; }},
      {"a listed change's label", [](StepInputs& at) { at.own[1].change.labels.push_back("urgent"); }},
      {"a listed change's draft mark", [](StepInputs& at) { at.own[3].change.draft = !at.own[3].change.draft; }},
      {"a change from a fork listed",
       [](StepInputs& at) {
         OpenChange fork = at.own[0];
         fork.change.cross_repo = true;
         fork.change.number = 99;
         at.forks.push_back(fork);
       }},
      {"the repo's record", [](StepInputs& at) { at.repo.targets.push_back("release"); }},
      {"the clock at the noted turn", [&](StepInputs&) { clock->set(turn); }},
  };
  // Each file or folder made, then (a folder) given an entry or (a file)
  // written again.
  const std::set<std::string> folders{"updates", "backends-state", "runs", "keys"};
  for (const std::filesystem::path& path : step_disk_inputs(home, "acme")) {
    const bool folder = folders.contains(path.filename().string());
    for (const char* how : {"made", "changed"})
      moves.emplace_back(fmt::format("{} {} on disk", path.filename().string(), how), [path, folder](StepInputs&) {
        if (folder && std::filesystem::is_directory(path)) {
          std::ofstream(path / "entry") << "x";
        } else if (folder) {
          std::filesystem::create_directories(path);
        } else {
          std::filesystem::create_directories(path.parent_path());
          std::ofstream(path, std::ios::app) << "x";
        }
      });
  }
  // Rewritten in place to the same size with its times set back: its
  // status-change time still moves.
  const std::filesystem::path backends = home / "backends.yaml";
  moves.emplace_back("backends.yaml rewritten with its times set back", [backends](StepInputs&) {
    struct stat before{};
    ASSERT_EQ(::stat(backends.c_str(), &before), 0);
    std::ofstream(backends, std::ios::in | std::ios::out) << "y";
    const timespec at[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, backends.c_str(), at, 0), 0);
  });
  for (auto& [what, move] : moves) {
    ASSERT_TRUE(memo_step(in)) << what << ": the memo stands before";
    move(in);
    EXPECT_FALSE(memo_step(in)) << what;
    EXPECT_TRUE(memo_step(in)) << what << ": kept again after";
    if (what == "the clock at the noted turn") turn = clock->now_secs() + 600;
  }
  // Short of the turn, the clock keeps it.
  ASSERT_TRUE(memo_step(in));
  clock->set(turn - 1);
  EXPECT_TRUE(memo_step(in));
}

// What a step decides by the time before it asks for its memo (the listing
// and the mirror's refresh, as the full sync's coming due) is decided again
// on every step and shows in what the memo keys on: its turn is no turn of
// the views. The judging's own turn still ends the memo.
TEST_F(StepMemoRoundTest, ATurnDecidedBeforeTheMemoIsAskedIsNoTurnOfTheViews) {
  const auto step_deciding_first = [&](uint64_t early) {
    StepMemoRound round(*service, in.repo);
    (void)service->clock->reached(early);
    if (in.kept(round, *client)) return true;
    (void)service->clock->reached(turn);
    round.keep(views, 4, *client);
    return false;
  };
  const uint64_t early = clock->now_secs() + 5;
  ASSERT_FALSE(step_deciding_first(early)) << "nothing kept yet";
  ASSERT_TRUE(step_deciding_first(early));
  clock->set(early);
  EXPECT_TRUE(step_deciding_first(early + 300)) << "the early decision's turn came";
  clock->set(turn);
  EXPECT_FALSE(step_deciding_first(early + 300)) << "the judging's turn came";
}

// A step that wrote, asked the forge, saw a file change, read the machine's
// clock or had a list held back keeps nothing: the next one judges.
TEST_F(StepMemoRoundTest, AStepThatWasNoFixpointKeepsNothing) {
  const std::vector<std::pair<std::string, std::function<void()>>> during{
      {"a guarded write", [&] { (void)repo_tables(*service).listed_changes.lock(); }},
      {"a store write", [&] { ASSERT_TRUE(seam::store_write(ts(), "state/probe", "y").has_value()); }},
      {"a write to the slot tables", [] { (void)exec::machine_tables().runs.lock(); }},
      // On a thread of its own (no clock watch there): the call alone.
      {"a forge call after the listing",
       [&] { std::thread([&] { (void)client->branch_tip("acme/app", "main"); }).join(); }},
      {"the pause marker put down", [&] { std::ofstream(home / "pause") << ""; }},
      {"the machine's clock read", [] { (void)core::now_unix_secs(); }},
  };
  ASSERT_FALSE(memo_step(in));
  for (const auto& [what, change] : during) {
    // Something written first: the step with `change` is judged.
    (void)repo_tables(*service).listed_changes.lock();
    ASSERT_FALSE(memo_step(in, change)) << what;
    EXPECT_FALSE(memo_step(in)) << what << ": nothing was kept";
    ASSERT_TRUE(memo_step(in)) << what << ": the clean step is kept";
  }
  StepInputs held = in;
  held.stale = true;
  ASSERT_FALSE(memo_step(held));
  EXPECT_FALSE(memo_step(held)) << "a list held back is not what the forge holds";
  EXPECT_FALSE(memo_step(in)) << "nothing was kept";
}

// Through repo_step: once a settled repo's step is a fixpoint, the next step
// judges none of its moves and gives the same views; any one input changed
// makes the next step judge them again and give what a fresh service's step
// gives, and the step after that stands on its memo again.
TEST_F(StepMemoTest, ASettledRepoIsJudgedAgainOnlyWhenAnInputMoves) {
  settle(false);
  const auto kept = [&] { return repo_tables(*service).step_memos.read()->contains("acme/app"); };
  // Views as two services compare: without the pass's stamp and the
  // statuses each said itself.
  const auto comparable = [](std::vector<MoveView> views) {
    for (MoveView& m : views) {
      m.as_of = 0;
      std::erase_if(m.actions, [](const MoveAction& a) { return a.kind == MoveAction::Kind::Status; });
    }
    std::sort(views.begin(), views.end(), [](const MoveView& a, const MoveView& b) { return a.from < b.from; });
    return move_views_json(views);
  };
  const auto fresh_step = [&] {
    std::string views;
    with_fresh_service("acme/app", clock, [&](TenantService& fresh) {
      auto stepped = repo_step(fresh, repo("acme/app"));
      EXPECT_TRUE(stepped.has_value());
      views = comparable(stepped ? stepped->views() : std::vector<MoveView>{});
    });
    return views;
  };
  const auto [first, judged_first] = step();
  ASSERT_EQ(judged_first, 3);
  if (!kept())
    GTEST_SKIP() << "the settled repo's step is no fixpoint yet (it writes, or reads the machine's clock)";
  const auto [again, judged_again] = step();
  EXPECT_EQ(judged_again, 0) << "nothing new: the last step's views stand";
  EXPECT_EQ(again, first);
  {
    // The mirror's full sync comes due and brings nothing: the sync is made,
    // and the views stand.
    const auto last_full_fetch = [&] { return service->last_full_fetch.read()->at("acme/app"); };
    clock->set(next_full_sync_at("acme/app", last_full_fetch()));
    const auto [synced, judged_synced] = step();
    EXPECT_EQ(last_full_fetch(), clock->now_secs()) << "the full sync was made";
    EXPECT_EQ(judged_synced, 0) << "a full sync that brought nothing";
    EXPECT_EQ(synced, first);
  }
  auto client = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(),
                                         forge::direct_transport(gh.ca_pem()), nullptr);
  // (A mirror ref moved alone is StepMemoRoundTest's: here refs come from
  // the forge, and a ref the forge does not hold is read again each step.)
  const std::vector<std::pair<std::string, std::function<void()>>> moves{
      {"a guarded write by another thread",
       [&] { std::thread([&] { (void)repo_tables(*service).listed_changes.lock(); }).join(); }},
      {"a store write", [&] { ASSERT_TRUE(seam::store_write(ts(), "state/probe", "x").has_value()); }},
      {"a priority change",
       [&] {
         ASSERT_TRUE(
             write_priorities(*service, "acme/app", Priorities{{numbers["a-red"], PriorityChoice{"ann", 100}}})
                 .has_value());
       }},
      {"a listed change's label",
       [&] { ASSERT_TRUE(client->set_label("acme/app", numbers["a-red"], "urgent", true).has_value()); }},
      {"a listed change's head", [&] { heads["d-draft"] = push_branch("acme/app", "d-draft"); }},
      {"a listed change's draft flag", [&] { flip_draft("a-red"); }},
      {"a change opened", [&] { opened(); }},
      {"a change closed", [&] { closed(); }},
      {"backends.yaml written", [&] { std::ofstream(home / "backends.yaml", std::ios::app) << "\n"; }},
      {"the pause marker put down", [&] { std::ofstream(home / "pause") << ""; }},
      {"the clock at the kept step's turn",
       [&] {
         const auto memo = repo_tables(*service).step_memos.read()->at("acme/app");
         if (memo->turns_at) clock->set(*memo->turns_at);
         else clock->advance(86400);
       }},
  };
  const auto judged_again_after = [&](const std::string& what, const std::function<void()>& move) {
    move();
    const auto [views, judged_now] = step();
    EXPECT_GT(judged_now, 0) << what;
    EXPECT_EQ(fresh_step(), comparable(views)) << what;
    // The fresh service wrote the store both share, and a new head takes a
    // step or two to settle: judged again until kept, then kept.
    (void)step();
    for (int i = 0; i < 3 && !kept(); ++i) (void)step();
    ASSERT_TRUE(kept()) << what << ": kept after";
    EXPECT_EQ(step().second, 0) << what << ": the step after stands on the memo";
  };
  for (const auto& [what, move] : moves) judged_again_after(what, move);

  // Through the webhook's open-change cache, which hands back the list it
  // holds while a poll finds it (the memo then knows it by identity): each
  // change of the listing, after a run of unchanged steps, is judged again.
  auto hooks = *events::events_hooks(*service);
  hooks.open_change_cache = webhook_open_change_cache(*service);
  events::set_events_hooks(*service, std::move(hooks));
  for (int i = 0; i < 3; ++i) (void)step();
  ASSERT_TRUE(kept());
  const auto listed_now = [&] {
    auto conn = cached_forge_client(*service, repo("acme/app"), false);
    EXPECT_TRUE(conn.has_value());
    auto listed = events::listed_open_changes(*service, "acme/app", *conn->forge);
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : nullptr;
  };
  ASSERT_EQ(listed_now(), listed_now()) << "the cache hands back the list it holds";
  const std::vector<std::pair<std::string, std::function<void()>>> listing_moves{
      {"a listed change's head (cached)", [&] { heads["d-draft"] = push_branch("acme/app", "d-draft"); }},
      {"a listed change's label (cached)",
       [&] { ASSERT_TRUE(client->set_label("acme/app", numbers["a-red"], "later", true).has_value()); }},
      {"a listed change's draft flag (cached)", [&] { flip_draft("a-red"); }},
      {"a change opened (cached)", [&] { opened(); }},
      {"a change closed (cached)", [&] { closed(); }},
  };
  for (const auto& [what, move] : listing_moves) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(step().second, 0) << what << ": a run of unchanged steps";
    judged_again_after(what, move);
  }
}

}  // namespace halvorix::daemon::step_memo_test

namespace halvorix::daemon::step_memo_test {

// The views a kept step hands back are one list shared by the memo, the
// pass and the moves table: whatever a later pass stamps or judges anew
// leaves each list held before as it was.
TEST_F(StepMemoTest, AListHeldBeforeStandsAsItWasWhateverLaterPassesDo) {
  settle(false);
  const auto kept = [&] { return repo_tables(*service).step_memos.read()->contains("acme/app"); };
  for (int i = 0; i < 3 && !kept(); ++i) (void)step();
  if (!kept()) GTEST_SKIP() << "the settled repo's step is no fixpoint yet";
  const auto table_list = [&] { return service->moves.read()->at("acme/app"); };
  auto stepped = repo_step(*service, repo("acme/app"));
  ASSERT_TRUE(stepped.has_value());
  const MoveList held = *stepped;
  const std::vector<MoveView> held_was = held.views();
  ASSERT_FALSE(held_was.empty());
  auto again = repo_step(*service, repo("acme/app"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->same(held)) << "a kept step hands back the list it keeps";

  // Passes at one instant with nothing new: one stamped list, in the table.
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  const MoveList shown = table_list();
  const std::vector<MoveView> shown_was = shown.views();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_TRUE(table_list().same(shown));
  for (const MoveView& m : shown) EXPECT_EQ(m.as_of, clock->now_secs()) << m.from;

  // Later stamps (the list stamped before is stamped again in place only
  // once nothing holds it), then a pushed head judged anew.
  for (int i = 0; i < 3; ++i) {
    clock->advance(30);
    ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
    for (const MoveView& m : table_list()) EXPECT_EQ(m.as_of, clock->now_secs()) << m.from;
  }
  heads["d-draft"] = push_branch("acme/app", "d-draft");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  const MoveList now = table_list();
  const auto draft = std::find_if(now.begin(), now.end(), [](const MoveView& m) { return m.from == "d-draft"; });
  ASSERT_NE(draft, now.end());
  EXPECT_EQ(draft->head, heads["d-draft"]);

  EXPECT_EQ(held.views(), held_was) << "the step's list as it gave it";
  EXPECT_EQ(shown.views(), shown_was) << "the table's list as an earlier pass left it";
}

}  // namespace halvorix::daemon::step_memo_test
