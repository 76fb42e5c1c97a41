// The small parts of the service: the forge-client cache, the backends in
// force and why nothing runs, moves as shown, the job watchdog and the
// retirement of queued work, branch files in the mirror and the explain
// answer, and the small service operations.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/usage_record.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/forge/branch_files.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/upkeep/housekeeping.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/moves/stored_moves.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/small_ops.hpp"
#include "daemon/events/events.hpp"
#include "daemon/webhook/webhook_state.hpp"
#include "service_fixture.hpp"

namespace halvorix::daemon::service_parts_test {

using service_test::ServiceTest;

// Starts a service with the fixture's defaults before each test, so the tests can use `service` at
// once. A test that needs another forge factory ends this one first and starts its own.
class PartsTest : public ServiceTest {
 protected:
  void SetUp() override {
    // Runs first because an override replaces the base's SetUp: what the base prepares is in place
    // only after this call, and start() comes after it.
    ServiceTest::SetUp();
    service = start();
  }
  // Reads what the upkeep steps logged about their own actions. Several tests use its size to show
  // that a step which is run twice acts only once.
  std::vector<Heal> heals() { return recent_heals(*service->heals, ts()); }
};

// The factory's call count stands for the number of clients made: one shared by a and b, a second
// for a as guest, a third for the repo with its own token. A key that left out one of these parts
// would hand a repo a client with the wrong rights.
TEST_F(PartsTest, ForgeClientsAreCachedByForgeGuestAndToken) {
  Repo a = *new_repo("acme/a");
  Repo b = *new_repo("acme/b");
  Repo own = *new_repo("acme/own");
  own.forge_token = "OWN_TOKEN";
  ASSERT_TRUE(cached_forge_client(*service, a, false));
  ASSERT_TRUE(cached_forge_client(*service, b, false));  // same forge, same token: shared
  EXPECT_EQ(factory_calls->load(), 1);
  ASSERT_TRUE(cached_forge_client(*service, a, true));  // a guest client is another one
  ASSERT_TRUE(cached_forge_client(*service, own, false));
  EXPECT_EQ(factory_calls->load(), 3);
  // The key of a guest with its own token is the plain key of the same forge with both parts
  // appended, which keeps the four combinations apart.
  EXPECT_EQ(forge_client_key(own, true), forge_client_key(a, false) + " guest OWN_TOKEN");

  // A factory error is given back and nothing is cached.
  end_service(service);
  // Fails the first call and succeeds from the second on. Two tries at the end show that the
  // failure was not kept: a forge token added later works without a restart.
  int tries = 0;
  service = start([&](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
    if (++tries == 1) return fail("tenant acme has no forge token");
    return ForgeConnection{forge, {}};
  });
  auto first = cached_forge_client(*service, a, false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "tenant acme has no forge token");
  EXPECT_TRUE(cached_forge_client(*service, a, false));
  EXPECT_EQ(tries, 2);
}

TEST_F(PartsTest, BackendsInForceAndWhyNothingRuns) {
  // No backends file at all: no machine is set up.
  EXPECT_EQ(why_nothing_runs(*service),
            "no machine is set up to run checks: add your own (`set_own_backends`), or ask the operator to turn on "
            "Halvorix compute");
  // The tenant's own: runners with its key; a local machine is the
  // operator's and no tenant's file names one.
  write_key("config/backends.yaml",
            "backends:\n"
            "  a: {kind: brindlow, key_secret: RUNNER_KEY}\n"
            "  b: {kind: brindlow, key_secret: RUNNER_KEY}\n"
            "  off: {kind: brindlow, key_secret: RUNNER_KEY, enabled: false}\n"
            "  halvorix-big: {kind: brindlow, key_secret: RUNNER_KEY}\n");
  // Of the four entries three remain. The disabled one is still configured; it drops out only when
  // the backends for a repo are worked out. The name beginning with halvorix- is taken out here
  // already.
  auto configured = configured_backends(*service);
  ASSERT_TRUE(configured) << configured.error().to_string();
  EXPECT_EQ(configured->size(), 3u);  // the install's own name is not the tenant's to define
  EXPECT_FALSE(configured->contains("halvorix-big"));

  Repo repo = *new_repo("acme/app");
  // Two filters apply in turn: "off" is disabled in the file and "b" is switched off by the repo,
  // which leaves "a". Switching off both gives an empty set, not an error.
  repo.backends_off = {"b"};
  auto for_repo = repo_backends(*service, repo);
  ASSERT_TRUE(for_repo);
  EXPECT_EQ(for_repo->size(), 1u);
  EXPECT_TRUE(for_repo->contains("a"));
  repo.backends_off = {"a", "b"};
  EXPECT_TRUE(repo_backends(*service, repo)->empty());

  EXPECT_EQ(why_nothing_runs(*service), std::nullopt);
  service->probe_cache->lock()->failures = {{"a", "no route"}};
  EXPECT_EQ(why_nothing_runs(*service), std::nullopt);  // b still passes
  // Only now do both enabled backends fail, so the reason appears and lists each failure. The
  // disabled one has no failure entry, yet it does not count as a backend that could still run.
  service->probe_cache->lock()->failures = {{"a", "no route"}, {"b", "disk full"}};
  EXPECT_EQ(why_nothing_runs(*service), "every backend fails its self-check (a: no route; b: disk full)");
  // The failures are cleared so that the checks below get as far as the age of the last pass; a
  // reason found earlier would hide it.
  service->probe_cache->lock()->failures.clear();

  // At one instant, so that the clock's next second does not move it.
  const uint64_t now = core::now_unix_secs();
  // Sits right on the limit: 120 s since the last pass is still fine and 121 s is reported.
  // Passing `now` in keeps both sides exact.
  service->loop_record.lock()->last_pass_end = now - 120;
  EXPECT_EQ(why_nothing_runs(*service, now), std::nullopt);
  service->loop_record.lock()->last_pass_end = now - 121;
  EXPECT_EQ(why_nothing_runs(*service, now), "the loop has not finished a pass for 121 s");
  // A fresh pause or drain marker in the home says so first; a stale one
  // (touched 600 s ago or more) holds nothing back.
  const std::string swapping = "an update is swapping the daemon in; nothing new starts until it resumes";
  for (const char* marker : {"pause", "drain"}) {
    const auto path = service->home / marker;
    std::ofstream(path).put('\n');
    EXPECT_EQ(why_nothing_runs(*service, now), swapping) << marker;
    // At 601 s the marker is stale, and the answer falls back to the late loop, which is still 121
    // s behind. This also shows the order: a fresh marker speaks before the loop does.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(601));
    EXPECT_EQ(why_nothing_runs(*service, now), "the loop has not finished a pass for 121 s") << marker;
    // Still fresh, with 10 s to spare before the limit of 600 s, since this check compares the
    // file's time with a running clock.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(590));
    EXPECT_EQ(why_nothing_runs(*service, now), swapping) << marker;
    // Removed so that the pause marker cannot answer for the drain marker in the next round.
    std::filesystem::remove(path);
  }

  EXPECT_EQ(tenant_backend_label(*service, "a"), "a");
  // An install compute name the tenant is not offered still shows its word.
  EXPECT_EQ(tenant_backend_label(*service, "halvorix-big"), "Halvorix compute (big)");
  // The list is never closed, so the file does not parse. The label then falls back to a general
  // one instead of failing, and the trip keys below still come out.
  write_key("config/backends.yaml", "backends: [");
  EXPECT_EQ(tenant_backend_label(*service, "a"), "Halvorix compute");
  // A tenant's own backend is keyed under the tenant, so two tenants that both call one "a" do not
  // share a trip. An install machine is keyed by its bare name, the same for each tenant.
  EXPECT_EQ(backend_trip_key(*service, "a"), "acme/a");
  EXPECT_EQ(backend_trip_key(*service, "halvorix-big"), "halvorix-big");
}

// Checks what open_work_items adds to the stored moves on the way out: the time they were stored,
// the seconds left, and a reason that fits whether judging can run. The first loop fixes how a
// wait is put in words.
TEST_F(PartsTest, MovesAsShownCarryFreshnessPausedJudgingAndEstimates) {
  // The values stand at the borders. Below 90 s the text is in seconds, from 90 s to 5399 s in
  // minutes, and from 5400 s in hours, each rounded to the nearest: 90 s is 1.5 min and gives 2,
  // 5399 s gives 90 min, 5400 s is 1.5 h and gives 2 h.
  for (auto [secs, text] : std::vector<std::pair<uint64_t, std::string>>{
           {89, "89 s"}, {90, "2 min"}, {3600, "60 min"}, {5399, "90 min"}, {5400, "2 h"}})
    EXPECT_EQ(wait_estimate_text(secs), text) << secs;

  write_key("config/backends.yaml", "backends:\n  a: {kind: brindlow, key_secret: RUNNER_KEY}\n");
  const uint64_t now = core::now_unix_secs();
  MoveView queued = service_test::bare_move();
  Wait w;
  w.eta = now + 600;
  queued.wait = w;
  // Copied after the wait was set, so both moves have the same eta. The difference in what is
  // shown comes from the state and the why alone.
  MoveView judged = queued;
  judged.from = "other";
  judged.state = "judging";
  judged.why = "2 of ~3 checks";
  (*service->moves.lock())["acme/app"] = {queued, judged};
  (*service->stored_as_of.lock())["acme/app"] = 77;

  auto items = open_work_items(*service);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].as_of, 77u);
  EXPECT_TRUE(items[0].why.starts_with("in line (about 1")) << items[0].why;  // 10 min, give or take a second
  EXPECT_EQ(items[1].why, "2 of ~3 checks");  // it already tells its own
  // Only eta, a point in time, was stored. The seconds left are worked out when the move is shown,
  // so they are not frozen at the time of storing.
  ASSERT_TRUE(items[0].wait->eta_secs);

  // With no machine to run on, what waits in line says judging is paused.
  write_key("config/backends.yaml", "backends:\n  a: {kind: brindlow, key_secret: RUNNER_KEY, enabled: false}\n");
  items = open_work_items(*service);
  EXPECT_TRUE(items[0].why.starts_with("judging is paused: no machine is set up")) << items[0].why;
  EXPECT_EQ(items[0].wait->on, "paused");
  // With judging paused an estimate would promise something that cannot happen, so both the time
  // and the seconds left are gone. The move that is already judging keeps its text.
  EXPECT_FALSE(items[0].wait->eta || items[0].wait->eta_secs);
  EXPECT_EQ(items[1].why, "2 of ~3 checks");
  // The stored moves are left as they were.
  EXPECT_EQ(service->moves.lock()->at("acme/app")[0], queued);
}

// Five jobs cover the ways a job can stand. Only "fix", stuck in preparation, and "slow", past its
// whole bound, are cancelled by the watchdog; one is young and two were cancelled before.
TEST_F(PartsTest, TheJobWatchdogCancelsStuckAndOverrunJobsOnce) {
  // The bound for a whole job, in seconds. Preparing the commit has its own bound of 900 s, which
  // is why job 1 is stuck at 901 s although it was admitted only now.
  service->task = 1000;
  const uint64_t now = core::now_unix_secs();
  {
    auto jobs = service->jobs.lock();
    auto job = [&](uint64_t id, const char* move) {
      JobEntry j;
      j.run_id = id;
      j.repo = "acme/app";
      j.move = move;
      j.admitted_at = now;
      return j;
    };
    JobEntry preparing = job(1, "fix");
    preparing.runs_on = "box";
    preparing.started_at = now - 901;
    // The step is recorded as of now, yet the job counts as stuck: the age is measured from
    // started_at, and the step only supplies the words "at: fetching".
    preparing.progress = std::pair{std::string("fetching"), now};
    JobEntry fresh_prepare = job(2, "fresh");
    fresh_prepare.runs_on = "box";
    fresh_prepare.started_at = now - 100;
    JobEntry overrun = job(3, "slow");
    overrun.admitted_at = now - 1001;
    JobEntry ended = job(4, "done");
    ended.admitted_at = now - 5000;
    // Says when the cancel was asked for. stuck_work measures from here how long a cancelled job
    // lingers; job 5 has no such time and serves only to show that its reason is kept.
    ended.cancelled_at = std::chrono::system_clock::now() - std::chrono::seconds(10);
    ended.cancel.cancel("given up");
    JobEntry cancelled = job(5, "gone");
    cancelled.admitted_at = now - 5000;
    cancelled.cancel.cancel("asked");
    for (JobEntry* j : {&preparing, &fresh_prepare, &overrun, &ended, &cancelled}) jobs->emplace(j->run_id, *j);
  }
  // Two steps in a row must have the effect of one. After the first, jobs 1 and 3 are cancelled,
  // and the second passes over them, so two entries are logged and not four.
  job_watchdog_step(*service);
  job_watchdog_step(*service);
  // The ages are the watchdog's own reading of the clock, which may have
  // passed a second or more since `now` on a busy machine.
  const uint64_t late = core::now_unix_secs() - now;
  // Accepts the text for each second from the set age to that age plus the time that has passed
  // since. If the clock moved by 1 s, "stuck 901 s" and "stuck 902 s" both pass, but no other age
  // does.
  auto said_at_age = [&](const std::string& detail, uint64_t age, auto text) {
    for (uint64_t s = age; s <= age + late; ++s)
      if (detail == text(s)) return true;
    return false;
  };

  auto h = heals();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].kind, "task.cancelled");
  EXPECT_EQ(h[0].subject, "acme/app fix");
  EXPECT_TRUE(said_at_age(h[0].detail, 901, [](uint64_t s) {
    return fmt::format(
        "job 1: infra: stuck {} s preparing the commit to test on box, at: fetching (its bound 900 s); it runs "
        "again on other compute",
        s);
  })) << h[0].detail;
  EXPECT_EQ(h[1].subject, "acme/app slow");
  EXPECT_TRUE(said_at_age(h[1].detail, 1001, [](uint64_t s) {
    return fmt::format("job 3 ran {} s, past its bound of 1000 s; cancelled, and the change's checks run again", s);
  })) << h[1].detail;
  auto jobs = *service->jobs.lock();
  // Marked as the infrastructure's waste, in line with the logged text: the change is not at
  // fault, and the job runs again on other compute.
  EXPECT_EQ(jobs.at(1).waste, core::Waste::infra);
  EXPECT_TRUE(jobs.at(1).watchdog_at.has_value());
  EXPECT_TRUE(jobs.at(1).cancel.is_cancelled());
  EXPECT_FALSE(jobs.at(2).cancel.is_cancelled());
  EXPECT_EQ(jobs.at(3).cancel.reason(), "the watchdog: it ran past its bound (1000 s)");
  // The job was long past its bound, but it was cancelled before. The first reason stands and the
  // watchdog does not write its own over it.
  EXPECT_EQ(jobs.at(5).cancel.reason(), "asked");

  // Cancelled jobs still in the table after 15 s are stuck work.
  auto stuck = stuck_work(*service);
  bool listed_ended = false;
  for (const auto& s : stuck)
    if (s.task == "checks of done (job 4)") listed_ended = true;
  EXPECT_FALSE(listed_ended);  // cancelled 10 s ago
  // Moves the cancel from 10 s to 16 s ago, across the 15 s after which a cancelled job counts as
  // stuck. The job's total age of 5000 s did not list it before, so the time since the cancel is
  // what decides.
  service->jobs.lock()->at(4).cancelled_at = std::chrono::system_clock::now() - std::chrono::seconds(16);
  listed_ended = false;
  for (const auto& s : stuck_work(*service))
    if (s.task == "checks of done (job 4)") listed_ended = s.bound == 1000;
  EXPECT_TRUE(listed_ended);
}

// Two steps act on the same queue. Waking leaves one reason "slot" for acme/app although two of
// its jobs wait, and retiring takes out the entry whose repo is not in the registered set and logs
// why.
TEST_F(PartsTest, QueuedWorkOfUnregisteredReposIsRetiredAndWaitingReposWake) {
  auto entry = [](const char* repo, const char* from) { return WaitEntry{repo, from, {}, 0, {}, 0}; };
  *service->waiting_queue.lock() = {entry("acme/app", "fix"), entry("acme/gone", "old"), entry("acme/app", "other")};
  wake_waiting_repos(*service);
  {
    auto events = service->events.lock();
    EXPECT_EQ(events->pending_reasons.at("acme/app").size(), 1u);  // once, however many jobs wait
    EXPECT_EQ(events->pending_reasons.at("acme/app").front().reason, "slot");
  }
  retire_unregistered_step(*service, {"acme/app"});
  EXPECT_EQ(service->waiting_queue.lock()->size(), 2u);
  auto h = heals();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].kind, "retired.queue");
  EXPECT_EQ(h[0].subject, "acme/gone old");
  EXPECT_EQ(h[0].detail, "it was waiting for a machine, and its repo is no longer registered");
}

// Five open items show who keeps a claim. One belongs to a repo that is not registered and is
// closed, one has a claim that ran out and is freed, and the other three must come through
// unchanged.
TEST_F(PartsTest, OpenWorkOfUnregisteredReposIsClosedAndStaleClaimsExpire) {
  // The service's usual lease, for work that has none of its own. For cy's item 7200 s and the 600
  // s of grace ended long before 20,000 s, so only the recent call keeps that claim.
  service->claim = 7200;
  const uint64_t now = core::now_unix_secs();
  auto work = [&](std::string repo, std::string from, std::optional<std::string> by, uint64_t ago,
                  std::optional<uint64_t> lease) {
    Work w;
    w.whose = core::Whose::yours;
    w.kind = core::WorkKind::fix;
    w.repo = std::move(repo);
    w.from = std::move(from);
    w.to = "main";
    w.claimed_by = std::move(by);
    if (w.claimed_by) w.claimed_at = now - ago;
    w.lease = lease;
    w.held = 5;
    ASSERT_TRUE(write_open_work(ts(), w).has_value());
  };
  work("acme/gone", "feat", std::nullopt, 0, std::nullopt);
  work("acme/app", "leased", "ann", 10'500, 10'000);  // lease + 600 s not yet over
  // The claim's own lease of 10,000 s and the 600 s of grace end at 10,600 s. This one is 100 s
  // past that and expires; "leased", at 10,500 s, is 100 s short and stays.
  work("acme/app", "stale", "bob", 10'700, 10'000);
  work("acme/app", "calling", "cy", 20'000, std::nullopt);  // but cy called 10 s ago
  work("acme/app", "free", std::nullopt, 0, std::nullopt);

  retire_open_work_step(*service, {"acme/app"}, {{"cy", now - 10}});

  auto read = [&](const std::string& repo, const std::string& from) {
    auto got = read_open_work(ts(), repo, from);
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::optional<Work>{};
  };
  EXPECT_FALSE(read("acme/gone", "feat").has_value());
  EXPECT_EQ(read("acme/app", "leased")->claimed_by, "ann");
  EXPECT_EQ(read("acme/app", "calling")->claimed_by, "cy");
  EXPECT_FALSE(read("acme/app", "free")->claimed_by.has_value());
  auto stale = read("acme/app", "stale");
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->claimed_by || stale->claimed_at || stale->lease);
  // Freeing the work adds the time it was claimed to the 5 s it already had. The range allows up
  // to 3 s between the test's reading of the clock and the step's.
  EXPECT_GE(stale->held, 5u + 10'700u);
  EXPECT_LE(stale->held, 5u + 10'703u);

  // Keyed by subject because the order in which the two steps log is not what this test is about.
  std::map<std::string, Heal> by_subject;
  for (const Heal& h : heals()) by_subject[h.subject] = h;
  ASSERT_EQ(by_subject.size(), 2u);
  EXPECT_EQ(by_subject["acme/gone feat"].kind, "retired.work");
  EXPECT_EQ(by_subject["acme/gone feat"].detail, "its repo is no longer registered");
  const Heal& expired = by_subject["acme/app stale"];
  EXPECT_EQ(expired.kind, "claim.expired");
  // Only the first three digits are compared, so the exact age may be anything from 10,700 s to
  // 10,799 s.
  EXPECT_TRUE(expired.detail.starts_with("bob claimed it 107")) << expired.detail;
  EXPECT_TRUE(expired.detail.ends_with(" s (lease 7200 s): free again, no attempt counted")) << expired.detail;

  // A second look finds nothing more to do.
  retire_open_work_step(*service, {"acme/app"}, {{"cy", now - 10}});
  EXPECT_EQ(heals().size(), 2u);
}

// Slashes at the end of the base are dropped, all of them, so a path can be added with one of its
// own. A base of slashes alone becomes an empty text, which is not the same as no base being set.
TEST_F(PartsTest, SmallOperations) {
  set_ui_base(*service, "https://ci.example//");
  EXPECT_EQ(ui_base(*service), "https://ci.example");
  set_ui_base(*service, "//");
  EXPECT_EQ(ui_base(*service), "");
  set_ui_base(*service, std::nullopt);
  EXPECT_EQ(ui_base(*service), std::nullopt);
  EXPECT_EQ(service_key(*service), home.string() + "#acme");
  EXPECT_TRUE(trusted_release_keys(*service).empty());

  auto none = repo_spend_today(*service, "acme/app");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 0u);
  EXPECT_EQ(none->second, 0.0);

  // Today's records of the repo add up; yesterday's and other repos' do not.
  const uint64_t now = core::now_unix_secs();
  auto usage = [&](uint64_t at, std::string repo, uint64_t minutes, uint64_t micros) {
    core::Record r;
    // The id is built before `repo` is moved into the record; after the move the name would no
    // longer be there to use. The time and the minutes keep the ids of the records apart.
    r.id = fmt::format("u{}-{}-{}", at, repo, minutes);
    r.repo = std::move(repo);
    r.started = at;
    r.minutes = minutes;
    r.cost_actual = micros;
    // Records go into one file for each day, named after the day they started. Today's sum can
    // therefore leave out yesterday's record without looking at it.
    ASSERT_TRUE(seam::store_append(ts(), fmt::format("usage/{}.ndjson", core::format_day(at)),
                                   core::write_usage_record(r)));
  };
  usage(now - 86400, "acme/app", 50, 9'000'000);
  EXPECT_EQ(*repo_spend_today(*service, "acme/app"), (std::pair<uint64_t, double>{0, 0.0}));
  usage(now, "acme/app", 3, 1'500'000);
  usage(now, "acme/app", 2, 250'000);
  usage(now, "acme/web", 7, 4'000'000);
  // Minutes add up to 3 + 2 = 5. Costs are kept in millionths of a dollar, so 1,500,000 + 250,000
  // gives 1.75. The record of acme/web lies in the same file and is left out by its repo.
  EXPECT_EQ(*repo_spend_today(*service, "acme/app"), (std::pair<uint64_t, double>{5, 1.75}));
}

// A limit of 0 means there is none. A limit is spent as soon as it is reached, so 60 of 60 min is
// refused and 59 is not. When both are spent, as in the last case, the text names the dollars.
TEST(BudgetStanding, TheDollarsSpeakFirstAndLeftIsNeverBelowZero) {
  struct Case {
    double dollars;
    uint64_t minutes;
    std::pair<uint64_t, double> spent;  // (minutes, dollars)
    std::string refusal;
    // In millionths of a dollar: 5.00 less 1.25 leaves 3,750,000, and 7.50 spent of 5.00 leaves 0.
    // It is unset when only minutes are limited, which must not be read as nothing left.
    std::optional<uint64_t> left;
  };
  const std::vector<Case> cases = {
      {5.0, 0, {10, 5.0}, "daily budget $5.00 for acme/app spent; resets 00:00 UTC", 0},
      {5.0, 0, {10, 7.5}, "daily budget $5.00 for acme/app spent; resets 00:00 UTC", 0},
      {5.0, 0, {10, 1.25}, "", 3'750'000},
      {0, 60, {59, 3.0}, "", std::nullopt},
      {0, 60, {60, 3.0}, "daily budget 60 min for acme/app spent; resets 00:00 UTC", std::nullopt},
      {2.0, 60, {60, 2.0}, "daily budget $2.00 for acme/app spent; resets 00:00 UTC", 0},
  };
  for (const Case& c : cases) {
    Repo repo;
    repo.repo = "acme/app";
    repo.project = "shop";
    repo.budget.dollars = c.dollars;
    repo.budget.minutes = c.minutes;
    const BudgetStanding s = budget_standing_of(repo, c.spent);
    EXPECT_EQ(s.refusal, c.refusal) << c.dollars << " " << c.minutes;
    EXPECT_EQ(s.refused, !c.refusal.empty());
    EXPECT_EQ(s.dollars_left, c.left) << c.dollars << " " << c.minutes;
    EXPECT_EQ(s.project, "shop");
  }
}

// The soonest end of a backend's running checks is its free time; a check
// past its expected time counts as free now, one with no expected time not
// at all.
TEST_F(PartsTest, TheBudgetStandingSaysWhenEachBackendFreesUp) {
  Repo repo;
  repo.repo = "acme/app";
  // With no budget set and no job running, the state is still an answer and not an error, and
  // nothing is refused.
  auto plain = daily_budget_state(*service, repo);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_FALSE(plain->refused);
  const uint64_t now = core::now_unix_secs();
  {
    auto jobs = service->jobs.lock();
    JobEntry& job = (*jobs)[1];
    job.repo = "acme/app";
    // On "here" the checks have 200 - 80 = 120 s and 60 - 30 = 30 s to go, so 30 is the soonest.
    // On "there" 10 - 100 is below zero and counts as 0.
    for (auto [backend, expected, began] : {std::tuple{"here", 200.0, now - 80}, std::tuple{"here", 60.0, now - 30},
                                            std::tuple{"there", 10.0, now - 100}}) {
      JobCheck c;
      c.backend = backend;
      c.expected_secs = expected;
      c.began_secs = began;
      job.checks.push_back(c);
    }
    JobCheck unknown;
    unknown.backend = "elsewhere";
    job.checks.push_back(unknown);
  }
  auto standing = daily_budget_state(*service, repo);
  ASSERT_TRUE(standing);
  // "elsewhere" has no entry at all. Its check has no expected time, and writing 0 for it would
  // claim that the backend is free now.
  ASSERT_EQ(standing->soonest_free.size(), 2u);
  // Measured against the clock, hence the leeway of 2 s. The 0 for "there" is exact, because being
  // late does not go below it.
  EXPECT_NEAR(standing->soonest_free.at("here"), 30.0, 2.0);
  EXPECT_EQ(standing->soonest_free.at("there"), 0.0);
  service->jobs.lock()->clear();
}

// Answers about a branch's open change are kept together with a fingerprint of the repo's list of
// changes. While the fingerprint stays the same they hold; once it differs they are unknown, so no
// answer has to be dropped one by one.
TEST_F(PartsTest, ChangeLookupsHoldWhileTheListedChangesAreUnchanged) {
  const auto listed = [](uint64_t number, std::string from, std::string head) {
    OpenChange c;
    c.change.number = number;
    c.change.head = std::move(from);
    c.change.head_sha = std::move(head);
    c.change.base = "main";
    return c;
  };
  // The test writes the listed changes straight into the table, where otherwise a listing from the
  // forge would put them.
  auto& lists = repo_tables(*service).listed_changes;
  (*lists.lock())["acme/app"] = {listed(7, "fix", "h7"), listed(8, "docs", "h8")};
  (*lists.lock())["acme/web"] = {};
  const uint64_t first = change_list_fingerprint(*service, "acme/app");
  // The same changes listed in another order, or with other titles and
  // states, give the same fingerprint; another head does not.
  {
    auto reordered = listed(7, "fix", "h7");
    reordered.change.title = "retitled";
    reordered.head_state = kHeadGreen;
    (*lists.lock())["acme/app"] = {listed(8, "docs", "h8"), reordered};
  }
  EXPECT_EQ(change_list_fingerprint(*service, "acme/app"), first);
  // A repo that was never listed and one with an empty list give the same fingerprint, so the
  // first empty listing does not make its answers unknown.
  EXPECT_EQ(change_list_fingerprint(*service, "acme/none"), change_list_fingerprint(*service, "acme/web"));
  EXPECT_NE(change_list_fingerprint(*service, "acme/none"), first);
  EXPECT_EQ(recall_open_change(*service, "acme/app", "fix"), std::nullopt);  // never asked

  forge::ForgeChange open;
  open.number = 7;
  open.head = "fix";
  remember_open_change(*service, "acme/app", "fix", open);
  remember_open_change(*service, "acme/app", "other", std::nullopt);
  remember_open_change(*service, "acme/web", "fix", std::nullopt);
  // Two layers of optional are needed. The outer one says whether the question was answered under
  // the present list, the inner one holds the change, if any. "other" below is known to have none,
  // which spares asking the forge again.
  EXPECT_EQ(recall_open_change(*service, "acme/app", "fix"), std::optional<std::optional<forge::ForgeChange>>(open));
  auto known_none = recall_open_change(*service, "acme/app", "other");
  ASSERT_TRUE(known_none);  // known: the branch has no open change
  EXPECT_EQ(*known_none, std::nullopt);

  // A head that moves makes the repo's answers unknown; the other repo's
  // stay, also when the repo's lookups of the old list are pruned.
  (*lists.lock())["acme/app"] = {listed(7, "fix", "h7b"), listed(8, "docs", "h8")};
  EXPECT_NE(change_list_fingerprint(*service, "acme/app"), first);
  EXPECT_EQ(recall_open_change(*service, "acme/app", "fix"), std::nullopt);
  EXPECT_EQ(recall_open_change(*service, "acme/app", "other"), std::nullopt);
  EXPECT_TRUE(recall_open_change(*service, "acme/web", "fix"));
  // Recalling does not remove anything: the two answers under the old list are still in the cache
  // beside the one of acme/web. Pruning with the present fingerprint takes out those two, which
  // leaves one.
  EXPECT_EQ(service->change_lookup_cache.lock()->size(), 3u);
  prune_change_lookups(*service, "acme/app", change_list_fingerprint(*service, "acme/app"));
  EXPECT_EQ(service->change_lookup_cache.lock()->size(), 1u);
  remember_open_change(*service, "acme/app", "fix", open);
  EXPECT_TRUE(recall_open_change(*service, "acme/app", "fix"));
  EXPECT_TRUE(recall_open_change(*service, "acme/web", "fix"));
  EXPECT_EQ(service->change_lookup_cache.lock()->size(), 2u);
}

// Each call compares the moves before and after and writes a fact only when a move's standing
// changed. Four calls give three facts: queued, judging and gone.
TEST_F(PartsTest, WaitFactsSayWhereAMoveStandsAndHowItStoodBefore) {
  const uint64_t day = core::now_unix_secs();
  const auto move_at = [](std::string state, std::optional<std::string> on) {
    MoveView m;
    m.repo = "acme/app";
    m.from = "fix";
    m.to = "main";
    m.head = "h1";
    m.change = 7;
    m.state = std::move(state);
    m.why = "its turn comes";
    if (on) {
      m.wait.emplace();
      m.wait->on = *on;
      m.wait->position = 2;
    }
    return m;
  };
  const auto wait_facts = [&] {
    std::vector<core::Fact> out;
    core::FactsDay read = core::read_facts_day(ts(), core::format_day(day)).value();
    // The day's log can hold facts of other kinds, so only the wait facts are taken.
    for (core::Fact& f : read.facts)
      if (f.kind == "wait") out.push_back(std::move(f));
    return out;
  };
  const MoveView queued = move_at("queued", "compute");
  note_wait_facts(*service, {}, {queued}, day);
  // Standing as it stood: no fact.
  note_wait_facts(*service, {queued}, {queued}, day + 10);
  const MoveView judging = move_at("judging", std::nullopt);
  note_wait_facts(*service, {queued}, {judging}, day + 20);
  note_wait_facts(*service, {judging}, {}, day + 30);
  auto facts = wait_facts();
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0].change, "h1");
  EXPECT_EQ(facts[0].actor, "engine");
  EXPECT_EQ(facts[0].data["branch"], "fix");
  EXPECT_EQ(facts[0].data["change"], 7);
  EXPECT_EQ(facts[0].data["on"], "compute");
  EXPECT_EQ(facts[0].data["wait"]["position"], 2);
  // The first fact has nothing before it, which is written as null and not left out.
  EXPECT_TRUE(facts[0].data["prev"].is_null());
  EXPECT_TRUE(facts[0].data["prev_at"].is_null());
  EXPECT_EQ(facts[1].data["state"], "judging");
  EXPECT_TRUE(facts[1].data["on"].is_null());
  EXPECT_EQ(facts[1].data["prev"]["state"], "queued");
  EXPECT_EQ(facts[1].data["prev"]["on"], "compute");
  // The time at which the move began to stand in line, not day + 10. The call at day + 10 found no
  // change and so did not move it; otherwise the time spent in line would come out too short.
  EXPECT_EQ(facts[1].data["prev_at"], day);
  // Gone: the move leaves the times, its fact carrying the last one.
  EXPECT_EQ(facts[2].data["state"], "gone");
  EXPECT_EQ(facts[2].data["prev_at"], day + 20);
  // The time kept for a move is dropped when the move is gone, so the table does not grow with
  // each branch that ever passed through.
  EXPECT_TRUE(service->wait_fact_times.lock()->empty());
}

// Each case starts from the calm load and changes one value, which shows that little free memory,
// a high load or CPU pressure is enough alone. Values that are not known do not count as busy, so
// a machine without these readings still gets work.
TEST_F(PartsTest, MachineLoadRules) {
  MachineLoad calm{0.5, 1.0, 8'000'000, 900'000};
  EXPECT_FALSE(machine_load_is_busy(calm, 4));
  MachineLoad low_memory = calm;
  low_memory.mem_available_kb = 700'000;
  EXPECT_TRUE(machine_load_is_busy(low_memory, 4));
  MachineLoad loaded = calm;
  loaded.load = 5;
  EXPECT_TRUE(machine_load_is_busy(loaded, 4));
  MachineLoad pressed = calm;
  pressed.cpu_pressure = 11;
  EXPECT_TRUE(machine_load_is_busy(pressed, 4));
  EXPECT_FALSE(machine_load_is_busy(MachineLoad{}, 4));  // nothing known: not busy
}

class BranchFilesTest : public ServiceTest {};

// Sets up a real repository with branch files, mirrors it, and then asks the mirror. main has its
// own file and feature has none, so both the direct way and the fallback to default.yaml are
// covered.
TEST_F(BranchFilesTest, ReadsBranchFilesFromTheMirrorAndExplainsTheOrder) {
  auto& remote = add_remote_repo("acme/app", [](Repo& r) { r.config = ConfigSource::target; });
  remote.work.commit_files({{".ci/main.yaml", std::string("to: main\nchecks:\n"
                                                           "  build: {run: make}\n"
                                                           "  test: {run: make test, needs: [build], always: true}\n")},
                            {".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint}\n")}},
                           "branch files");
  // The mirror is filled from the bare repository, not from the work tree, so the commit has to be
  // pushed before the sync below can find it.
  remote.work.git({"push", "-q", remote.bare.dir().string(), "HEAD:refs/heads/main"});
  // Two layers are undone: the result of the lookup and the optional repo inside it.
  const Repo repo = **find_repo(ts(), "acme/app");
  service = start();
  EXPECT_TRUE(ci_files_on_target(*service, repo).empty());  // no mirror yet
  ASSERT_TRUE(sync_repo_mirror(*service, repo, ForgeConnection{forge, {}}));

  EXPECT_EQ(ci_files_on_target(*service, repo), (std::vector<std::string>{".ci/default.yaml", ".ci/main.yaml"}));
  auto text = read_ci_file_on_target(*service, repo, "default");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "to: main\nchecks:\n  lint: {run: make lint}\n");  // whole, its last line end kept

  auto explained = explain_from(*service, repo, "main");
  ASSERT_TRUE(explained) << explained.error().to_string();
  // Test needs build, so build comes first. Neither has any history here, so the text below gives
  // the order of the configuration as the reason, then the dependency and the `always`.
  EXPECT_EQ((*explained)["order"], nlohmann::json::parse(R"(["build","test"])"));
  EXPECT_EQ((*explained)["why"][1],
            "2. test: no history and no telling command: config order; after build; `always`: runs even when the "
            "move is already doomed");
  EXPECT_EQ((*explained)["fail_fast"], kFailFastText);
  auto fallback = explain_from(*service, repo, "feature");  // no file of its own: default.yaml
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)["order"], nlohmann::json::parse(R"(["lint"])"));

  // The branch file in force at a commit, from its .ci/ listing.
  const std::string commit = remote.work.rev();
  // Maps a branch name to the id of its file's content, as git gives it for the path at HEAD. Only
  // default is listed, so a lookup for feature has to fall back to it, and the label names that
  // file.
  std::map<std::string, std::string> listing{{"default", remote.work.git({"rev-parse", "HEAD:.ci/default.yaml"})}};
  auto at = branch_file_at(*service, repo, mirror("acme/app"), "feature", commit, listing);
  ASSERT_TRUE(at) << at.error().to_string();
  EXPECT_EQ(at->label, commit + ":.ci/default.yaml");
  EXPECT_TRUE(at->file.checks.contains("lint"));
  // The commit does have a default.yaml, but the listing handed over is empty and the listing
  // decides. The error names both files that were looked for.
  auto missing = branch_file_at(*service, repo, mirror("acme/app"), "feature", commit, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), commit + " has no .ci/feature.yaml and no .ci/default.yaml");

  // A repo that reads its configuration from a branch that does not exist
  // has no branch file to explain.
  Repo on_branch = repo;
  on_branch.config = ConfigSource::branch;
  auto none = explain_from(*service, on_branch, "main");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "acme/app has no branch file for main");
}

}  // namespace halvorix::daemon::service_parts_test

namespace halvorix::daemon::service_parts_test {

// Every guarded value of the service counts its writes in the service's
// mark, those made with its parts after it (the events', the webhooks') as
// well; a read moves nothing, and so do the writes of another service. A
// store write and a priority change move their own parts of the mark.
TEST_F(PartsTest, EveryWriteToTheServiceStateMovesItsMark) {
  // Same tenant, same home and same store, yet another object. It shows that the guarded part of
  // the mark belongs to one service and is not shared through the tenant.
  auto other = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, disk, ForgeClientFactory{});
  TenantService& s = *service;
  // Taking the write lock is enough to count as a write, even when the value is left as it was.
  // Each entry touches one part of the state and is named after it, so a failure says which part
  // does not count.
  const std::vector<std::pair<std::string, std::function<void()>>> writes{
      {"listed changes (pass)", [&] { (void)repo_tables(s).listed_changes.lock(); }},
      {"first listed (pass)", [&] { (void)repo_tables(s).first_listed.lock(); }},
      {"moves", [&] { (void)s.moves.lock(); }},
      {"put first", [&] { (void)s.put_first.lock(); }},
      {"first seen (judging)", [&] { (void)s.first_seen.lock(); }},
      {"jobs", [&] { (void)s.jobs.lock(); }},
      {"queue, tried", [&] { (void)s.waiting_queue.try_lock(); }},
      {"said statuses (forge)", [&] { (void)s.forge_clients.lock(); }},
      {"tallies (train)", [&] { (void)s.check_tallies.lock(); }},
      {"kept files (upkeep)", [&] { (void)s.kept_files.lock(); }},
      {"landed parts", [&] { (void)s.landed_parts.lock(); }},
      {"conflicts", [&] { (void)s.conflict_table->entries.lock(); }},
      {"the service's own", [&] { (void)s.ui_base.lock(); }},
      {"events", [&] { events::set_event_timings(s, events::event_timings(s)); }},
      {"webhooks", [&] { (void)webhook_state_of(s).registrations.lock(); }},
  };
  // The mark is taken anew around each write, so a part that does not count cannot hide behind the
  // one before. The stored half must stand still, since none of these writes reaches the store.
  for (const auto& [what, write] : writes) {
    const StateWritesMark before = state_writes_mark(s);
    write();
    const StateWritesMark after = state_writes_mark(s);
    EXPECT_GT(after.guarded, before.guarded) << what;
    EXPECT_EQ(after.stored, before.stored) << what;
  }
  const StateWritesMark before = state_writes_mark(s);
  (void)s.moves.read();
  (void)s.jobs.read();
  *other->moves.lock() = {};
  // Compares the complete mark, guarded and stored, after two reads and a write to the other
  // service.
  EXPECT_EQ(state_writes_mark(s), before);

  ASSERT_TRUE(seam::store_write(ts(), "verdicts/x", "{}").has_value());
  const StateWritesMark written = state_writes_mark(s);
  EXPECT_GT(written.stored, before.stored);
  // Taking a key away changes what a reader would find just as writing it does, so it has to move
  // the stored part too.
  ASSERT_TRUE(seam::store_remove(ts(), "verdicts/x").has_value());
  EXPECT_GT(state_writes_mark(s).stored, written.stored);
  EXPECT_EQ(state_writes_mark(s).guarded, before.guarded);
}


// A commit recorded with its time is one compact object, `commit` first; a
// key that cannot be written leaves nothing and fails nobody.
TEST_F(PartsTest, ACommitIsRecordedWithItsTimeOrLeavesNoTrace) {
  // Taken before the call, so the recorded time can be equal or later but not earlier.
  const uint64_t before = core::now_unix_secs();
  record_commit_at(*service, "promotions-started/acme__app/dev.json", "c0ffee");
  auto text = seam::store_read(ts(), "promotions-started/acme__app/dev.json");
  ASSERT_TRUE(text && *text);
  const std::string prefix = "{\"commit\":\"c0ffee\",\"at\":";
  // Has to hold before the next line cuts the text by the prefix's length; on a shorter text that
  // cut would throw or run past the end.
  ASSERT_TRUE(text->value().starts_with(prefix)) << **text;
  // What remains after the prefix, less the closing brace, is the number of seconds.
  const std::string at = text->value().substr(prefix.size(), text->value().size() - prefix.size() - 1);
  EXPECT_GE(std::stoull(at), before);
  EXPECT_TRUE(text->value().ends_with("}"));
  // Under a key whose folder is a file: nothing is written.
  record_commit_at(*service, "promotions-started/acme__app/dev.json/under", "c0ffee");
  auto under = seam::store_read(ts(), "promotions-started/acme__app/dev.json/under");
  // Either answer will do, an error from the store or a key that is not there. What matters is
  // that no text came to be and that the call above returned without failing.
  EXPECT_TRUE(!under || !*under);
}

}  // namespace halvorix::daemon::service_parts_test
