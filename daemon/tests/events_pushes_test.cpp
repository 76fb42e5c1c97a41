// Ref watching against a real remote: a bare repository, its bare mirror in
// the home, and pushes made with git.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/ref_watch.hpp"
#include "daemon/service/pass/loop_report.hpp"
#include "daemon/tests/events_fixture.hpp"
#include "daemon/tests/pass_hook_events.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::events_pushes_test {

using events_test::eventually;
using events_test::EventsTest;
using testing::GitRepo;

// Checks how a service notices pushes: a test commits in a work clone, pushes to the remote, runs
// a poll with a clock value of its choosing, and then looks at the changed branches, the mirror,
// the due reasons and the recorded sightings. The watch state lives in the service, so the polls
// of one test build on each other, and the first one can only learn the heads. Another test lets
// the real thread do the polling. The poll settings, the controller that spaces the polls, the
// text checks and the summary are tested without a remote.
class PushesTest : public EventsTest {
 protected:
  // The base SetUp comes first because it makes the home, the store and the service. The first
  // commit must reach the remote before the mirror is cloned, so that the mirror starts level with
  // main.
  void SetUp() override {
    EventsTest::SetUp();
    remote.emplace(GitRepo::init({.bare = true}));
    work.emplace(remote->clone());
    work->write("a.txt", "one\n");
    work->commit("first");
    push("main");
    repo = add_repo("acme/web");
    // The path comes from the event code itself, so the clone lands exactly where the watcher will
    // look for it.
    mirror = events::mirror_path_of(*service, repo);
    std::filesystem::create_directories(mirror.parent_path());
    auto r = testing::run_git_in(home, {"clone", "-q", "--mirror", remote->dir().string(), mirror.string()});
    ASSERT_TRUE(r.ok()) << r.err;

    // Hands out the fixture's forge and a copy of `git_env` made under the lock, so a test can
    // change git's environment between two polls.
    hooks.forge_client = [this](TenantService&, const Repo&, bool) -> Result<ForgeConnection> {
      std::lock_guard lock(env_mu);
      return ForgeConnection{forge, git_env};
    };
    events::set_events_hooks(*service, hooks);
  }

  // Pushes whatever HEAD is to the named branch, forced, so two calls in a row leave both branches
  // on the same commit.
  void push(const std::string& branch) { work->git({"push", "-q", "-f", "origin", "HEAD:refs/heads/" + branch}); }
  std::string commit(const std::string& text) {
    work->write("a.txt", text);
    return work->commit(text);
  }
  // Empty when the mirror lacks the branch. The cut at 40 keeps the hash and drops the newline git
  // prints after it.
  std::string mirror_head(const std::string& branch) {
    auto r = testing::run_git_in(mirror, {"rev-parse", "refs/heads/" + branch});
    return r.ok() ? r.out.substr(0, 40) : std::string();
  }
  // Reading takes the reasons away, so a second call shows only what was marked since the first.
  std::vector<std::string> due() {
    std::vector<std::string> out;
    for (const auto& r : events::take_due_reasons(*service, "acme/web")) out.push_back(r.reason);
    return out;
  }
  // A copy made under the lock; call it again after a poll to see the new values.
  events::RefWatchState state() {
    return *events::watch_record_for(*service, "acme/web", events::PollSettings{})->state.lock();
  }
  void write_poll(std::string_view json) { std::ofstream(home / "poll.json") << json; }

  // Optional because both are built in SetUp, once the base fixture is ready.
  std::optional<GitRepo> remote;
  std::optional<GitRepo> work;
  Repo repo;
  std::filesystem::path mirror;
  events::EventsHooks hooks;
  // Guards `git_env`.
  std::mutex env_mu;
  GitEnv git_env;
};

TEST_F(PushesTest, FirstPollLearnsThenPushesToTargetsAreFetchedRecordedAndMarked) {
  // The last argument is the poll's clock in seconds, which lets the tests choose the time instead
  // of sleeping.
  auto first = events::watch_pushes(*service, repo, std::nullopt, false, 10.0);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->asked);
  // With no earlier heads to compare against, nothing can count as changed, and the repo isn't
  // marked due.
  EXPECT_TRUE(first->changed.empty());
  EXPECT_TRUE(due().empty());
  ASSERT_TRUE(state().heads);
  EXPECT_EQ(state().heads->size(), 1u);

  const std::string pushed = commit("two\n");
  push("main");
  push("topic");  // not a branch that matters here
  auto second = events::watch_pushes(*service, repo, std::nullopt, false, 20.0);
  ASSERT_TRUE(second) << second.error().to_string();
  // Both moved branches are reported, but only main, a target of the repo, is fetched, marked and
  // recorded as a push.
  EXPECT_EQ(second->changed, (std::vector<std::string>{"main", "topic"}));
  EXPECT_EQ(mirror_head("main"), pushed);
  EXPECT_EQ(mirror_head("topic"), "") << "only branches that matter are fetched";
  EXPECT_EQ(due(), std::vector<std::string>{"push"});

  auto summary = events::push_seen_summary(*service);
  ASSERT_EQ(summary.pushes, 1u);
  const auto& seen = summary.recent.front();
  EXPECT_EQ(seen.branch, "main");
  EXPECT_EQ(seen.sha, pushed);
  EXPECT_EQ(seen.via, "watch");
  // The fixture's commits are dated 2023; the lag is bounded below by the
  // last listing of the branch.
  EXPECT_LE(seen.ms, 60000u);
  // The lag is the difference between the two times, so the three fields have to agree.
  EXPECT_EQ(seen.seen_at_ms - seen.pushed_at_ms, seen.ms);
  EXPECT_TRUE(state().busy) << "a push was just seen";

  // The facts are filed by day, and the formatter takes seconds where the sighting has
  // milliseconds.
  auto day = core::read_facts_day(ts(), core::format_day(seen.seen_at_ms / 1000));
  ASSERT_TRUE(day);
  ASSERT_EQ(day->facts.size(), 1u);
  const core::Fact& f = day->facts[0];
  EXPECT_EQ(f.kind, "push");
  // Made from repo, branch and commit, with no time in it, so the same push keeps the same id.
  EXPECT_EQ(f.id, "push-seen:acme/web:main:" + pushed);
  EXPECT_EQ(f.change, pushed);
  EXPECT_EQ(f.actor, "engine");
  EXPECT_EQ(f.confidence, "inferred");
  EXPECT_EQ(f.data["via"], "watch");
  EXPECT_EQ(f.data["ms"], seen.ms);

  // A deleted branch leaves the heads; nothing changed is reported again.
  work->git({"push", "-q", "origin", ":refs/heads/topic"});
  auto third = events::watch_pushes(*service, repo, std::nullopt, false, 30.0);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->changed.empty());
  EXPECT_FALSE(state().heads->contains("topic"));
  EXPECT_TRUE(due().empty());
}

TEST_F(PushesTest, AFailedFetchLeavesTheBranchChangedAndStillMarksTheRepo) {
  ASSERT_TRUE(events::watch_pushes(*service, repo, std::nullopt, false, 1.0));
  const std::string pushed = commit("three\n");
  push("main");
  {
    std::lock_guard lock(env_mu);
    // Git refuses an unknown negotiation algorithm when it fetches, while listing the remote's
    // refs doesn't use the setting. So the poll sees the new head and only the fetch fails.
    git_env = {{"GIT_CONFIG_COUNT", "1"},
               {"GIT_CONFIG_KEY_0", "fetch.negotiationAlgorithm"},
               {"GIT_CONFIG_VALUE_0", "bogus"}};
  }
  auto failed = events::watch_pushes(*service, repo, std::nullopt, false, 2.0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->changed, std::vector<std::string>{"main"});
  // The repo is due all the same, although the mirror doesn't have the commit yet.
  EXPECT_EQ(due(), std::vector<std::string>{"push"});
  // The old head stays on record. Storing the new one would make the next poll see no difference,
  // and the push would never be fetched.
  EXPECT_NE(state().heads->at("main"), pushed);
  EXPECT_EQ(events::push_seen_summary(*service).pushes, 0u);

  {
    std::lock_guard lock(env_mu);
    git_env.clear();
  }
  auto again = events::watch_pushes(*service, repo, std::nullopt, false, 3.0);
  ASSERT_TRUE(again);
  // The same push is reported a second time, now that the fetch works and the mirror can catch up.
  EXPECT_EQ(again->changed, std::vector<std::string>{"main"});
  EXPECT_EQ(mirror_head("main"), pushed);
}

TEST_F(PushesTest, PokeMakesTheRepoHotAndNamesItsVia) {
  // While hot, polls are 1 second apart instead of at least 5, and that lasts 15 seconds.
  write_poll(R"({"min": 5, "max": 60, "hot": 1, "hot_for": 15})");
  auto unknown = events::poke_refs(*service, "acme/nope", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "acme/nope is not registered");
  add_repo("acme/guest", [](Repo& r) { r.shadow = true; });
  auto guest = events::poke_refs(*service, "acme/guest", std::nullopt);
  ASSERT_FALSE(guest);
  EXPECT_EQ(guest.error().to_string(), "acme/guest is a guest repo: it is not watched");

  auto learned = events::poke_refs(*service, "acme/web", std::nullopt);
  ASSERT_TRUE(learned) << learned.error().to_string();
  // The first poke only learns the heads, so it asked but has no changes to report.
  EXPECT_EQ(base::to_json(*learned), R"({"repo":"acme/web","branch":null,"changed":[],"asked":true})");
  // Read after the poke, so the poke's own times lie slightly before it; the bounds below leave
  // room for that.
  const double now = events::process_secs();
  auto st = state();
  EXPECT_GT(st.controller.hot_until, now + 10);
  EXPECT_LE(st.next_poll, now + 1.5) << "hot: the next poll a second away";

  const std::string pushed = commit("four\n");
  push("main");
  auto poked = events::poke_refs(*service, "acme/web", std::string("main"));
  ASSERT_TRUE(poked);
  EXPECT_EQ(poked->changed, std::vector<std::string>{"main"});
  // Pushes found by a poke are told apart from those the regular watch finds, which carry "watch".
  EXPECT_EQ(events::push_seen_summary(*service).recent.front().via, "poke");
  EXPECT_EQ(mirror_head("main"), pushed);
}

TEST_F(PushesTest, AMissingMirrorOrAHeldBudgetRunsNoGit) {
  std::filesystem::remove_all(mirror);
  auto none = events::watch_pushes(*service, repo, std::nullopt, false, 100.0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->asked);
  // Without a mirror the poll is only put off by the minimum interval: 100 + 5 = 105.
  EXPECT_DOUBLE_EQ(state().next_poll, 105.0);

  auto r = testing::run_git_in(home, {"clone", "-q", "--mirror", remote->dir().string(), mirror.string()});
  ASSERT_TRUE(r.ok());
  forge->held = true;
  auto held = events::watch_pushes(*service, repo, std::nullopt, false, 200.0);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->asked);
  // No listing was made, so the heads are still unknown.
  EXPECT_FALSE(state().heads.has_value());
  // The stretch rests at 1, and the held budget pushes it up to about 2, which spaces out the
  // polls that follow.
  EXPECT_GT(state().controller.stretch, 1.9);
}

TEST_F(PushesTest, ThePushesThreadNoticesAPushAndAStepRuns) {
  // Intervals of a fraction of a second, because this test runs against the real clock and thread.
  write_poll(R"({"min": 0.05, "max": 0.2})");
  std::atomic<int> passes{0};
  testing_events::start_events_with_pass(
      service,
      [&](TenantService&, const Repo&) -> std::optional<core::Waiting> {
        ++passes;
        return std::nullopt;
      },
      std::chrono::milliseconds(20), hooks);

  // The heads must be learned before the push. Otherwise the new commit would be part of the first
  // listing and not count as a change.
  ASSERT_TRUE(eventually([&] { return state().heads.has_value(); }));
  // Learning the heads marks nothing due, so no pass may have run yet.
  EXPECT_EQ(passes.load(), 0);
  const std::string pushed = commit("five\n");
  push("main");
  ASSERT_TRUE(eventually([&] { return passes.load() >= 1; }));
  EXPECT_EQ(mirror_head("main"), pushed);
  EXPECT_EQ(events::push_seen_summary(*service).pushes, 1u);
}

TEST_F(PushesTest, NothingIsPolledWhenDisabledOrForWebhookShadowAndPausedRepos) {
  add_repo("acme/hooked");
  add_repo("acme/still", [](Repo& r) { r.paused = true; });
  // acme/hooked counts as served by a live webhook, so of the three repos only acme/web is left to
  // poll.
  hooks.webhook_live = [](TenantService&, std::string_view r) { return r == "acme/hooked"; };
  events::set_events_hooks(*service, hooks);
  auto repos = load_repos(ts());
  ASSERT_TRUE(repos);

  write_poll(R"({"enabled": false})");
  events::pushes_round(*service, *repos, 1.0);
  // When polling is off, not even a watch record is made.
  EXPECT_TRUE(events::events_of(*service).watches.lock()->empty());

  write_poll("{}");
  events::pushes_round(*service, *repos, 1.0);
  auto watched = *events::events_of(*service).watches.lock();
  EXPECT_EQ(watched.size(), 1u);
  EXPECT_TRUE(watched.contains("acme/web"));
  // Not due again until its next poll.
  const double next = state().next_poll;
  // The round at time 1 set the next poll; a round just short of that time must leave it
  // untouched, which is how the test sees that no poll ran.
  EXPECT_GT(next, 1.0);
  events::pushes_round(*service, *repos, next - 0.01);
  EXPECT_DOUBLE_EQ(state().next_poll, next);
}

TEST(PollSettings, DefaultsAndBounds) {
  testing::GitTempDir dir;
  // No file yet, so the defaults apply; the broken file at the end has the same result.
  EXPECT_EQ(events::read_poll_settings(dir.path()), events::PollSettings{});
  // Each value is out of range: `max` is raised to `min` (30 becomes 90), `hot` 0 becomes 0.01,
  // `backoff` 0.5 becomes 1, and `i_clamp` -5 comes out as 5.
  std::ofstream(dir.path() / "poll.json") << R"({"min": 90, "max": 30, "hot": 0, "backoff": 0.5, "i_clamp": -5})";
  auto s = events::read_poll_settings(dir.path());
  EXPECT_EQ(s.min, 90);
  EXPECT_EQ(s.max, 90);
  EXPECT_EQ(s.hot, 0.01);
  EXPECT_EQ(s.backoff, 1);
  EXPECT_EQ(s.i_clamp, 5);
  std::ofstream(dir.path() / "poll.json") << "{not json";
  EXPECT_EQ(events::read_poll_settings(dir.path()), events::PollSettings{});
}

TEST(PollController, BusyShrinksAtOnceIdleGrowsHotAndStretch) {
  const events::PollSettings s;
  events::PollController c;
  // Starts at the default maximum, so the drop to 5 on the first busy step covers the whole range.
  c.interval = 60;
  // Busy: the interval drops to `min` in one step (attack 1).
  EXPECT_DOUBLE_EQ(events::poll_controller_step(c, s, 100, true), 5);
  // A busy step clears the integral, so the idle time built up before it doesn't carry over.
  EXPECT_EQ(c.integral, 0);
  // Idle: it grows back towards `max`, never past it.
  double d = events::poll_controller_step(c, s, 110, false);
  EXPECT_GT(d, 5);
  EXPECT_LT(d, 60);
  // Fifty idle steps ten seconds apart are enough to reach the maximum, and the exact 60 shows
  // that the interval stops there.
  for (int i = 0; i < 50; ++i) d = events::poll_controller_step(c, s, 120 + i * 10, false);
  EXPECT_DOUBLE_EQ(d, 60);
  // Hot: the delay is `hot`.
  c.hot_until = 1000;
  EXPECT_DOUBLE_EQ(events::poll_controller_step(c, s, 700, false), 1);
  // A stretch decays with time and multiplies the delay.
  c.hot_until = 0;
  c.stretch = 16;
  d = events::poll_controller_step(c, s, 701, false);
  // One second has passed since the step at 700, so the excess over 1 shrinks from 15 to 15 *
  // exp(-1/300), about 14.95, and the stretch is about 15.95.
  EXPECT_NEAR(c.stretch, 15 * std::exp(-1.0 / 300) + 1, 1e-9);
  // The stretch is applied after the cap: 60 * 15.95 is about 957, well above `max`.
  EXPECT_NEAR(d, 60 * c.stretch, 1e-9);
  events::poll_controller_step(c, s, 100000, false);
  // After some 99,000 seconds the excess is too small to change a double of 1, so the exact
  // comparison holds.
  EXPECT_EQ(c.stretch, 1);
  // A hold wins over a shorter delay.
  c.hold_until = 100500;
  // The interval alone would give at most 60, but the hold runs for another 100500 - 100001 = 499
  // seconds.
  EXPECT_DOUBLE_EQ(events::poll_controller_step(c, s, 100001, false), 499);
}

TEST(RefWatchWords, RateLimitsSafeNamesAndConfigRefs) {
  // Quoted text is ignored, so a repository named 'rate limit' doesn't count, and runs of white
  // space match as one space. A text without "failed", such as "error: HTTP 429", is read whole.
  const std::vector<std::pair<std::string, bool>> limits{
      {"git ls-remote failed: remote: HTTP 429 too many", true},
      {"git fetch failed: error: 429", true},
      {"git fetch failed: API rate limit exceeded", true},
      {"git fetch failed: You have triggered an Abuse Detection mechanism", true},
      {"git fetch failed: Too    Many\tRequests", true},
      {"git fetch failed: repository 'rate limit' not found", false},
      {"rate-limit", true},
      {"git fetch failed: could not read from remote", false},
      // Only what follows the failure is read, whatever its case.
      {"rate limit probe FAILED: could not read from remote", false},
      {"error: HTTP 429", true},
  };
  for (const auto& [text, want] : limits) EXPECT_EQ(events::looks_rate_limited(text), want) << text;

  for (std::string ok : {"main", "feature/x-1", "v1.2_b"}) EXPECT_TRUE(events::is_safe_ref_name(ok)) << ok;
  // These would change meaning inside a git command: a leading dash reads as an option, a colon
  // splits a refspec, and ".." and "~" are revision syntax. Non-ASCII letters are refused too.
  for (std::string bad : {"", "-x", ".x", "/x", "a..b", "a b", "a:b", "a~1", "é"})
    EXPECT_FALSE(events::is_safe_ref_name(bad)) << bad;

  Repo r;
  r.config_branch = "ci-config";
  EXPECT_EQ(events::config_ref(r, "main"), "refs/heads/ci-config");
  // With the source set to the target, the target branch wins even though `config_branch` is still
  // filled in.
  r.config = ConfigSource::target;
  EXPECT_EQ(events::config_ref(r, "main"), "refs/heads/main");
}

TEST_F(EventsTest, PushSummaryKeepsTheLast500AndShowsTheNewestTen) {
  auto& ev = events::events_of(*service);
  {
    // Fills the ring directly instead of making 501 real pushes. The block ends the lock before
    // the summary has to read the same ring.
    auto ring = ev.pushes.lock();
    for (uint64_t i = 1; i <= 501; ++i) {
      // Pushed at 0 and seen at i, so the lag is i; after trimming, the lags 2 to 501 remain.
      ring->push_back(events::PushSeen{"acme/web", "main", "s" + std::to_string(i), 0, i, i, "watch"});
      while (ring->size() > events::kPushRingCapacity) ring->pop_front();
    }
  }
  auto w = events::watch_record_for(*service, "acme/web", events::PollSettings{});
  {
    auto st = w->state.lock();
    st->controller.interval = 7.25;
    st->controller.stretch = 2.125;
  }
  auto s = events::push_seen_summary(*service);
  EXPECT_EQ(s.pushes, 500u);
  EXPECT_EQ(s.max_ms, 501u);
  EXPECT_EQ(s.p50_ms, 2u + 250u);  // index round(499 * 0.5) = 250 of 2..501
  EXPECT_EQ(s.p95_ms, 2u + 474u);  // index round(499 * 0.95) = 474
  ASSERT_EQ(s.recent.size(), 10u);
  EXPECT_EQ(s.recent.front().ms, 501u);
  EXPECT_EQ(s.recent.back().ms, 492u);
  // The shown interval includes the stretch: 7.25 * 2.125 = 15.40625, given as 15.4, while the
  // stretch itself keeps two decimals, 2.13.
  EXPECT_EQ(s.polling.at("acme/web"), (events::RepoPolling{15.4, false, 2.13}));
  EXPECT_EQ(events::push_seen_summary(*service).polling.size(), 1u);

  // The loop's health view shows the same summary as its `push_seen`.
  const nlohmann::json shown = loop_health(*service).push_seen;
  EXPECT_EQ(shown["pushes"], 500);
  EXPECT_EQ(shown["p95_ms"], 476);
  EXPECT_EQ(shown["recent"].size(), 10u);
  EXPECT_EQ(shown["recent"][0]["sha"], "s501");
  EXPECT_EQ(shown["polling"]["acme/web"], nlohmann::json::parse(R"({"every_secs":15.4,"busy":false,"stretched":2.13})"));
}

}  // namespace halvorix::daemon::events_pushes_test
