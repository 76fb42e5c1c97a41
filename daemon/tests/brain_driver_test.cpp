// The brain as the daemon drives it: the decision host (who decides, the
// laws, the slice and its propensities), the driver over a tenant's store
// (decision keys and facts, the learning pass and its state file, a state
// file that does not read, swaps handed over once) and the operators' pins
// and slice.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
#include "brain/registry.hpp"
#include "brain/seed.hpp"
#include "core/facts_log.hpp"
#include "core/facts_query.hpp"
#include "daemon/brain/brain_pins.hpp"
#include "daemon/brain/tenant_brain.hpp"
#include "daemon/tests/brain_jobs.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

using json = nlohmann::json;

brain::DecisionJob job(std::string change = "c1") {
  return testing_brain::decision_job(std::move(change), "cargo test");
}

std::vector<brain::Offer> offers(size_t n, uint64_t cost = 1000) { return testing_brain::lettered_offers(n, cost); }

BrainDecision rules_pick(size_t n) {
  BrainDecision d;
  for (size_t i = 0; i < n; ++i) d.order.push_back(i);
  d.why = "rules";
  return d;
}

brain::BrainState caught_up_state() {
  brain::BrainState s = brain::fresh_brain_state(brain::board_models(), brain::side_models());
  s.head.progress.caught_up = true;
  s.share = 0;
  return s;
}

TEST(DecisionHost, WhoDecidesAndWhy) {
  const auto os = offers(3);
  brain::BrainState s = caught_up_state();
  DecisionResult r = brain_decide(s, job(), os, rules_pick(3), std::nullopt, "d-1", 1000);
  EXPECT_EQ(r.decided_by, "baseline");
  EXPECT_EQ(r.reason, "before_first_swap");
  EXPECT_EQ(r.decision.order, (std::vector<size_t>{0, 1, 2}));
  EXPECT_TRUE(r.decision.why.starts_with("rules; shadow bayes: ")) << r.decision.why;
  EXPECT_EQ(r.models["bayes"]["seed"], guess_seed("d-1", "bayes", 6));
  EXPECT_EQ(r.models["bayes"]["propensities"].size(), 3u);
  EXPECT_EQ(r.decision.propensity, 1.0);
  EXPECT_EQ(r.explore["out"], nullptr);
  EXPECT_EQ(r.explore["share"], 0.0);

  // bayes holds the seat; while the brain is not caught up it does not
  // answer, so the baseline decides on a breach.
  brain::seat_mut(s.board, brain::DecisionType::place).tenant.champion = "bayes";
  s.head.progress = brain::Progress{false, 86400, 1, 4};
  r = brain_decide(s, job(), os, rules_pick(3), std::nullopt, "d-2", 1000);
  EXPECT_EQ(r.reason, "breach");
  EXPECT_EQ(r.breach, "bayes gave no prediction");
  EXPECT_EQ(r.models["bayes"]["abstained"], "replaying, 1 of 4 days (through 1970-01-02)");
  EXPECT_NE(r.decision.why.find("; breach, baseline decides (bayes gave no prediction); bayes replaying"),
            std::string::npos)
      << r.decision.why;

  // Caught up, the champion decides; a pin puts the baseline back.
  s.head.progress.caught_up = true;
  r = brain_decide(s, job(), os, rules_pick(3), std::nullopt, "d-3", 1000);
  EXPECT_EQ(r.decided_by, "bayes");
  EXPECT_TRUE(r.decision.why.starts_with("bayes decided: ")) << r.decision.why;
  r = brain_decide(s, job(), os, rules_pick(3), std::string("a bad week"), "d-3", 1000);
  EXPECT_EQ(r.decided_by, "baseline");
  EXPECT_EQ(r.reason, "pinned");
  EXPECT_NE(r.decision.why.find("; baseline pinned (a bad week); shadow bayes: "), std::string::npos);
  EXPECT_EQ(r.explore["out"], "the operator pinned the baseline");

  // A broken model is not asked.
  s.broken.insert("bayes");
  r = brain_decide(s, job(), os, rules_pick(3), std::nullopt, "d-4", 1000);
  EXPECT_EQ(r.models["bayes"], json({{"abstained", "broken"}}));
}

TEST(DecisionHost, LawsAndTheEvaluationSlice) {
  brain::BrainState s = caught_up_state();
  auto os = offers(3);
  os[1].market = brain::Market::spot;
  brain::DecisionJob release = job();
  release.release = true;
  // The rules' pick names a spot offer for a release: it is left out.
  BrainDecision pick = rules_pick(3);
  pick.order = {1, 0, 0, 2};
  DecisionResult r = brain_decide(s, release, os, pick, std::nullopt, "d-1", 1000);
  EXPECT_EQ(r.decision.order, (std::vector<size_t>{0, 2}));
  EXPECT_TRUE(r.decision.why.starts_with("rules; spot left out: a release or promotion never runs there"));
  EXPECT_EQ(r.explore["out"], "a release, promotion, hotfix or work put first is never explored (I8)");
  EXPECT_EQ(r.explore["allowed_at"], json({0, 2}));

  // Share 1: always explored, every allowed offer as likely.
  s.share = 1;
  r = brain_decide(s, job(), offers(3), rules_pick(3), std::nullopt, "d-2", 1000);
  EXPECT_EQ(r.explore["explored"], true);
  EXPECT_TRUE(r.decision.why.starts_with("explored: ")) << r.decision.why;
  EXPECT_NE(r.decision.why.find("(the 100% evaluation slice, drawn at random among 3 allowed offers"),
            std::string::npos);
  for (const auto& p : r.explore["propensities"]) EXPECT_NEAR(p.get<double>(), 1.0 / 3, 1e-12);
  EXPECT_NEAR(*r.decision.propensity, 1.0 / 3, 1e-12);
  // The same decision id draws the same.
  const DecisionResult again = brain_decide(s, job(), offers(3), rules_pick(3), std::nullopt, "d-2", 1000);
  EXPECT_EQ(again.decision, r.decision);
  EXPECT_EQ(again.models, r.models);
  // One allowed offer cannot be explored.
  brain::DecisionJob tight = job();
  tight.budget_left = 1500;
  r = brain_decide(s, tight, offers(3), rules_pick(3), std::nullopt, "d-3", 1000);
  EXPECT_EQ(r.explore["out"], "fewer than two allowed offers");
  EXPECT_EQ(r.decision.order, (std::vector<size_t>{0}));
}

class BrainDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir("hx-brain");
    store = std::make_shared<store::DiskStore>(dir);
    brain = std::make_shared<Brain>(store, [this] { return now.load(); }, brain::board_models(), brain::side_models());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  seam::TenantStore ts(std::string name = "acme") { return {*seam::parse_tenant_id(name), store}; }
  std::vector<core::Fact> facts(std::string kind) {
    core::FactQuery q;
    q.kinds = {std::move(kind)};
    auto got = core::query_facts(ts(), q);
    return got ? *got : std::vector<core::Fact>{};
  }

  std::filesystem::path dir;
  std::shared_ptr<store::DiskStore> store;
  std::atomic<uint64_t> now{1'700'000'000};
  std::shared_ptr<Brain> brain;
};

TEST_F(BrainDriverTest, DecisionsAreNamedAndRecorded) {
  EXPECT_EQ(brain->decide(job(), {}, rules_pick(0)), rules_pick(0));
  EXPECT_TRUE(facts("brain_decision").empty());
  const BrainDecision first = brain->decide(job(), offers(2), rules_pick(2));
  const BrainDecision second = brain->decide(job(), offers(2), rules_pick(2));
  ASSERT_TRUE(first.note && second.note);
  EXPECT_TRUE(std::regex_match(*first.note, std::regex("d-[0-9a-f]{20}")));
  EXPECT_NE(*first.note, *second.note);
  EXPECT_TRUE(first.why.ends_with(" [" + *first.note + "]"));
  now += 1;
  TenantBrain& tb = *brain->tenant_brain("acme");
  const std::string a = brain->decision_key(tb, job(), now), b = brain->decision_key(tb, job(), now);
  EXPECT_NE(a, b);
  EXPECT_EQ(tb.repeats.size(), 1u);
  const auto decided = facts("brain_decision");
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_EQ(decided[0].data["decision"], *first.note);
  EXPECT_EQ(decided[0].data["offers"].size(), 2u);
  EXPECT_EQ(decided[0].data["job"]["check"], "test");
  EXPECT_EQ(decided[0].data["redraws"], 64);
  // The installation was recorded at load, once per answering model.
  EXPECT_EQ(facts("brain_model").size(), brain::board_models().size());
  // Once caught up every model is asked; the ring of guess times keeps the
  // newest 256.
  brain->rebuild("acme", 5000);
  for (int i = 0; i < 300; ++i) brain->decide(job("c" + std::to_string(i)), offers(2), rules_pick(2));
  EXPECT_EQ(tb.latencies.at("bayes").size(), 256u);
}

TEST_F(BrainDriverTest, LearningPassesSaveTheStateAndSurviveARestart) {
  // Decisions and their runs, older than the settling margin.
  const uint64_t t0 = now - 86400;
  std::vector<core::Fact> log;
  for (int i = 0; i < 40; ++i) {
    core::Fact end = core::new_fact("check_end", t0 + 60 * i);
    end.id = "usage:r" + std::to_string(i);
    end.repo = "org/app";
    end.data = json{{"check", "test"}, {"backend", i % 2 ? "a" : "b"}, {"outcome", "green"}, {"stop", "completed"},
                    {"seconds", 100 + i}};
    log.push_back(end);
  }
  ASSERT_TRUE(core::append_facts(ts(), log));
  brain->rebuild("acme", 25);
  json st = brain->status("acme");
  EXPECT_EQ(st["progress"]["caught_up"], false);
  brain->rebuild("acme", 25);
  st = brain->status("acme");
  EXPECT_EQ(st["progress"]["caught_up"], true);
  EXPECT_EQ(st["watermark"]["id"], "usage:r39");
  EXPECT_EQ(st["models"][1]["name"], "bayes");
  auto saved = seam::store_read(ts(), "brain/state.json");
  ASSERT_TRUE(saved && *saved);
  // A pass within a minute of the last learns nothing and writes nothing.
  ASSERT_TRUE(seam::store_write(ts(), "brain/state.json", **saved + " "));
  now += 30;
  brain->rebuild("acme", 25);
  EXPECT_EQ(**seam::store_read(ts(), "brain/state.json"), **saved + " ");
  ASSERT_TRUE(seam::store_write(ts(), "brain/state.json", **saved));
  EXPECT_EQ(brain->learned_through("acme"), std::nullopt);

  // A new brain reads the state back: the same state, no replay.
  auto again = std::make_shared<Brain>(store, [this] { return now.load(); }, brain::board_models(), brain::side_models());
  EXPECT_EQ(again->status("acme")["watermark"], st["watermark"]);
  EXPECT_EQ(again->status("acme")["rebuild"], nullptr);
  EXPECT_EQ(brain::brain_state_text(again->tenant_brain("acme")->live), **saved);

  // A state file cut short is kept aside and the brain learns afresh.
  ASSERT_TRUE(seam::store_write(ts(), "brain/state.json", (*saved)->substr(0, (*saved)->size() / 2)));
  auto third = std::make_shared<Brain>(store, [this] { return now.load(); }, brain::board_models(), brain::side_models());
  EXPECT_EQ(third->status("acme")["watermark"], nullptr);
  auto kept = seam::store_read(ts(), "state/unreadable/brain/state.json");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, (*saved)->substr(0, (*saved)->size() / 2));
  third->rebuild("acme", 5000);
  EXPECT_EQ(brain::brain_state_text(third->tenant_brain("acme")->live), **saved);
}

TEST_F(BrainDriverTest, TheStateLearnedLiveIsTheStateRebuiltFromTheLog) {
  // A day of a tenant's work: decisions through the driver, their runs'
  // ends and outcomes, learned pass by pass as they come.
  now = 1'700'010'000;  // 01:00 UTC: the day's work stays on one day
  brain::SplitMix rng(9);
  size_t appended = 0;
  for (int round = 0; round < 100; ++round) {
    now += 300;
    std::vector<core::Fact> ends;
    for (int i = 0; i < 10; ++i) {
      brain::DecisionJob j = job(fmt::format("c{}-{}", round, i));
      j.check = fmt::format("test-{}", i % 3);
      const BrainDecision d = brain->decide(j, offers(3), rules_pick(3));
      ASSERT_TRUE(d.note && !d.order.empty());
      testing_brain::RunEnd end = testing_brain::run_end(rng, now, round, i, j, d);
      ends.push_back(std::move(end.fact));
      brain->record_outcome(*d.note, j, end.backend, BrainOutcome{end.secs, true, true});
    }
    ASSERT_TRUE(core::append_facts(ts(), ends));
    appended += 30;
    brain->rebuild("acme", 5000);
  }
  now += 600;
  brain->rebuild("acme", 5000);
  auto live = seam::store_read(ts(), "brain/state.json");
  ASSERT_TRUE(live && *live);
  EXPECT_GE(appended, 3000u);

  // After a restart without its state file the brain learns the whole log
  // again, in passes of 500 facts, to the same bytes.
  ASSERT_TRUE(seam::store_remove(ts(), "brain/state.json"));
  auto again = std::make_shared<Brain>(store, [this] { return now.load(); }, brain::board_models(), brain::side_models());
  for (int pass = 0; pass < 20 && again->status("acme")["progress"]["caught_up"] != true; ++pass)
    again->rebuild("acme", 500);
  EXPECT_EQ(again->status("acme")["progress"]["caught_up"], true);
  EXPECT_EQ(brain::brain_state_text(again->tenant_brain("acme")->live), **live);
}

// A day read in part, then written to (lines before and after the mark),
// is read again from its new bytes: what comes after the mark is learned,
// what comes before it never is, as a brain that only ever saw those facts.
TEST_F(BrainDriverTest, ADayThatGrowsBetweenPassesIsReadAgain) {
  const uint64_t t0 = now - 86400 + 3600;
  auto end_at = [](uint64_t at, std::string id, int i) {
    core::Fact end = core::new_fact("check_end", at);
    end.id = std::move(id);
    end.repo = "org/app";
    end.data = json{{"check", "test"}, {"backend", i % 2 ? "a" : "b"}, {"outcome", "green"}, {"stop", "completed"},
                    {"seconds", 100 + i}};
    return end;
  };
  std::vector<core::Fact> first, later, expected;
  for (int i = 0; i < 30; ++i) first.push_back(end_at(t0 + 60 * i, fmt::format("f-{:02}", i), i));
  for (int i = 0; i < 30; ++i) later.push_back(end_at(t0 + 60 * i + 30, fmt::format("g-{:02}", i), i));
  ASSERT_TRUE(core::append_facts(ts(), first));
  brain->rebuild("acme", 10);
  ASSERT_EQ(brain->status("acme")["watermark"]["id"], "f-09");
  ASSERT_TRUE(core::append_facts(ts(), later));
  for (int pass = 0; pass < 10 && brain->status("acme")["progress"]["caught_up"] != true; ++pass)
    brain->rebuild("acme", 10);
  ASSERT_EQ(brain->status("acme")["progress"]["caught_up"], true);

  for (const core::Fact& f : first) expected.push_back(f);
  for (size_t i = 9; i < later.size(); ++i) expected.push_back(later[i]);
  ASSERT_TRUE(core::append_facts(ts("other"), expected));
  auto fresh = std::make_shared<Brain>(store, [this] { return now.load(); }, brain::board_models(), brain::side_models());
  fresh->rebuild("other", 5000);
  EXPECT_EQ(brain::brain_state_text(brain->tenant_brain("acme")->live),
            brain::brain_state_text(fresh->tenant_brain("other")->live));
}

// The pass reads only the kinds the brain learns (a review is not one of
// them), and a day whose facts repeat an id is
// folded as the facts query folds it: both give the state of a log that
// held only what is learned.
TEST_F(BrainDriverTest, OnlyTheLearnedKindsAreReadAndARepeatedIdIsFolded) {
  const uint64_t t0 = now - 86400 + 3600;
  auto fact_at = [](std::string kind, uint64_t at, std::string id, json data) {
    core::Fact f = core::new_fact(std::move(kind), at);
    f.id = std::move(id);
    f.repo = "org/app";
    f.data = std::move(data);
    return f;
  };
  auto end = [&](uint64_t at, std::string id, int secs) {
    return fact_at("check_end", at, std::move(id),
                   json{{"check", "test"}, {"backend", "a"}, {"outcome", "green"}, {"stop", "completed"},
                        {"seconds", secs}});
  };
  std::vector<core::Fact> log, learned;
  for (int i = 0; i < 12; ++i) {
    log.push_back(end(t0 + 60 * i, fmt::format("f-{:02}", i), 100 + i));
    log.push_back(fact_at("review", t0 + 60 * i + 1, fmt::format("x-{:02}", i),
                          json{{"check", "test"}, {"outcome", "green"}, {"seconds", 5}}));
  }
  // f-03 again, later and with other seconds: the first one stands.
  log.push_back(end(t0 + 60 * 3 + 7, "f-03", 900));
  ASSERT_TRUE(core::append_facts(ts(), log));
  for (int i = 0; i < 12; ++i) learned.push_back(end(t0 + 60 * i, fmt::format("f-{:02}", i), 100 + i));
  ASSERT_TRUE(core::append_facts(ts("other"), learned));
  brain->rebuild("acme", 5000);
  auto fresh = std::make_shared<Brain>(store, [this] { return now.load(); }, brain::board_models(), brain::side_models());
  fresh->rebuild("other", 5000);
  EXPECT_EQ(brain->status("acme")["watermark"]["id"], "f-11");
  EXPECT_EQ(brain::brain_state_text(brain->tenant_brain("acme")->live),
            brain::brain_state_text(fresh->tenant_brain("other")->live));
}

TEST_F(BrainDriverTest, SwapsAreRecordedAndHandedOverOnce) {
  brain::Swap s;
  s.question = brain::DecisionType::duration;
  s.repo = "org/app";
  s.from = "baseline";
  s.to = "bayes";
  s.reason = "e-detector (replay)";
  s.at = 5;
  s.trigger = "t";
  s.evidence.units = 9;
  brain->record_swaps("acme", {s});
  const auto notes = brain->take_swaps("acme");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].question, "duration");
  EXPECT_EQ(notes[0].evidence["units"], 9);
  EXPECT_TRUE(brain->take_swaps("acme").empty());
  const auto swapped = facts("brain_swap");
  ASSERT_EQ(swapped.size(), 1u);
  EXPECT_EQ(swapped[0].id, "swap:acme:duration:org/app:baseline:bayes:t");
  EXPECT_EQ(swapped[0].data["scope"], json({{"tenant", "acme"}, {"repo", "org/app"}}));
}

TEST_F(BrainDriverTest, SizingAdviceGivesAProbeOnceThenTheMainAdvice) {
  // Every run of the check kept both cores of its machine busy.
  std::vector<core::Fact> log;
  for (int i = 0; i < 10; ++i) {
    core::Fact end = core::new_fact("check_end", now - 86400 + 60 * i);
    end.id = "usage:s" + std::to_string(i);
    end.repo = "org/app";
    end.data = json{{"check", "test"},   {"outcome", "green"}, {"stop", "completed"}, {"seconds", 100},
                    {"used", {{"vcpus", 2}, {"cpu_avg", 2.0}, {"rss_peak", 3000}}}};
    log.push_back(end);
  }
  ASSERT_TRUE(core::append_facts(ts(), log));
  brain->rebuild("acme", 5000);
  const std::vector<std::string> tenants{"acme"};
  brain::DecisionJob request = job();
  request.repo = "org/app";
  request.check = "test";
  const std::vector<brain::SizeOption> shapes{{8000, 2, 2}, {8000, 4, 4}, {2000, 1, 8}};
  EXPECT_TRUE(brain->size(request, {}).empty());
  // Four cores are worth one trial run: given once, then the main advice.
  EXPECT_EQ(brain->size(request, shapes), (std::vector<brain::Need>{{4, 3000}}));
  EXPECT_EQ(brain->size(request, shapes), (std::vector<brain::Need>{{2, 3000}}));
  // Work that is never explored gets the main advice.
  brain::DecisionJob other = request;
  other.check = "lint";
  other.release = true;
  EXPECT_EQ(brain->size(other, shapes), (std::vector<brain::Need>{{2, 0}}));
  // No shape holds the check: no advice; a place pin: none at all.
  EXPECT_TRUE(brain->size(request, std::vector<brain::SizeOption>{{2000, 1, 8}}).empty());
  ASSERT_TRUE(brain_pin(store, tenants, "place", "acme", "hold", "op", 1));
  EXPECT_TRUE(brain->size(request, shapes).empty());
}

TEST_F(BrainDriverTest, PinsAndTheSlice) {
  const std::vector<std::string> tenants{"acme", "beta", "gamma"};
  EXPECT_EQ(brain_pin(store, tenants, "places", "acme", "w", "op", 1).error().message(),
            "no decision type `places` (place, duration, green, class, value or `all`)");
  EXPECT_EQ(brain_pin(store, tenants, "place", "zeta", "w", "op", 1).error().message(),
            "no tenant `zeta` on this host");
  EXPECT_EQ(brain_pin(store, tenants, "place", "acme", "   ", "op", 1).error().message(),
            "a pin needs a why: it is shown beside every decision it holds");
  ASSERT_TRUE(brain_pin(store, tenants, "all", "all", "freeze", "op", 1));
  ASSERT_TRUE(brain_pin(store, tenants, "place", "acme", "first", "op", 2));
  auto pins = brain_pin(store, tenants, "place", "acme", "second", "op", 3);
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), 2u);
  EXPECT_EQ(pins->back().why, "second");
  // File order: the all/all pin is found first.
  EXPECT_EQ(find_pin(read_pins_file(*store), "place", "acme")->why, "freeze");
  // 5 facts a tenant for all/all, and one for each place pin.
  EXPECT_EQ(facts("brain_swap").size(), 7u);
  EXPECT_EQ(brain_unpin(store, tenants, "duration", "acme", "op", 4).error().message(),
            "nothing is pinned as `duration` in `acme`");
  ASSERT_TRUE(brain_unpin(store, tenants, "all", "all", "op", 4));
  // The board's champion is bayes, caught up: the pin holds the baseline
  // against it.
  brain->rebuild("acme", 5000);
  TenantBrain& tb = *brain->tenant_brain("acme");
  brain::seat_mut(tb.live.board, brain::DecisionType::place).tenant.champion = "bayes";
  const BrainDecision d = [&] {
    return brain->decide(job(), offers(2), rules_pick(2));
  }();
  EXPECT_NE(d.why.find("; baseline pinned (second)"), std::string::npos);
  EXPECT_TRUE(brain->size(job(), std::vector<brain::SizeOption>{brain::SizeOption{0, 1, 4}}).empty());
  EXPECT_EQ(brain->status("acme")["pins"].size(), 1u);
  EXPECT_EQ(brain->status("beta")["pins"].size(), 0u);
  // Lifted, the champion decides again; the pin never moved it.
  ASSERT_TRUE(brain_unpin(store, tenants, "place", "acme", "op", 5));
  const BrainDecision freed = brain->decide(job(), offers(2), rules_pick(2));
  EXPECT_TRUE(freed.why.starts_with("bayes decided: ")) << freed.why;
  EXPECT_EQ(brain::champion_of(tb.live.board, brain::DecisionType::place, job().repo), "bayes");

  EXPECT_EQ(brain_slice(store, 1.5, "w", "op", 1).error().message(),
            "the slice's share is a chance, from 0 to 1 (0.02 is 2%); got 1.5");
  EXPECT_EQ(brain_slice(store, 0.1, "", "op", 1).error().message(),
            "a share needs a why: it is shown beside every decision it draws");
  auto view = brain_slice(store, 0.0, "quiet", "op", 1);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["share"], 0.0);
  EXPECT_EQ((*view)["set"]["why"], "quiet");
  view = brain_slice(store, std::nullopt, "", "op", 1);
  EXPECT_EQ((*view)["share"], 0.02);
  EXPECT_EQ((*view)["set"], nullptr);
  ASSERT_TRUE(store->write("host/brain/slice.json", R"({"share":2,"why":"w","who":"x","at":1})"));
  EXPECT_EQ(slice_share(*store), 0.02);
}

}  // namespace
}  // namespace halvorix::daemon
