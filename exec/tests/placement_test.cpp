/*
 * Checks how a run of checks is priced, matched to a backend and given a slot, with fake backends
 * and a fixed clock so that seconds, costs and texts can be exact. evaluate_backend rates one
 * backend for one run, pick_by_deadline compares the ratings and gives a pick or a wait, and
 * place_run turns a pick into a lease, moving on when a slot is taken. Better-slot holds and
 * recent waits outlive a call, so a test that starts a hold has to clear it.
 */
#include "exec/placement.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "exec/choice_request.hpp"
#include "exec/offers.hpp"
#include "exec/tests/chooser_fixtures.hpp"
#include "exec/waiting_work.hpp"

namespace halvorix::exec {
namespace test_placement {

using chooser_fixtures::FakeBackend;
using chooser_fixtures::ScriptedBrain;

constexpr uint64_t kClock = 1'700'000'000;

// Checks come out as c0, c1 and so on, with no p90 and no measured seconds, so estimates start
// from secs alone.
RunShape run_of(std::vector<double> secs, double deadline = 600) {
  RunShape r;
  for (size_t i = 0; i < secs.size(); ++i) r.checks.push_back(RunCheck{std::nullopt, fmt::format("c{}", i), secs[i], {}});
  r.deadline = deadline;
  r.now = kClock;
  return r;
}

// A started minute is billed whole: 100 s at 10'000 micros comes to 20'000. A slowness of 2
// doubles the estimated seconds, and with them the minutes.
BackendProfile per_minute(std::string name, uint64_t price, double slowness = 1) {
  BackendProfile p = chooser_fixtures::own_profile(std::move(name));
  p.billing = config::Billing::per_minute;
  p.price_per_min_micros = price;
  p.slowness = slowness;
  return p;
}

// The defaults give an idle, reachable backend; the tests use status 1 for an unreachable one.
// billed_until is a clock time like kClock, not a duration.
RunningCount load_of(uint32_t status = 0, uint64_t billed_until = 0, uint32_t running = 0, uint32_t created = 0,
                     std::string error = "") {
  RunningCount c;
  c.status = status;
  c.billed_until = billed_until;
  c.running = running;
  c.created = created;
  c.error = std::move(error);
  return c;
}

// want holds the refusal, the estimated seconds, the bill, the cost that cost_text prints, and
// whether the backend is usable. A refused backend keeps its estimate.
TEST(RunPlacement, EvaluationByCase) {
  struct Case {
    const char* name;
    BackendProfile profile;
    RunningCount load;
    RunShape run;
    RunEvaluation want;
  };
  BackendProfile billed_60 = per_minute("b", 1000);
  billed_60.min_billed_secs = 60;
  BackendProfile hourly = per_minute("h", 1000);
  // A block is 60 x 1'000 = 60'000 micros. With 1800 s left of a paid hour, 1200 s cost nothing,
  // while 2400 s run 600 s over and buy one whole block.
  hourly.billing = config::Billing::per_hour_min;
  BackendProfile ref = chooser_fixtures::own_profile("r");
  // The bill stays 0, but 100 s at 600 a minute gives a reference cost of 1'000.
  ref.reference_price_micros = 600;
  BackendProfile runners = chooser_fixtures::rented_profile("cloud", 10'000);
  // Three checks need three new runners; with 3 already created that makes 6, over the limit of 5.
  // The refusal names the count before this run.
  runners.limits.creations_per_hour = 5;
  BackendProfile limited = per_minute("b", 0);
  // The limit is held against the sum: 100 + 50 = 150 s is over 120, though neither check is.
  limited.max_job_secs = 120;
  BackendProfile full = per_minute("b", 0);
  full.limits.concurrency = 2;
  RunShape measured = run_of({100, 10});
  // Measurements are keyed by backend name and not scaled by slowness: on b, with slowness 3, the
  // run takes 42 + 10 x 3 = 72 s.
  measured.checks[0].measured["b"] = 42;

  const std::vector<Case> cases = {
      {"a 61 s check is two billed minutes", billed_60, load_of(), run_of({61}), {"", 61, 2000, 2000, true}},
      {"within the paid hour costs nothing", hourly, load_of(0, kClock + 1800), run_of({1200}),
       {"", 1200, 0, 0, true}},
      {"past the paid hour costs one more block", hourly, load_of(0, kClock + 1800), run_of({2400}),
       {"", 2400, 60'000, 60'000, true}},
      {"no billing: the reference cost", ref, load_of(), run_of({60, 40}), {"", 100, 0, 1000, true}},
      {"a runner per check, each started and billed",
       runners, load_of(0, 0, 0, 3), run_of({100, 100, 100}),
       {"cloud at its job limit (3 created in the last hour of 5)", 675, 90'000, 90'000, false}},
      {"measured seconds stand as measured", per_minute("b", 0, 3), load_of(), measured, {"", 72, 0, 0, true}},
      {"unreachable", per_minute("b", 0), load_of(1, 0, 0, 0, "ssh: no route to host"), run_of({10}),
       {"b unreachable (ssh: no route to host)", 10, 0, 0, false}},
      {"full", full, load_of(0, 0, 2), run_of({10}), {"b full (2 running of 2)", 10, 0, 0, false}},
      {"the whole run is one job on a machine that stays", limited, load_of(), run_of({100, 50}),
       {"a job there would take 150s, over b's 120s limit", 150, 0, 0, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(evaluate_backend(c.profile, c.load, c.run), c.want) << c.name;
  EXPECT_EQ(cost_text(ref, evaluate_backend(ref, {}, run_of({60, 40}))), "0.001 (ref)");
  EXPECT_EQ(cost_text(ref, RunEvaluation{"", 0, 0, 1500, true}), "0.002 (ref)");
  EXPECT_EQ(cost_text(billed_60, RunEvaluation{"", 0, 2000, 2000, true}), "0.002");
}

// A wait is recorded as a failure with its text, then an empty pick is returned, so the caller can
// go on comparing without reading a missing value.
RunPick picked(const PickOutcome& o) {
  static const RunPick none;
  if (auto* w = std::get_if<ChoiceWait>(&o)) ADD_FAILURE() << "waits: " << w->text;
  const auto* p = std::get_if<RunPick>(&o);
  return p ? *p : none;
}

std::string pick_wait(const PickOutcome& o) {
  if (auto* p = std::get_if<RunPick>(&o)) ADD_FAILURE() << "picked " << p->backend << ": " << p->why;
  const auto* w = std::get_if<ChoiceWait>(&o);
  return w ? w->text : "";
}

// Fast and dear (100 s, 0.020), slow and cheap (200 s, 0.004).
std::vector<FakeBackend> two_speeds() {
  // 100 s starts two minutes at 10'000; slowness 2 makes 200 s, four minutes at 1'000. A deadline
  // of 300 therefore admits both and 50 neither. Tests reach them as b[0] and b[1], so their order
  // matters.
  std::vector<FakeBackend> b;
  b.emplace_back(per_minute("fast-dear", 10'000));
  b.emplace_back(per_minute("slow-cheap", 1'000, 2));
  return b;
}

// set changes the backends or the policy before the pick. An empty backend means a wait is
// expected, and text is then the wait's text instead of the pick's why.
TEST(RunPlacement, PickByDeadline) {
  struct Case {
    const char* name;
    double deadline;
    std::function<void(std::vector<FakeBackend>&, PlacementPolicy&)> set;
    std::string backend;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"both within the deadline: the cheaper, though second", 300, [](auto&, auto&) {}, "slow-cheap",
       "cost 0.004 vs fast-dear 0.020"},
      {"none within: the fastest", 50, [](auto&, auto&) {}, "fast-dear",
       "cost 0.020 vs slow-cheap 0.004; nothing fits the deadline, so the fastest"},
      {"speed first", 300, [](auto&, auto& p) { p.prefer_speed = true; }, "fast-dear", "cost 0.020 vs slow-cheap 0.004"},
      {"the risk of a spot machine weighs its cost and time", 300,
       [](auto& b, auto&) { b[1].offer = Quote{1'000, 0, 60, 100, true}; }, "fast-dear",
       "cost 0.020 vs slow-cheap 0.004"},
      {"refusals and busy ones end the why", 300,
       [](auto& b, auto& p) {
         // At price 0 third would win on cost, so its refusal has to outrank price. It is still
         // quoted in the comparison, while fourth appears just as a reason.
         b.emplace_back(per_minute("third", 0));
         b[2].own_refusal = "third: the machine's memory pressure is high";
         b.emplace_back(per_minute("fourth", 0));
         p.agent_own_backends = {"fourth"};
       },
       "slow-cheap",
       "cost 0.004 vs fast-dear 0.020, third 0.000; third: the machine's memory pressure is high; fourth is the "
       "agent's own machine"},
      {"none usable", 300,
       [](auto& b, auto& p) {
         // Reasons follow the order of the backends: no connection, a 200 s job against a 10 s
         // limit, and a policy reason printed as given.
         b[0].load = load_of(1, 0, 0, 0, "ssh: timed out");
         b[1].prof.max_job_secs = 10;
         p.backend_reasons["third"] = "off";
         b.emplace_back(per_minute("third", 0));
       },
       "",
       "every allowed backend is busy or ruled out: fast-dear unreachable (ssh: timed out); a job there would take "
       "200s, over slow-cheap's 10s limit; off"},
      {"every allowed backend is down", 300,
       [](auto&, auto& p) { p.backend_reasons = {{"fast-dear", "fast-dear is down"}, {"slow-cheap", "slow-cheap is down"}}; },
       "", "every allowed backend is down: fast-dear is down; slow-cheap is down"},
      {"only the agent's own machines", 300,
       [](auto&, auto& p) { p.agent_own_backends = {"fast-dear", "slow-cheap"}; }, "",
       "no backend but the agent's own machine: a fix is tested on another"},
      {"free only", 300, [](auto&, auto& p) { p.free_only = true; }, "",
       "daily budget spent; resets 00:00 UTC, and no backend that costs nothing more is free: fast-dear costs 0.020; "
       "slow-cheap costs 0.004"},
      {"free only, with why", 300,
       [](auto&, auto& p) {
         // Replaces the daily budget sentence; the list of what the backends would cost stays the
         // same.
         p.free_only = true;
         p.free_only_why = "this repo runs on free machines";
       },
       "",
       "this repo runs on free machines, and no backend that costs nothing more is free: fast-dear costs 0.020; "
       "slow-cheap costs 0.004"},
      {"each ruled out", 300, [](auto&, auto& p) { p.allowed_backends = {"nothing"}; }, "",
       "no backend can take this move: each is ruled out: fast-dear is not among the backends the policy allows; "
       "slow-cheap is not among the backends the policy allows"},
  };
  for (const Case& c : cases) {
    std::vector<FakeBackend> b = two_speeds();
    PlacementPolicy policy;
    c.set(b, policy);
    // The handles reach the fakes in b, and set may have grown that vector, so they are made after
    // it.
    const PickOutcome out = pick_by_deadline(nullptr, chooser_fixtures::handles(b), run_of({100}, c.deadline), policy);
    if (c.backend.empty()) {
      EXPECT_EQ(pick_wait(out), c.text) << c.name;
      continue;
    }
    EXPECT_EQ(picked(out).backend, c.backend) << c.name;
    EXPECT_EQ(picked(out).why, c.text) << c.name;
  }
}

// zed goes in first and is full, yet comes out last: quotes are sorted by name, and a refused
// backend keeps its place with the reason.
TEST(RunPlacement, QuotesAreEveryCandidateByName) {
  std::vector<FakeBackend> b = two_speeds();
  b.insert(b.begin(), FakeBackend(per_minute("zed", 0)));
  b[0].prof.capacity = 1;
  b[0].load.running = 1;
  const RunPick p = picked(pick_by_deadline(nullptr, chooser_fixtures::handles(b), run_of({100}), {}));
  ASSERT_EQ(p.quotes.size(), 3u);
  EXPECT_EQ(p.quotes[0], (BackendQuote{"fast-dear", {"", 100, 20'000, 20'000, true}}));
  EXPECT_EQ(p.quotes[1].backend, "slow-cheap");
  EXPECT_EQ(p.quotes[2], (BackendQuote{"zed", {"zed full (1 running of 1)", 100, 0, 0, false}}));
}

// slow-cheap is picked first, being cheaper. fail marks its slot as taken, so it is dropped and
// the pick runs again; with fast-dear alone there is no other cost to name, and the why reports
// the lost slot.
TEST(RunPlacement, ATakenSlotMovesTheRunToTheNextPick) {
  std::vector<FakeBackend> b = two_speeds();
  b[1].acquire_answers.push_back(fail("slow-cheap is running 4 jobs, its capacity"));
  const RunShape run = run_of({100}, 300);
  ChoiceRequest request = check_run_request(run, {}, "t-run", "acme/app");
  const ChoiceOutcome out =
      place_run(nullptr, chooser_fixtures::handles(b), run, {}, request, {"t-run", "move-7"});
  const auto* c = std::get_if<BackendChoice>(&out);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->backend, "fast-dear");
  EXPECT_EQ(c->pick, "fast-dear");
  EXPECT_EQ(c->why, "cost 0.020; slow-cheap taken first (slow-cheap is running 4 jobs, its capacity)");
  // Tenant and move joined by a slash; the recent wait below joins tenant and backend name the
  // same way.
  EXPECT_EQ(c->lease.id, "t-run/move-7");
  EXPECT_EQ(b[1].acquired_with.size(), 1u);  // never offered twice
  EXPECT_TRUE(recent_wait("t-run/slow-cheap"));

  // Every slot taken.
  std::vector<FakeBackend> all = two_speeds();
  for (auto& x : all) x.acquire_answers.push_back(fail("gone"));
  const ChoiceOutcome none = place_run(nullptr, chooser_fixtures::handles(all), run, {}, request, {"t-run", "move-8"});
  ASSERT_TRUE(std::holds_alternative<ChoiceWait>(none));
  EXPECT_EQ(std::get<ChoiceWait>(none).text,
            "every allowed backend is taken: slow-cheap taken first (gone); fast-dear taken first (gone)");

  // Taken, then the rest busy: the wait says both, and busy backends hear of the waiting tenant.
  std::vector<FakeBackend> mixed = two_speeds();
  // The second round finds no usable backend. Its refusals come first in the text, then the slot
  // lost in the first round.
  mixed[1].acquire_answers.push_back(fail("gone"));
  mixed[0].own_refusal = "fast-dear: no room";
  const ChoiceOutcome w = place_run(nullptr, chooser_fixtures::handles(mixed), run, {}, request, {"t-run", "move-9"});
  ASSERT_TRUE(std::holds_alternative<ChoiceWait>(w));
  EXPECT_EQ(std::get<ChoiceWait>(w).text,
            "every allowed backend is busy: fast-dear: no room; slow-cheap taken first (gone)");
  EXPECT_EQ(mixed[0].status_tenants, (std::vector<std::string>{"t-run"}));

  // Any other failure ends it.
  std::vector<FakeBackend> broken = two_speeds();
  // A plain Error does not count as a taken slot, so fast-dear is not tried although it is free.
  broken[1].acquire_answers.push_back(std::unexpected(Error("disk full").context("making the work dir")));
  EXPECT_TRUE(std::holds_alternative<ChoiceFailed>(
      place_run(nullptr, chooser_fixtures::handles(broken), run, {}, request, {"t-run", "move-10"})));
}

// The brain's order holds indices into the offers, which follow the backends: 0 is fast-dear, 1 is
// slow-cheap. Its first entry gets the run and its why replaces the computed one, while pick keeps
// what the deadline rule chose.
TEST(RunPlacement, TheBrainMayReorderThePick) {
  std::vector<FakeBackend> b = two_speeds();
  b[0].prof.ephemeral = false;
  ScriptedBrain brain;
  brain.order = std::vector<size_t>{0, 1};
  brain.why = "sooner is worth it here";
  brain.subject = "acme/app#7";
  const RunShape run = run_of({100}, 300);
  ChoiceRequest request = check_run_request(run, {}, "t-run-brain", "acme/app");
  request.warm_on = {"fast-dear"};
  const ChoiceOutcome out = place_run(&brain, chooser_fixtures::handles(b), run, {}, request, {"t-run-brain", "m"});
  const auto* c = std::get_if<BackendChoice>(&out);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->backend, "fast-dear");
  EXPECT_EQ(c->pick, "slow-cheap");
  EXPECT_EQ(c->why, "sooner is worth it here");
  EXPECT_EQ(c->subject, "acme/app#7");
  EXPECT_EQ(c->quotes.size(), 2u);
  // The prior: the pick's offer first, then the others in order.
  ASSERT_EQ(brain.offers_seen.size(), 2u);
  EXPECT_EQ(brain.prior_seen.order, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(brain.prior_seen.why, "cost 0.004 vs fast-dear 0.020");
  EXPECT_TRUE(brain.offers_seen[0].warm);
  EXPECT_EQ(brain.offers_seen[1].run_secs, 200);

  // Index 5 matches neither offer. The result is a wait with the brain's why, not a fallback to
  // the prior.
  brain.order = std::vector<size_t>{5};
  const ChoiceOutcome nothing = place_run(&brain, chooser_fixtures::handles(b), run, {}, request, {"t-run-brain", "m"});
  ASSERT_TRUE(std::holds_alternative<ChoiceWait>(nothing));
  EXPECT_EQ(std::get<ChoiceWait>(nothing).text, "sooner is worth it here");
}

// Finishing sooner is not enough for a hold. The checks take 120 s on fast-dear, 140 s with the
// wait, against 240 s on slow-cheap, yet the run is held just when fast-dear is also cheaper.
TEST(RunPlacement, ABusyBackendExpectedSoonHoldsTheRunBriefly) {
  std::vector<FakeBackend> b = two_speeds();
  b[0].prof.capacity = 1;
  b[0].load.running = 1;
  PlacementPolicy policy;
  policy.expected_waits["fast-dear"] = 20;
  RunShape run = run_of({100, 20}, 900);
  // The hold is remembered under the check names joined by a comma, so these names give this test
  // its own key.
  run.checks[0].name = "build";
  run.checks[1].name = "lint";
  const auto h = chooser_fixtures::handles(b);
  // Now: slow-cheap, 240 s for 0.004. Later: fast-dear in 20 s, done by 140 s, for 0.020 (dearer: no hold).
  EXPECT_TRUE(std::holds_alternative<RunPick>(pick_by_deadline(nullptr, h, run, policy)));
  // Cheaper later: a hold of as long as running now would take.
  b[0].prof.price_per_min_micros = 1'000;
  const std::string text =
      "waiting for a better slot: it can start on fast-dear in ~20 s and finish there in ~140 s, sooner than ~240 s "
      "on slow-cheap now";
  EXPECT_EQ(pick_wait(pick_by_deadline(nullptr, h, run, policy)), text);
  // The hold counts from the first pick that waited, not the latest. At 239 s it still stands; at
  // 240 s, the time slow-cheap would have needed, the run goes there.
  run.now += 239;
  EXPECT_EQ(pick_wait(pick_by_deadline(nullptr, h, run, policy)), text);
  run.now += 1;
  EXPECT_EQ(picked(pick_by_deadline(nullptr, h, run, policy)).backend, "slow-cheap");
  // Left in place, the used-up hold could affect a later run with the same check names.
  forget_better_slot("build,lint");
}

// A single check passes on its p90 and seconds unchanged, and high priority becomes urgent.
// Memory, which the run leaves unset, stays 0.
TEST(RunPlacement, RequestOfACheckRun) {
  PlacementPolicy policy;
  policy.budget_left = 5'000;
  policy.project = "shop";
  policy.release = true;
  policy.steady = true;
  RunShape run = run_of({100});
  run.checks[0] = RunCheck{120, "build", 100, {}};
  run.priority = RunPriority::high;
  run.cpus = 4;
  ChoiceRequest r = check_run_request(run, policy, "acme", "acme/app");
  EXPECT_EQ(r.demand.p90, 120);
  EXPECT_EQ(r.demand.secs, 100);
  EXPECT_EQ(r.demand.cpus, 4);
  EXPECT_EQ(r.demand.memory, 0u);
  EXPECT_EQ(r.demand.disk, 0u);
  EXPECT_FALSE(r.demand.need);
  EXPECT_TRUE(r.demand.urgent && r.demand.steady);
  EXPECT_FALSE(r.demand.background);
  EXPECT_EQ(r.check, "build");
  EXPECT_EQ(r.tenant, "acme");
  EXPECT_EQ(r.repo, "acme/app");
  EXPECT_EQ(r.project, "shop");
  EXPECT_EQ(r.budget_left, 5'000u);
  EXPECT_TRUE(r.release);
  EXPECT_FALSE(r.put_first);
  EXPECT_EQ(r.demand, run_demand(run, policy));

  // The second check has no p90, so the run has none, though build has 120. The seconds are those
  // of the longer check, 300, not the sum of 400.
  run.checks.push_back(RunCheck{std::nullopt, "test", 300, {}});
  run.memory = 2'000'000'000;
  r = check_run_request(run, {}, "acme", "acme/app");
  EXPECT_FALSE(r.demand.p90);
  EXPECT_EQ(r.demand.secs, 300);
  EXPECT_EQ(r.demand.memory, 2'000'000'000u);
  EXPECT_EQ(r.check, "build+test");
  // A NaN p90 is passed over, unlike a missing one, which clears the result.
  EXPECT_EQ(run_p90({RunCheck{std::nan(""), "a", 1, {}}, RunCheck{30, "b", 1, {}}}), 30);
  EXPECT_EQ(check_run_request(run_of({}), {}, "t", "r").demand.secs, 0);

  EXPECT_EQ(record_with_self(r.demand).tenant, "self");
  EXPECT_EQ(record_with_self(r.demand).demand, r.demand);
}

}  // namespace test_placement
}  // namespace halvorix::exec
