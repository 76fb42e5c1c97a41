// The tenant's pass and loop over real git remotes: mirrors made and kept up
// to date, repos whose pass still runs skipped, a panicking pass recorded as
// `loop.restarted` with the loop going on.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "bound/guarded.hpp"
#include "bound/outbound.hpp"
#include "base/json_write.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/pass/loop.hpp"
#include "daemon/service/upkeep/housekeeping.hpp"
#include "daemon/service/judging/check_runs.hpp"
#include "daemon/service/pass/loop_report.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/open_change_keys.hpp"
#include "daemon/service/pass/pass.hpp"
#include "daemon/service/pass/pass_durations.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/service/upkeep/watch_files.hpp"
#include "testing/stub_forge.hpp"
#include "service_fixture.hpp"

namespace halvorix::daemon::service_pass_test {

using service_test::eventually;
using service_test::ServiceTest;

class PassTest : public ServiceTest {
 protected:
  uint64_t passes() { return service->loop_record.lock()->passes; }
  static std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(PassTest, EveryPassBringsEachMirrorUpToDate) {
  auto& a = add_remote_repo("acme/app");
  auto& b = add_remote_repo("acme/lib");
  service = start();

  run_pass(service);
  const int made = factory_calls->load();
  EXPECT_EQ(mirror_rev("acme/app", "refs/heads/main"), a.work.rev());
  EXPECT_EQ(mirror_rev("acme/lib", "refs/heads/main"), b.work.rev());
  EXPECT_TRUE(service->running_passes.lock()->empty());
  EXPECT_TRUE(service->pass_outcomes.lock()->empty());

  // A new commit on the remote, a new branch, and the next pass, a full
  // sync (the narrow fetches between two of them are mirror_refresh_test's).
  const std::string next = a.push_commit();
  const std::string side = a.push_commit("side");
  service->last_full_fetch.lock()->clear();
  run_pass(service);
  EXPECT_EQ(mirror_rev("acme/app", "refs/heads/main"), a.work.rev("HEAD~1"));
  EXPECT_EQ(mirror_rev("acme/app", "refs/heads/side"), side);
  EXPECT_NE(next, side);

  // A branch deleted on the remote leaves the mirror at the next pass.
  a.bare.git({"branch", "-D", "side"});
  service->last_full_fetch.lock()->clear();
  run_pass(service);
  EXPECT_EQ(mirror_rev("acme/app", "refs/heads/side"), "");
  EXPECT_EQ(passes(), 3u);
  // The forge client was cached: two repos on one forge missing at once may
  // each make one, later passes make none.
  EXPECT_GE(made, 1);
  EXPECT_LE(made, 2);
  EXPECT_EQ(factory_calls->load(), made);
  EXPECT_EQ(service->forge_clients.lock()->size(), 1u);
}

TEST_F(PassTest, ARepoWhoseFetchFailsKeepsItsOutcomeAndTheOthersPass) {
  add_remote_repo("acme/app");
  add_remote_repo("acme/gone");
  forge->set_url("acme/gone", "file://" + (home / "no-such-remote.git").string());
  service = start();
  run_pass(service);

  // The pass waits 1 s for its threads; on a busy machine the other repo's
  // fetch may finish just after.
  EXPECT_TRUE(eventually([&] { return mirror_rev("acme/app", "refs/heads/main") != ""; }));
  auto outcomes = *service->pass_outcomes.lock();
  ASSERT_TRUE(outcomes.contains("acme/gone"));
  EXPECT_EQ(outcomes["acme/gone"].shown, kPassCouldNotRun);
  EXPECT_TRUE(outcomes["acme/gone"].why.starts_with("fetching acme/gone: git fetch -q --prune origin failed"))
      << outcomes["acme/gone"].why;
  EXPECT_EQ(service->loop_record.lock()->problems.at("acme/gone"), kPassCouldNotRun);

  // Once the remote is back, the next pass clears the problem.
  forge->set_url("acme/gone", remotes.at("acme/app").url());
  run_pass(service);
  EXPECT_FALSE(service->pass_outcomes.lock()->contains("acme/gone"));
  EXPECT_FALSE(service->loop_record.lock()->problems.contains("acme/gone"));
}

TEST_F(PassTest, ARepoWhosePassStillRunsIsNotStartedAgain) {
  add_remote_repo("acme/app");
  // Its own token gives the slow repo a forge client of its own.
  add_remote_repo("acme/slow", [](Repo& r) { r.forge_token = "SLOW_TOKEN"; });
  // The slow repo's pass waits in its forge client until the test lets go.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto slow_starts = std::make_shared<std::atomic<int>>(0);
  auto f = forge;
  service = start([f, gate, slow_starts](const Repo& repo, bool, const std::optional<std::string>&)
                      -> Result<ForgeConnection> {
    if (repo.repo == "acme/slow") {
      ++*slow_starts;
      while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return fail("the slow forge gave up");
    }
    return ForgeConnection{f, {}};
  });
  service->pass = 1;  // the pass waits at most 1 s for its repo threads

  run_pass(service);
  EXPECT_EQ(slow_starts->load(), 1);
  EXPECT_TRUE(service->running_passes.lock()->contains("acme/slow"));
  // On a busy machine the app's thread may outlive the pass's 1 s wait.
  EXPECT_TRUE(eventually([&] { return mirror_rev("acme/app", "refs/heads/main") != ""; }));

  const std::string next = remotes.at("acme/app").push_commit();
  run_pass(service);
  EXPECT_EQ(slow_starts->load(), 1) << "a second thread was started for a repo whose pass still runs";
  EXPECT_TRUE(eventually([&] { return mirror_rev("acme/app", "refs/heads/main") == next; }));

  *gate = true;
  ASSERT_TRUE(eventually([&] { return !service->running_passes.lock()->contains("acme/slow"); }));
  // Once its thread has ended, the next pass starts the repo again.
  const int before = slow_starts->load();
  run_pass(service);
  EXPECT_GT(slow_starts->load(), before);
  EXPECT_TRUE(eventually([&] { return service->running_passes.lock()->empty(); }));
}

// Pass threads are kept from pass to pass: each pass runs under its own
// repo's thread name and label, and passes stuck on every kept thread (and
// one more) hold up no other repo's pass.
TEST_F(PassTest, PassesStuckOnEveryKeptThreadHoldNoOtherRepoUp) {
  const std::vector<std::string> stuck = {"acme/a1", "acme/a2", "acme/a3", "acme/a4", "acme/a5"};
  for (const std::string& name : stuck) add_remote_repo(name, [](Repo& r) { r.forge_token = "STUCK_TOKEN"; });
  add_remote_repo("acme/app");
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::make_shared<std::atomic<int>>(0);
  auto misnamed = std::make_shared<bound::Guarded<std::vector<std::string>>>(bound::leaf_lock_level);
  auto f = forge;
  service = start([f, gate, waiting, misnamed](const Repo& repo, bool, const std::optional<std::string>&)
                      -> Result<ForgeConnection> {
    const std::string name = this_thread_name();
    const std::string label = bound::thread_label().value_or("");
    // (The service's start asks for a client too, on the test's thread.)
    if (name.starts_with("pass") &&
        (std::string("pass " + repo.repo).substr(0, 15) != name || label != "acme " + repo.repo))
      misnamed->lock()->push_back(fmt::format("{} ran as '{}' labelled '{}'", repo.repo, name, label));
    if (repo.repo == "acme/app") return ForgeConnection{f, {}};
    // The stuck repos' clients are never kept: each pass asks again.
    if (!gate->load()) {
      ++*waiting;
      while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --*waiting;
    }
    return fail("the stuck forge gave up");
  });

  // A first pass runs every repo at once; the kept threads serve the next.
  *gate = true;
  run_pass(service);
  ASSERT_TRUE(eventually([&] { return service->running_passes.lock()->empty(); }));
  *gate = false;
  const std::string next = remotes.at("acme/app").push_commit();
  // The pass waits for the stuck ones until they are let go.
  std::thread second([&] { run_pass(service); });
  EXPECT_TRUE(eventually([&] { return mirror_rev("acme/app", "refs/heads/main") == next; }))
      << "the pass of acme/app waited behind the stuck ones";
  EXPECT_TRUE(eventually([&] { return waiting->load() == 5; }));
  *gate = true;
  second.join();
  ASSERT_TRUE(eventually([&] { return service->running_passes.lock()->empty(); }));
  EXPECT_EQ(*misnamed->lock(), std::vector<std::string>{});
}

TEST_F(PassTest, APassThreadGivesWayToAStepThatHoldsTheRepo) {
  add_remote_repo("acme/app");
  service = start();
  {
    auto lock = service->work_locks.lock();
    (*lock)["acme/app"] = std::make_shared<bound::CheckedMutex>(200);
  }
  auto work = (*service->work_locks.lock())["acme/app"];
  {
    auto held = work->lock();
    run_pass(service);
  }
  EXPECT_EQ(mirror_rev("acme/app", "refs/heads/main"), "") << "the pass ran while a step held the repo";
  EXPECT_TRUE(service->running_passes.lock()->empty());
  EXPECT_TRUE(service->pass_outcomes.lock()->empty());
  run_pass(service);
  EXPECT_NE(mirror_rev("acme/app", "refs/heads/main"), "");
}

// Lists one open change and clones from one URL.
class ListingForge final : public testing::StubForge {
 public:
  std::string url;
  std::vector<forge::ForgeChange> open;
  std::string clone_url(std::string_view) const override { return url; }
  Result<std::vector<forge::ForgeChange>> list_open_changes(std::string_view) override { return open; }
};

TEST_F(PassTest, AQuietRepoIsSkippedWhileNothingAboutItMoved) {
  // A repo whose next full sync falls 100 to 200 s from now, so that its
  // quiet records can be put on either side of its point of the period.
  std::string app;
  for (int i = 0; app.empty(); ++i) {
    std::string name = fmt::format("acme/app{}", i);
    const uint64_t now = core::now_unix_secs();
    if (const uint64_t in = next_full_sync_at(name, now) - now; in >= 100 && in <= 200) app = name;
  }
  // A pass that goes through leaves the repo's quiet record; with no open
  // changes its list is empty, so it is never skipped.
  add_remote_repo(app);
  service = start();
  run_pass(service);
  {
    auto quiet = service->quiet_repos.lock();
    ASSERT_TRUE(quiet->contains(app));
    EXPECT_TRUE(quiet->at(app).fingerprints.empty());
    EXPECT_TRUE(quiet->at(app).repo == **find_repo(ts(), app));
  }
  end_service(service);

  auto listing = std::make_shared<ListingForge>();
  listing->url = remotes.at(app).url();
  forge::ForgeChange change;
  change.number = 7;
  change.head = "feat";
  change.head_sha = std::string(40, 'a');
  change.base = "main";
  listing->open = {change};
  service = start([listing](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
    return ForgeConnection{listing, {}};
  });
  const Repo registered = **find_repo(ts(), app);
  const std::vector<std::string> keys = events::open_change_key_list(listing->open);
  // Gives whether the loop's pass left the repo alone: its injected quiet
  // record is still there as it was.
  auto skipped = [&](uint64_t at, std::vector<std::string> fingerprints, Repo record, bool job) {
    (*service->quiet_repos.lock())[app] = QuietRepo{std::move(fingerprints), at, std::move(record)};
    service->jobs.lock()->clear();
    if (job) {
      JobEntry row;
      row.run_id = 1;
      row.repo = app;
      (*service->jobs.lock())[1] = row;
    }
    run_pass(service);
    EXPECT_TRUE(eventually([&] { return service->running_passes.lock()->empty(); }));
    auto quiet = service->quiet_repos.lock();
    return quiet->contains(app) && quiet->at(app).at == at;
  };
  Repo changed = registered;
  changed.paused = true;
  // Quiet until the repo's next full sync comes due: the next time its
  // point of the period comes round after the record.
  const uint64_t now = core::now_unix_secs();
  const uint64_t point = next_full_sync_at(app, now) - 300;
  EXPECT_TRUE(skipped(now - 10, keys, registered, false));
  EXPECT_TRUE(skipped(point, keys, registered, false)) << "quiet since its point of the period";
  EXPECT_FALSE(skipped(point - 5, keys, registered, false)) << "its point of the period came since";
  EXPECT_FALSE(skipped(now - 300, keys, registered, false));
  EXPECT_FALSE(skipped(now + 60, keys, registered, false)) << "a record from a clock gone back";
  EXPECT_FALSE(skipped(now - 10, keys, registered, true)) << "a job in flight";
  EXPECT_FALSE(skipped(now - 10, {}, registered, false)) << "no fingerprints kept";
  EXPECT_FALSE(skipped(now - 10, {"7 other main false "}, registered, false)) << "the open changes moved";
  EXPECT_FALSE(skipped(now - 10, keys, changed, false)) << "the record changed";

  // A job that ends waiting to run again breaks the repo's quiet; the pass
  // that started it, ending after it, does not write over the break, so the
  // next pass takes the repo up. A pass begun after the break notes it again.
  (*service->quiet_repos.lock())[app] = QuietRepo{keys, core::now_unix_secs(), registered};
  const uint64_t before = ++service->quiet_ticket;
  break_quiet_repo(*service, app);
  note_quiet_repo(*service, registered, before);
  EXPECT_NE(service->quiet_repos.lock()->at(app).broken, 0u);
  note_quiet_repo(*service, registered, ++service->quiet_ticket);
  EXPECT_EQ(service->quiet_repos.lock()->at(app).broken, 0u);
  EXPECT_TRUE(service->quiet_repos.lock()->at(app).repo == registered);

  // The keys noted after a run of passes with nothing new (which keep the
  // keys made once) follow a listing that really changed.
  forge::ForgeChange other = change;
  other.number = 8;
  other.head = "docs";
  const std::vector<std::pair<std::string, std::function<void(std::vector<forge::ForgeChange>&)>>> moves{
      {"a head moved", [](std::vector<forge::ForgeChange>& l) { l[0].head_sha = std::string(40, 'b'); }},
      {"a change opened", [&](std::vector<forge::ForgeChange>& l) { l.push_back(other); }},
      {"a change closed", [](std::vector<forge::ForgeChange>& l) { l.clear(); }},
      {"a draft flag flipped", [](std::vector<forge::ForgeChange>& l) { l[0].draft = true; }},
  };
  const auto list_in_table = [&](const std::vector<forge::ForgeChange>& listed) {
    std::vector<OpenChange> changes;
    for (const forge::ForgeChange& c : listed) changes.push_back(OpenChange{c});
    (*repo_tables(*service).listed_changes.lock())[app] = std::move(changes);
  };
  for (const auto& [what, move] : moves) {
    list_in_table(listing->open);
    for (int i = 0; i < 3; ++i) {
      note_quiet_repo(*service, registered, ++service->quiet_ticket);
      EXPECT_EQ(service->quiet_repos.read()->at(app).fingerprints, keys) << what;
    }
    EXPECT_TRUE(service->quiet_repos.read()->at(app).listed_writes) << what << ": the keys were kept";
    std::vector<forge::ForgeChange> moved = listing->open;
    move(moved);
    list_in_table(moved);
    note_quiet_repo(*service, registered, ++service->quiet_ticket);
    EXPECT_EQ(service->quiet_repos.read()->at(app).fingerprints, events::open_change_key_list(moved)) << what;
  }
}

TEST_F(PassTest, AnUnreadableRegistryIsTheProblemOfThePass) {
  write_key("config/repos.json", "not json");
  service = start();
  run_pass(service);
  auto record = *service->loop_record.lock();
  EXPECT_EQ(record.passes, 1u);
  ASSERT_TRUE(record.problems.contains("registry"));
  EXPECT_EQ(record.problems.at("registry"),
            "its registry could not run on Halvorix's side (its operator reads why); it is tried again");
}

TEST_F(PassTest, APassNotesItsDurationAndRetiresTheWatchKeysOncePerProcess) {
  write_key("watch/infra/acme__app.json", "{}");
  write_key("watch/infra/deep/x.json", "{}");
  write_key("watch/suspects.json", "[]");
  write_key("watch/other.json", "{}");
  service = start();
  const std::string key = fmt::format("{}#acme", home.string());
  EXPECT_EQ(last_pass_duration(key), std::nullopt);
  run_pass(service);
  ASSERT_TRUE(last_pass_duration(key));
  EXPECT_GT(last_pass_duration(key)->count(), 0);
  EXPECT_EQ(*seam::store_list(ts(), "watch/"), std::vector<std::string>{"watch/other.json"});
  // Keys written again later stay until the next daemon process.
  write_key("watch/suspects.json", "[]");
  run_pass(service);
  EXPECT_EQ(read_key("watch/suspects.json"), "[]");
  // Another tenant on the same store is cleaned on its own first pass.
  const seam::TenantStore zeta{*seam::parse_tenant_id("zeta"), disk};
  ASSERT_TRUE(seam::store_write(zeta, "watch/suspects.json", "[]"));
  retire_watch_files(zeta);
  EXPECT_EQ(*seam::store_read(zeta, "watch/suspects.json"), std::nullopt);
}

// The pass ends with the feed step as the service installed it, and with it
// the incidents step: an incident that opened is said in the feed by the
// first pass, and a pass that finds nothing new says nothing more.
TEST_F(PassTest, ThePassesFeedStepSaysAnIncidentOnceAndNothingWhenNothingIsNew) {
  add_remote_repo("acme/app");
  tripwire::Persisted p;
  tripwire::Incident& inc = p.incidents["acme/box"];
  inc.backend = "acme/box";
  inc.display = "box";
  inc.since = core::now_unix_secs() - 60;
  inc.sigs = {"disk full"};
  tripwire::Affected a;
  a.tenant = "acme";
  a.repo = "acme/app";
  a.from = "fix-a";
  a.head = "h1";
  a.change = 7;
  inc.affected = {a};
  std::ofstream(home / "tripwire.json", std::ios::trunc) << base::to_json(p);
  tripwire::forget_tripwire_state(home);
  service = start();
  const auto incident_events = [&] {
    std::vector<std::string> out;
    for (const auto& e : events::events_of(*service).feed.lock()->events)
      if (e.kind == "incident") out.push_back(e.state + " " + e.repo + " " + e.from);
    return out;
  };
  const auto backend_incidents = [&] {
    size_t n = 0;
    for (const Alarm& alarm : alarms_report(*service)) n += alarm.name == "backend.incident";
    return n;
  };
  EXPECT_TRUE(incident_events().empty());
  run_pass(service);
  const std::vector<std::string> said{"raised  box", "raised acme/app fix-a"};
  EXPECT_EQ(incident_events(), said);
  EXPECT_EQ(backend_incidents(), 1u);
  run_pass(service);
  run_pass(service);
  EXPECT_EQ(incident_events(), said);
  EXPECT_EQ(passes(), 3u);
  tripwire::forget_tripwire_state(home);
}

TEST_F(PassTest, TheLoopMakesItsFirstPassAndGoesOnAfterAPanic) {
  auto& a = add_remote_repo("acme/app");
  service = start();
  service->interval = std::chrono::milliseconds(20);
  // The first pass panics at its end (in its observer); the next ones do not.
  auto seen = std::make_shared<std::atomic<int>>(0);
  *service->pass_observer.lock() = std::make_shared<PassObserver>([seen](std::chrono::nanoseconds) {
    if (++*seen == 1) throw std::runtime_error("the observer broke");
  });
  // Each pass runs the feed step once, after counting itself.
  auto feed_steps = std::make_shared<std::vector<uint64_t>>();
  {
    events::EventsHooks hooks = *events::events_hooks(*service);
    hooks.feed_step = [feed_steps](TenantService& s) { feed_steps->push_back(s.loop_record.lock()->passes); };
    events::set_events_hooks(*service, std::move(hooks));
  }
  // The hang record of the daemon before names this tenant: the loop's start
  // notes it.
  std::filesystem::create_directories(home / "run");
  { std::ofstream(home / "run" / "watchdog.json") << R"({"at":1,"tenant":"acme","why":"stuck"})"; }
  int rounds = 0;
  run_tenant_loop(service, [&] { return ++rounds < 3; });

  EXPECT_EQ(seen->load(), 3);
  EXPECT_EQ(passes(), 3u);
  EXPECT_EQ(*feed_steps, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(mirror_rev("acme/app", "refs/heads/main"), a.work.rev());
  const std::string heals = read_key("heals/log.jsonl");
  EXPECT_NE(heals.find(fmt::format("\"kind\":\"loop.restarted\",\"subject\":\"acme\",\"detail\":\"{}\"",
                                   kLoopRestartedDetail)),
            std::string::npos)
      << heals;
  EXPECT_NE(heals.find("judgements resume from the store (stuck)"), std::string::npos) << heals;
  auto panics = *service->panics->entries.lock();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics.begin()->second.message, "the observer broke");
  // The engine's version was noted once, as the loop started.
  const std::string facts = read_key(fmt::format("facts/{}.ndjson", core::format_day(core::now_unix_secs())));
  EXPECT_NE(facts.find("\"kind\":\"live\""), std::string::npos) << facts;
}

// A loop whose last pass is older than twice the largest gap between pass
// ends is stale; with no pass running the alarms say the loop stalled.
// Once a pass ends again, neither stands.
TEST_F(PassTest, ALoopPastItsTimeIsStaleAndStalledUntilAPassEnds) {
  service = start();
  const uint64_t now = core::now_unix_secs();
  *service->pass_gaps.lock() = {10, 10, 10};
  service->loop_record.lock()->last_pass_end = now - 200;
  const LoopReport late = loop_health(*service);
  EXPECT_EQ(late.as_of, now - 200) << "the record speaks for its last pass";
  EXPECT_TRUE(late.stale);
  EXPECT_EQ(late.stale_reason.value_or(""), "the last pass finished 4 min ago; passes normally come every 10 s or less");
  const auto stalled = [&] {
    for (const Alarm& a : alarms_report(*service))
      if (a.name == "stall.loop" && a.subject == "acme") return std::optional<Alarm>(a);
    return std::optional<Alarm>();
  };
  ASSERT_TRUE(stalled());
  EXPECT_TRUE(stalled()->detail.starts_with("no pass for 20")) << stalled()->detail;
  EXPECT_NE(stalled()->detail.find("; the loop itself is in no repo's pass; "), std::string::npos) << stalled()->detail;
  run_pass(service);
  const LoopReport fresh = loop_health(*service);
  EXPECT_FALSE(fresh.stale);
  EXPECT_FALSE(loop_report_to_json_value(fresh).contains("stale_reason"));
  EXPECT_FALSE(stalled());
}

TEST(LoopStaleReason, TwiceTheLargestGapIsTheBound) {
  struct Case {
    std::deque<uint64_t> gaps;
    uint64_t last, now;
    std::optional<std::string> said;
  };
  const auto says = [](uint64_t min, uint64_t every) {
    return fmt::format("the last pass finished {} min ago; passes normally come every {} s or less", min, every);
  };
  const std::vector<Case> cases = {
      {{10, 10}, 1000, 100000, std::nullopt},  // two gaps: never stale
      {{10, 10, 10}, 1000, 1020, std::nullopt},
      {{10, 10, 10}, 1000, 1021, says(1, 10)},
      {{0, 0, 1}, 1000, 1003, says(1, 1)},
      {{60, 60, 60}, 1000, 1121, says(3, 60)},
      {{59, 59, 59}, 1000, 1120, says(2, 59)},
      {{10, 10, 10}, 1000, 900, std::nullopt},  // the clock went back
      {{10, 10, 10}, 0, 1000, std::nullopt},    // no pass ended yet
  };
  for (const Case& c : cases) EXPECT_EQ(loop_stale_reason(c.gaps, c.last, c.now), c.said) << c.last << " " << c.now;
}

TEST_F(PassTest, TheLoopReportShowsPassesProblemsHealsAndDeadlines) {
  add_remote_repo("acme/app");
  service = start();
  run_pass(service);
  run_pass(service);
  const nlohmann::json report = loop_report_to_json_value(loop_health(*service));
  EXPECT_EQ(report["passes"], 2);
  EXPECT_GT(report["last_pass"].get<uint64_t>(), 0u);
  EXPECT_FALSE(report.contains("stale"));
  EXPECT_FALSE(report.contains("errors_said"));
  // A repo whose files read leaves no error, whatever steps this build
  // lacks: with no judge installed, nor after one is.
  EXPECT_EQ(report["errors"], nlohmann::json::object());
  install_check_run_judge(service);
  run_pass(service);
  EXPECT_EQ(loop_report_to_json_value(loop_health(*service))["errors"], nlohmann::json::object());
  for (const Alarm& a : alarms_report(*service)) EXPECT_NE(a.name, "repo.error") << a.subject << ": " << a.detail;
  EXPECT_EQ(report["deadlines"]["pass"], 300);
  EXPECT_EQ(report["deadlines"]["git"], 600);
  EXPECT_EQ(report["stuck"], nlohmann::json::array());
  EXPECT_EQ(report["latency"]["events"], 0);
  EXPECT_TRUE(report["heals"].is_object());
  EXPECT_TRUE(report["recent_heals"].is_array());
  for (const char* k : {"last_pass", "as_of", "passes", "errors", "latency", "push_seen", "heals", "recent_heals",
                        "stuck", "deadlines", "services"})
    EXPECT_TRUE(report.contains(k)) << k;
}

TEST_F(PassTest, TheComputeIsProbedWhenItsConfigurationChangesOrEveryTenMinutes) {
  service = start();
  auto due = [&] {
    const ProbeDue d = probe_step(*service);
    return std::pair{d.due, d.changed};
  };
  using P = std::pair<bool, bool>;
  EXPECT_EQ(due(), P(true, true)) << "the first probe";
  EXPECT_EQ(due(), P(false, false));
  write_key("config/backends.yaml", "backends: {}\n");
  EXPECT_EQ(due(), P(true, true)) << "the tenant's backends changed";
  EXPECT_EQ(due(), P(false, false));
  { std::ofstream(home / "backends.yaml") << "backends: {}\n"; }
  EXPECT_EQ(due(), P(true, true)) << "the install's backends changed";
  // Ten minutes on with the same text: due, but nothing changed.
  service->probe_cache->lock()->at -= 600;
  EXPECT_EQ(due(), P(true, false));
  EXPECT_EQ(due(), P(false, false));
}

TEST_F(PassTest, TheWatchdogsRestartIsNotedOnceByTheTenantItNamed) {
  service = start();
  const auto record = home / "run" / "watchdog.json";
  std::filesystem::create_directories(record.parent_path());
  const std::string detail =
      "the watchdog ended a loop that made no progress and its supervisor started it again; judgements resume "
      "from the store ({})";
  struct Case {
    const char* record;
    std::optional<std::string> why;  // none: no heal, the file left as it was
  };
  const Case cases[] = {
      {R"({"at":5,"tenant":"acme","why":"tenant acme: stuck","ops":[],"locks":[]})", "tenant acme: stuck"},
      {R"({"at":5,"tenant":"acme"})", ""},
      {R"({"at":5,"tenant":"acme","why":7})", ""},
      {R"({"at":5,"tenant":"other","why":"tenant other: stuck"})", std::nullopt},
      {R"({"at":5,"tenant":"acme","why":"w","seen":true})", std::nullopt},
      {R"({"at":5,"tenant":"acme)", std::nullopt},
  };
  for (const Case& c : cases) {
    (void)seam::store_remove(ts(), "heals/log.jsonl");
    { std::ofstream(record) << c.record; }
    note_watchdog_restart(*service);
    const std::string heals = read_key("heals/log.jsonl");
    if (!c.why) {
      EXPECT_EQ(heals, "") << c.record;
      EXPECT_EQ(file_text(record), c.record);
      continue;
    }
    EXPECT_NE(heals.find(fmt::format(R"("kind":"loop.restarted","subject":"acme","detail":"{}")",
                                     fmt::format(fmt::runtime(detail), *c.why))),
              std::string::npos)
        << c.record << "\n" << heals;
    auto back = nlohmann::json::parse(file_text(record));
    EXPECT_EQ(back["seen"], true);
    EXPECT_EQ(back["tenant"], "acme");
    EXPECT_EQ(back["at"], 5);
    // Seen: a second start says nothing more.
    note_watchdog_restart(*service);
    EXPECT_EQ(read_key("heals/log.jsonl"), heals) << c.record;
  }
}

}  // namespace halvorix::daemon::service_pass_test
