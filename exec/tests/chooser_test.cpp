/*
 * Pins down how `choose_backend_with` places a job: which backends are refused, how the rest rank
 * by time and cost, and the exact wording of the result. Most tests build the same three scripted
 * backends and a 100 s request, change a few fields, and unwrap the outcome with `chosen` or
 * `waiting`, which report a failure when the outcome is the opposite kind. Notes of waiting work
 * outlive a call under keys that begin with the tenant, so tests use tenants of their own, and
 * some steps rely on the calls before them. The last test leases and releases slots on real
 * `MachineBackend` objects.
 */
#include "exec/chooser.hpp"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "exec/machine_backend.hpp"
#include "exec/tests/chooser_fixtures.hpp"
#include "exec/waiting_work.hpp"

namespace halvorix::exec {
namespace test_chooser {

using chooser_fixtures::FakeBackend;
using chooser_fixtures::ScriptedBrain;

// Passed in as the current time, so the hold test can step it by exact seconds. The notes of
// waiting work do not follow it: they are stamped with `steady_clock`.
constexpr uint64_t kNow = 1'700'000'000;

// This machine (free), rented runners (0.01 a minute) and a spot pool
// (0.005 a minute, one interruption an hour).
std::vector<FakeBackend> three_backends() {
  // The order is relied on: tests reach own, cloud and pool as b[0], b[1] and b[2], and the
  // brain's offer indexes follow it.
  std::vector<FakeBackend> b;
  BackendProfile own = chooser_fixtures::own_profile("own");
  // Counted in decimal gigabytes: the refusal text shows this as 16.0 GB, and a demand of
  // 32'000'000'000 rules this machine out.
  own.memory_bytes = 16'000'000'000;
  b.emplace_back(own);
  b.emplace_back(chooser_fixtures::rented_profile("cloud", 10'000));
  // The 90 is the start time in seconds, so a 100 s check is done here in 190 s. The cloud keeps
  // the fixture's default, seen in the texts as 175 - 100 = 75 s.
  BackendProfile pool = chooser_fixtures::rented_profile("pool", 5'000, 90);
  pool.size_class = SizeClass::large;
  pool.ephemeral = false;
  b.emplace_back(pool);
  // Repeats the profile's price of 5'000 and start time of 90, so that profile and quote agree on
  // the pool's figures.
  b[2].offer = Quote{5'000, 90, 1.0, 100, true};
  return b;
}

// Give each test its own tenant: a note left under a shared one could turn away background work in
// another test.
ChoiceRequest request_for(std::string tenant) {
  ChoiceRequest r;
  r.tenant = std::move(tenant);
  r.repo = "acme/app";
  r.change = "12";
  r.check = "test";
  // The base of the expected figures. Time is start plus run: 100, 175 and 190 s. Cost counts 100
  // s as two full minutes and leaves the start out: 2 x 0.010 = 0.020 on cloud, 2 x 0.005 = 0.010
  // on the pool.
  r.demand.secs = 100;
  return r;
}

// Unwraps a choice. Any other outcome is recorded as a non-fatal failure with its text, and an
// empty choice is returned so that the caller's field checks can still run.
BackendChoice chosen(const ChoiceOutcome& o) {
  static const BackendChoice none;
  if (auto* w = std::get_if<ChoiceWait>(&o)) ADD_FAILURE() << "waits: " << w->text;
  if (auto* f = std::get_if<ChoiceFailed>(&o)) ADD_FAILURE() << "failed: " << f->error.to_string();
  const auto* c = std::get_if<BackendChoice>(&o);
  return c ? *c : none;
}

// The reverse of `chosen`. A `ChoiceFailed` adds no failure here but gives an empty string, which
// then mismatches the text the caller expects.
std::string waiting(const ChoiceOutcome& o) {
  if (auto* c = std::get_if<BackendChoice>(&o)) ADD_FAILURE() << "chose " << c->backend << ": " << c->why;
  const auto* w = std::get_if<ChoiceWait>(&o);
  return w ? w->text : "";
}

// One interruption an hour over the 190 s from start to finish gives 1 - e^(-190/3600) = 5.1%. The
// 100 s run alone would give 2.7%, so the start time counts towards the risk.
constexpr const char* kPoolRisk = ", may be taken back (5.1% over its run: 0.011 at risk)";

TEST(Chooser, ChoiceByCase) {
  struct Case {
    const char* name;
    // Edits the default set-up in place before the choice. A case states just its difference from
    // three free backends, an open policy and an unmeasured run time.
    std::function<void(std::vector<FakeBackend>&, ChoiceRequest&, PlacementPolicy&)> set;
    std::string backend;  // empty: it waits
    std::string text;     // the why, or the waiting text
  };
  // The winner comes first without its name, then the losers in rank order. The pool's risk text
  // follows its price wherever it stands in the list.
  const std::string all_three = fmt::format(
      "now (large): done in 100 s for 0.000 vs cloud (small) 175 s 0.020, pool (large) 190 s 0.010{}", kPoolRisk);
  // What is left of the ranking once own is refused; the cases append the reason for the refusal
  // after a semicolon.
  const std::string cloud_first = fmt::format("now (small): done in 175 s for 0.020 vs pool (large) 190 s 0.010{}", kPoolRisk);
  const std::vector<Case> cases = {
      {"this machine first", [](auto&, auto&, auto&) {}, "own", all_three},
      {"an allowed list refuses the others",
       [](auto&, auto&, auto& p) { p.allowed_backends = {"cloud", "pool"}; }, "cloud",
       cloud_first + "; own is not among the backends the policy allows"},
      {"a price at the cap is offered",
       [](auto&, auto&, auto& p) {
         p.backend_reasons["own"] = "own is being drained";
         // The cap is compared with the price per minute, not the cost of the run, and is
         // inclusive: cloud's 10'000 still passes.
         p.price_cap = 10'000;
       },
       "cloud", cloud_first + "; own is being drained"},
      {"one unit over the cap is not",
       [](auto&, auto&, auto& p) {
         p.backend_reasons["own"] = "own is being drained";
         // Now cloud's 10'000 is one over, while the pool's 5'000 stays under and wins.
         p.price_cap = 9'999;
       },
       "pool",
       fmt::format("now (large): done in 190 s for 0.010{}; own is being drained; cloud over the price cap", kPoolRisk)},
      {"the agent's own machine", [](auto&, auto&, auto& p) { p.agent_own_backends = {"own"}; }, "cloud",
       cloud_first + "; own is the agent's own machine"},
      {"too little memory, never", [](auto&, auto& r, auto&) { r.demand.memory = 32'000'000'000; }, "cloud",
       cloud_first + "; own has 16.0 GB of memory, the check needs 32.0 GB"},
      {"full, not now",
       [](auto& b, auto&, auto&) {
         b[0].prof.capacity = 2;
         // Running equal to capacity already counts as full; there is no need to exceed it.
         b[0].load.running = 2;
       },
       "cloud", cloud_first + "; own full (2 running of 2)"},
      {"unreachable, not now",
       [](auto& b, auto&, auto&) {
         // A non-zero status makes the backend unreachable, and the error text is carried into the
         // reason.
         b[0].load.status = 1;
         b[0].load.error = "ssh: connect to host own: Connection refused";
       },
       "cloud", cloud_first + "; own unreachable: ssh: connect to host own: Connection refused"},
      {"its own refusal, not now",
       [](auto& b, auto&, auto&) { b[0].own_refusal = "own: the machine's memory pressure is high"; }, "cloud",
       cloud_first + "; own: the machine's memory pressure is high"},
      {"free only", [](auto&, auto&, auto& p) { p.free_only = true; }, "own",
       "now (large): done in 100 s for 0.000; cloud costs 0.020; pool costs 0.010"},
      {"free only, nothing free",
       [](auto& b, auto&, auto& p) {
         p.free_only = true;
         // Own is the one free backend, so filling it leaves nothing to choose: the others are
         // refused for their cost, not ranked lower.
         b[0].prof.capacity = 1;
         b[0].load.running = 1;
       },
       "", "Waiting for a machine: own full (1 running of 1); cloud costs 0.020; pool costs 0.010"},
      {"steady work and a spot pool it may not fit",
       [](auto& b, auto&, auto& p) {
         // Steadiness comes from the policy here and from the request in the next case. With no
         // `p90` set, the pool is refused because the work cannot be shown to fit between
         // interruptions.
         p.steady = true;
         b[0].prof.capacity = 1;
         b[0].load.running = 1;
       },
       "cloud",
       "now (small): done in 175 s for 0.020; own full (1 running of 1); pool may be taken back mid-run, and this work "
       "must run to its end: its run time is not measured yet"},
      {"steady work that fits spot",
       [](auto&, auto& r, auto& p) {
         r.demand.steady = true;
         // A measured 60 s against about one interruption in 60 min is short enough for spot. Own
         // and cloud are closed so that the pool has to be the answer.
         r.demand.p90 = 60;
         p.backend_reasons = {{"own", "own down"}, {"cloud", "cloud down"}};
       },
       "pool",
       fmt::format("now (large): done in 190 s for 0.010{}; pool fits spot: p90 60 s vs ~1 interruption per 60 min; "
                   "own down; cloud down",
                   kPoolRisk)},
      {"no value of waiting: free and slow wins",
       [](auto& b, auto&, auto& p) {
         // Three times slower: 3 x 100 s = 300 s on own, still at no cost.
         b[0].prof.slowness = 3;
         // With time worth nothing, the order follows cost: 0.000, 0.010, 0.020. In the next case
         // the default value applies, and cloud's 125 s lead over own outweighs its 0.020.
         p.wait_value_per_hour = 0;
       },
       "own", fmt::format("now (large): done in 300 s for 0.000 vs pool (large) 190 s 0.010{}, cloud (small) 175 s 0.020", kPoolRisk)},
      {"the default value of waiting: sooner for a little more",
       [](auto& b, auto&, auto&) { b[0].prof.slowness = 3; }, "cloud",
       fmt::format("{}, own (large) 300 s 0.000", cloud_first)},
      {"an unknown price ranks last",
       [](auto& b, auto&, auto&) {
         // The zero must not be read as free. With the flag set, cloud ranks behind the pool
         // although it would finish 15 s sooner.
         b[1].prof.price_per_min_micros = 0;
         b[1].prof.price_unknown = true;
         b[0].prof.capacity = 1;
         b[0].load.running = 1;
       },
       "pool",
       fmt::format("now (large): done in 190 s for 0.010{} vs cloud (small) 175 s price unknown; own full (1 running of 1)",
                   kPoolRisk)},
      {"every backend refused",
       [](auto&, auto&, auto& p) { p.allowed_backends = {"elsewhere"}; }, "",
       "Waiting for a machine: own is not among the backends the policy allows; cloud is not among the backends the "
       "policy allows; pool is not among the backends the policy allows"},
  };
  // Backends, request and policy are built afresh for each case, since `set` changes them and a
  // lease changes the fakes. The tenant is shared, which is harmless because this work is not
  // background work.
  for (const Case& c : cases) {
    std::vector<FakeBackend> backends = three_backends();
    ChoiceRequest request = request_for("t-table");
    PlacementPolicy policy;
    c.set(backends, request, policy);
    // The null brain leaves the default ranking in charge.
    const ChoiceOutcome out =
        choose_backend_with(nullptr, chooser_fixtures::handles(backends), request, policy, {"t-table", "job-1"}, kNow);
    if (c.backend.empty()) {
      EXPECT_EQ(waiting(out), c.text) << c.name;
      continue;
    }
    const BackendChoice ch = chosen(out);
    // Backend and pick agree because the first-ranked offer also gave its slot.
    EXPECT_EQ(ch.backend, c.backend) << c.name;
    EXPECT_EQ(ch.pick, c.backend) << c.name;
    EXPECT_EQ(ch.why, c.text) << c.name;
    EXPECT_TRUE(ch.quotes.empty());
    // The lease id is the tenant and the job joined by a slash.
    EXPECT_EQ(ch.lease.id, "t-table/job-1") << c.name;
  }
}

// An empty list has no refusals to report, so the text tells the user how to get a machine
// instead.
TEST(Chooser, NoBackendsAtAll) {
  EXPECT_EQ(waiting(choose_backend({}, request_for("t"), {}, {"t", "j"})),
            "Waiting for a machine: no machine is set up to run checks: add your own (`set_own_backends`), or ask the "
            "operator to turn on Halvorix compute");
}

// Ranking and leasing are separate steps: an offer can rank first and still lose its slot when it
// is acquired. The choice then goes down the ranking and adds the refusal to the reason.
TEST(Chooser, ATakenSlotFallsThroughToTheNextOffer) {
  std::vector<FakeBackend> b = three_backends();
  // Scripts the answer to own's next acquire. Its load still shows it free, so it is ranked first
  // and refuses only at this point.
  b[0].acquire_answers.push_back(fail("own is running 2 jobs, its capacity"));
  const ChoiceOutcome out = choose_backend_with(nullptr, chooser_fixtures::handles(b), request_for("t-taken"), {},
                                                {"t-taken", "job-2"}, kNow);
  const BackendChoice c = chosen(out);
  EXPECT_EQ(c.backend, "cloud");
  EXPECT_TRUE(c.why.ends_with("; own taken first (own is running 2 jobs, its capacity)")) << c.why;
  // The lost slot is tried once, not retried.
  EXPECT_EQ(b[0].acquired_with.size(), 1u);
  EXPECT_EQ(b[1].acquired_labels, (std::vector<std::string>{"job-2"}));
  // Cloud gave a lease, so the pool was never asked.
  EXPECT_TRUE(b[2].acquired_with.empty());
  // The run that lost the slot now waits for that backend.
  EXPECT_TRUE(recent_wait("t-taken/own"));

  // Every slot taken: it waits, saying so for each.
  std::vector<FakeBackend> all = three_backends();
  // One refusal per backend, naming itself, so the final text shows that all were tried and in
  // which order.
  for (auto& x : all) x.acquire_answers.push_back(fail("{} is running 1 jobs, its capacity", x.prof.name));
  const ChoiceOutcome taken = choose_backend_with(nullptr, chooser_fixtures::handles(all), request_for("t-taken"), {},
                                                  {"t-taken", "job-3"}, kNow);
  EXPECT_EQ(waiting(taken),
            "Waiting for a machine: own taken first (own is running 1 jobs, its capacity); cloud taken first (cloud is "
            "running 1 jobs, its capacity); pool taken first (pool is running 1 jobs, its capacity)");
  // The same reasons one a backend, for a caller that lists them.
  ASSERT_TRUE(std::holds_alternative<ChoiceWait>(taken));
  EXPECT_EQ(std::get<ChoiceWait>(taken).reasons,
            (std::vector<std::string>{"own taken first (own is running 1 jobs, its capacity)",
                                      "cloud taken first (cloud is running 1 jobs, its capacity)",
                                      "pool taken first (pool is running 1 jobs, its capacity)"}));
}

// A lost slot moves on to the next offer, but an error in starting the lease must surface: going
// on could hide a broken backend behind a working one.
TEST(Chooser, AFailureOtherThanATakenSlotEndsTheChoice) {
  std::vector<FakeBackend> b = three_backends();
  // The added context is what sets this error apart from the bare `fail` text in the test above.
  Error e = Error("connection reset").context("starting the lease on own");
  b[0].acquire_answers.push_back(std::unexpected(e));
  const ChoiceOutcome out =
      choose_backend_with(nullptr, chooser_fixtures::handles(b), request_for("t-fail"), {}, {"t-fail", "j"}, kNow);
  ASSERT_TRUE(std::holds_alternative<ChoiceFailed>(out));
  EXPECT_EQ(std::get<ChoiceFailed>(out).error.to_string(), "starting the lease on own: connection reset");
  EXPECT_TRUE(b[1].acquired_with.empty());
  // An errno error yields no text here, while a plain message yields its own.
  EXPECT_FALSE(error_as_text(Error::from_errno(5, "reading")));
  EXPECT_EQ(error_as_text(Error("plain")), "plain");
}

// The job is held while a busy backend would still finish it sooner, and the hold is bounded by
// the time that running at once would have taken.
TEST(Chooser, ABetterSlotSoonIsWaitedForNoLongerThanRunningNowTakes) {
  std::vector<FakeBackend> b = three_backends();
  b[0].prof.capacity = 1;
  b[0].load.running = 1;
  PlacementPolicy policy;
  // Own can start in 30 s and needs 100 s, so it finishes at 130 s, ahead of cloud's 175 s. That
  // makes waiting worthwhile.
  policy.expected_waits["own"] = 30;
  const auto h = chooser_fixtures::handles(b);
  const ChoiceRequest r = request_for("t-hold");
  const std::string text =
      "waiting for a better slot: it can start on own in ~30 s and finish there in ~130 s, sooner than ~175 s on cloud "
      "now";
  EXPECT_EQ(waiting(choose_backend_with(nullptr, h, r, policy, {"t-hold", "j"}, kNow)), text);
  // The hold counts from the first call for this job, so these calls must keep their order. One
  // second before the limit, the answer and its figures are unchanged.
  EXPECT_EQ(waiting(choose_backend_with(nullptr, h, r, policy, {"t-hold", "j"}, kNow + 174)), text);
  // At 175 s the hold is used up: cloud could have finished by now, so the job goes there although
  // own is still busy.
  const BackendChoice c = chosen(choose_backend_with(nullptr, h, r, policy, {"t-hold", "j"}, kNow + 175));
  EXPECT_EQ(c.backend, "cloud");
  // One note for each of the three calls above, as own was full in all of them.
  EXPECT_EQ(b[0].status_notes, 3);

  // A busy backend without an expected wait gives no later slot: its text is a reason.
  std::vector<FakeBackend> b2 = three_backends();
  b2[0].prof.capacity = 1;
  b2[0].load.running = 1;
  const BackendChoice c2 = chosen(
      choose_backend_with(nullptr, chooser_fixtures::handles(b2), request_for("t-hold2"), {}, {"t-hold2", "j"}, kNow));
  EXPECT_EQ(c2.backend, "cloud");
  EXPECT_TRUE(c2.why.ends_with("; own full (1 running of 1)"));
}

// The first choice leaves a note that work waits for own. A background request then keeps off own
// even on a fresh set where it is free.
TEST(Chooser, BackgroundWorkStaysOffWhatOtherWorkWaitsFor) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<FakeBackend> b = three_backends();
  b[0].prof.capacity = 1;
  b[0].load.running = 1;
  // Work that finds a backend busy is noted as waiting for it, and the backend told.
  chosen(choose_backend_with(nullptr, chooser_fixtures::handles(b), request_for("t-idle"), {}, {"t-idle", "j"}, kNow));
  EXPECT_EQ(b[0].status_tenants, (std::vector<std::string>{"t-idle"}));
  ASSERT_TRUE(recent_wait("t-idle/own"));
  // Backdated so that the text has to report 7 s for cloud, against 0 s for the note just made for
  // own.
  mark_wait("t-idle/cloud", JobNeed{}, now - std::chrono::seconds(7));

  ChoiceRequest idle = request_for("t-idle");
  idle.demand.background = true;
  std::vector<FakeBackend> b2 = three_backends();
  // Fills the one backend without a note, so the background request has nowhere left to go and all
  // three reasons show.
  b2[2].prof.capacity = 1;
  b2[2].load.running = 1;
  EXPECT_EQ(waiting(choose_backend_with(nullptr, chooser_fixtures::handles(b2), idle, {}, {"t-idle", "j"}, kNow)),
            "Waiting for a machine: own: other work has waited for it for 0 s, and background work takes only "
            "capacity nothing else wants; cloud: other work has waited for it for 7 s, and background work takes only "
            "capacity nothing else wants; pool full (1 running of 1)");
  // Background work that finds a backend busy is not noted as waiting.
  EXPECT_FALSE(recent_wait("t-idle/pool"));
  // A note ages out when the work is no longer asked for.
  EXPECT_FALSE(recent_wait("t-idle/cloud", now + kWaitMarkLife));
}

// The brain may reorder the offers and add a reason, but the refusals, the spot check and the
// leasing still surround its answer.
TEST(Chooser, TheBrainRanksOverTheSameOffers) {
  std::vector<FakeBackend> b = three_backends();
  ScriptedBrain brain;
  // The unknown index is skipped and the next entry taken, so the pool wins over own, which the
  // default ranking puts first.
  brain.order = std::vector<size_t>{9, 2, 0};  // 9 names no offer
  brain.why = "the brain prefers the pool";
  // Adds the closing part of the reason about asking a person; the job is placed all the same.
  brain.ask = true;
  ChoiceRequest r = request_for("t-brain");
  r.warm_on = {"own", "cloud"};
  r.put_first = true;
  r.release = true;
  r.demand.urgent = true;
  PlacementPolicy policy;
  // Set on the policy alone, yet both the brain's request and the pool's lease must show it. The
  // `p90` of 30 s keeps the pool on offer.
  policy.steady = true;
  r.demand.p90 = 30;
  const BackendChoice c =
      chosen(choose_backend_with(&brain, chooser_fixtures::handles(b), r, policy, {"t-brain", "job-9"}, kNow));
  EXPECT_EQ(c.backend, "pool");
  EXPECT_EQ(c.why,
            "the brain prefers the pool; pool fits spot: p90 30 s vs ~1 interruption per 60 min; unknown: a person is "
            "asked (rate this job up or down)");
  // It saw the steady request as asked, the offers and the default ranking.
  EXPECT_TRUE(brain.request_seen.demand.steady);
  EXPECT_TRUE(brain.request_seen.put_first && brain.request_seen.release);
  ASSERT_EQ(brain.offers_seen.size(), 3u);
  EXPECT_TRUE(brain.offers_seen[0].warm);
  EXPECT_FALSE(brain.offers_seen[1].warm);  // a fresh runner per job has no warm cache
  EXPECT_TRUE(brain.offers_seen[2].market);
  EXPECT_EQ(brain.offers_seen[2].price_per_min, 5'000u);
  // The brain is handed the default ranking too: own, cloud, pool.
  EXPECT_EQ(brain.prior_seen.order, (std::vector<size_t>{0, 1, 2}));
  ASSERT_EQ(b[2].acquired_with.size(), 1u);
  EXPECT_TRUE(b[2].acquired_with[0].urgent);
  EXPECT_TRUE(b[2].acquired_with[0].steady);
}

// Needs are matched to a backend's sizes, and needs that land on the same size share an offer.
TEST(Chooser, SizesTheBrainNamesBecomeOneOfferPerMachineSize) {
  std::vector<FakeBackend> b = three_backends();
  b[2].size_list = {{"m5.xlarge", 0.4, 16'000'000'000, 4, false},
                    {"m5.large", 0.2, 8'000'000'000, 2, false},
                    {"c5.large", 0.2, 8'000'000'000, 2, false}};
  ScriptedBrain brain;
  // The 8 GB and 7 GB needs both land on the 2-vCPU, 8 GB size and make one offer. The 12 GB need
  // with 3 vCPUs takes the 4-vCPU size, and the 64 GB need fits nothing and adds none. With own
  // and cloud that makes four offers.
  brain.needs = {Need{8'000'000'000, 2}, Need{7'000'000'000, 2}, Need{12'000'000'000, 3}, Need{64'000'000'000, 16}};
  const BackendChoice c =
      chosen(choose_backend_with(&brain, chooser_fixtures::handles(b), request_for("t-size"), {}, {"t-size", "j"}, kNow));
  EXPECT_EQ(c.backend, "own");
  // own and cloud have no sizes: one plain offer each; the pool one per size.
  ASSERT_EQ(brain.offers_seen.size(), 4u);
  EXPECT_EQ(brain.offers_seen[2].backend, "pool");
  EXPECT_EQ(brain.offers_seen[2].vcpus, 2u);
  EXPECT_EQ(brain.offers_seen[2].memory, 8'000'000'000u);
  // The size's 0.2 a minute in micros, in place of the 5'000 in the pool's quote.
  EXPECT_EQ(brain.offers_seen[2].price_per_min, 200'000u);
  EXPECT_EQ(brain.offers_seen[3].vcpus, 4u);
  // A backend without sizes is leased with the first need the brain named.
  EXPECT_EQ(b[0].acquired_with.at(0).need, (Need{8'000'000'000, 2}));

  // Two sizes cost 0.2 and both fit; c5.large wins although m5.large is listed before it.
  EXPECT_EQ(cheapest_size_for_need(b[2].size_list, Need{1, 1})->size, "c5.large");
  // The largest size has 4 vCPUs, so no size is returned rather than the nearest one.
  EXPECT_FALSE(cheapest_size_for_need(b[2].size_list, Need{1, 64}));
}

// Real machine backends: a machine at its capacity is busy, and the choice
// goes to the next one; giving the slot back frees it.
TEST(Chooser, MachineBackendsTakeTheirSlotsInTurn) {
  config::Backend e;
  e.kind = config::Kind::ssh;
  e.host = "build@chooser-test";
  e.workdir = "/srv/halvorix";
  e.capacity = 1;
  // Both share one config, so only their names tell them apart; each has a single slot.
  MachineBackend first("chooser-first", e), second("chooser-second", e);
  ComputeBackend* h[] = {&first, &second};
  ChoiceRequest r = request_for("t-machines");
  const BackendChoice a = chosen(choose_backend(h, r, {}, {"t-machines", "job-a"}));
  const BackendChoice b = chosen(choose_backend(h, r, {}, {"t-machines", "job-b"}));
  EXPECT_EQ(a.backend, "chooser-first");
  EXPECT_EQ(b.backend, "chooser-second");
  EXPECT_TRUE(b.why.ends_with("; chooser-first full (1 running of 1)")) << b.why;
  EXPECT_EQ(waiting(choose_backend(h, r, {}, {"t-machines", "job-c"})),
            "Waiting for a machine: chooser-first full (1 running of 1); chooser-second full (1 running of 1)");
  // Frees the slot by its lease, after which the job that had just been told to wait gets it.
  first.release(a.lease);
  const BackendChoice c = chosen(choose_backend(h, r, {}, {"t-machines", "job-c"}));
  EXPECT_EQ(c.backend, "chooser-first");
  // The work dir is the configured one followed by tenant and job.
  EXPECT_EQ(c.lease, (Lease{"t-machines/job-c", "/srv/halvorix/t-machines/job-c"}));
  // The first lease was given back above, so these two are the ones still held.
  first.release(c.lease);
  second.release(b.lease);
}

}  // namespace test_chooser
}  // namespace halvorix::exec
