// The brain's decisions with models of the test's own making: one whose draw
// follows its seed, one whose draw breaks a law, one that panics, one that
// answers another question only and one with a status of its own. They show
// who decides and on what, the propensities of a drawn policy, what a panic
// leaves behind, the status rows of models and learners, and a tenant brain
// found once however many threads ask for it.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "brain/baseline.hpp"
#include "brain/bayes.hpp"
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
namespace test_brain_decision_ops {

using json = nlohmann::json;
using brain::DecisionType;

enum class Mode { drawn, bad_draw, panics, other_type, loud, learner };

const brain::ModelCard& test_card() {
  static const brain::ModelCard card{"where a run goes", "tests", {{"check_end", "seconds", "how long runs take"}},
                                     "nothing", {"made up"}};
  return card;
}

// A model whose behaviour its mode sets. Its draw puts first the offer its
// seed names: with many redraws every offer is put first about as often.
template <Mode M>
class TestModel final : public brain::BrainModel {
 public:
  static constexpr std::string_view names[] = {"drawn", "baddraw", "panicky", "other", "loud", "quiet"};
  const std::type_info& type_identity() const override { return typeid(TestModel); }
  std::string_view name() const override { return names[static_cast<int>(M)]; }
  uint64_t semver() const override { return 3; }
  std::vector<DecisionType> answers() const override {
    if (M == Mode::learner) return {};
    if (M == Mode::other_type) return {DecisionType::duration};
    if (M == Mode::loud) return {DecisionType::place, DecisionType::duration};
    return {DecisionType::place};
  }
  Result<std::optional<brain::Answer>> guess(DecisionType t, const brain::DecisionQuestion& q,
                                             brain::ModelSeed seed) const override {
    if (M == Mode::panics) throw std::runtime_error("boom");
    const auto* pq = std::get_if<brain::PlaceQuestion>(&q);
    if (t != DecisionType::place || !pq) return std::optional<brain::Answer>{};
    brain::OffersAnswer a;
    for (const brain::Offer& o : pq->offers)
      a.guesses.push_back(brain::Guess{o.run_secs, static_cast<double>(o.cost), 1.0});
    // The summary puts the last offer first.
    a.guesses.back().secs = pq->offers.back().run_secs / 4;
    a.guesses.back().cost = 0;
    std::vector<brain::Guess> drawn = a.guesses;
    drawn.back() = drawn.front();
    brain::SplitMix gen(seed);
    const size_t k = gen.next() % drawn.size();
    drawn[k].secs = pq->offers[k].run_secs / 4;
    drawn[k].cost = 0;
    if (M == Mode::bad_draw) drawn[0].secs = std::nan("");
    a.drawn = std::move(drawn);
    return std::optional<brain::Answer>{brain::Answer{std::move(a), fmt::format("{} knows", name())}};
  }
  void learn(const core::Fact&) override {}
  const brain::ModelCard& card() const override { return test_card(); }
  json status() const override {
    if (M == Mode::loud) return json{{"role", "mine"}, {"name", "not me"}, {"extra", 1}};
    return json("not an object");
  }
  std::optional<brain::Estimate> estimate(std::string_view, std::string_view, brain::ModelSeed) const override {
    brain::Estimate e;
    e.model = std::string(name());
    e.duration_secs = 42;
    return e;
  }
  Result<json> save_state() const override { return json::object(); }
  Status load_state(json) override { return ok(); }
};

template <class M>
std::unique_ptr<brain::BrainModel> make() {
  return std::make_unique<M>();
}

const std::array<brain::RegistryEntry, 6> kModels{{
    {brain::BaselineModel::kName, &make<brain::BaselineModel>},
    {"drawn", &make<TestModel<Mode::drawn>>},
    {"baddraw", &make<TestModel<Mode::bad_draw>>},
    {"panicky", &make<TestModel<Mode::panics>>},
    {"other", &make<TestModel<Mode::other_type>>},
    {"loud", &make<TestModel<Mode::loud>>},
}};
const std::array<brain::RegistryEntry, 1> kLearners{{{"quiet", &make<TestModel<Mode::learner>>}}};

brain::DecisionJob job(std::string change = "c1") { return testing_brain::decision_job(std::move(change)); }

std::vector<brain::Offer> offers(size_t n) { return testing_brain::lettered_offers(n); }

BrainDecision rules_pick(size_t n) {
  BrainDecision d;
  for (size_t i = 0; i < n; ++i) d.order.push_back(i);
  d.why = "rules";
  d.number = 7.5;
  d.note = "the rules' note";
  d.flag = true;
  return d;
}

brain::BrainState state(std::string_view champion) {
  brain::BrainState s = brain::fresh_brain_state(kModels, {});
  s.head.progress.caught_up = true;
  s.share = 0;
  if (!champion.empty()) brain::seat_mut(s.board, DecisionType::place).tenant.champion = std::string(champion);
  return s;
}

TEST(DecisionHostModels, AChampionThatDrawsDecidesOnItsDrawAndItsPropensitiesWeighTheSlice) {
  const auto os = offers(4);
  brain::BrainState s = state("drawn");
  // Models of another question only are not asked and get no entry.
  DecisionResult r = brain_decide(s, job(), os, rules_pick(4), std::nullopt, "d-7", 1000);
  EXPECT_FALSE(r.models.contains("other"));
  EXPECT_EQ(r.decided_by, "drawn");
  EXPECT_EQ(r.reason, "champion");
  // A model decides: none of the chooser's number, note and flag.
  EXPECT_EQ(r.decision.number, std::nullopt);
  EXPECT_EQ(r.decision.note, std::nullopt);
  EXPECT_FALSE(r.decision.flag);
  // Its order is its draw's, seeded from the decision and the model.
  brain::SplitMix gen(guess_seed("d-7", "drawn", 3) ^ brain::kGolden);
  const size_t drawn_first = gen.next() % 4;
  ASSERT_FALSE(r.decision.order.empty());
  EXPECT_EQ(r.decision.order.front(), drawn_first);
  EXPECT_TRUE(r.decision.why.starts_with(fmt::format("drawn decided: {} (drawn knows)", os[drawn_first].backend)))
      << r.decision.why;
  // The propensities of 64 redraws: counts over 64, summing to one.
  const json props = r.models["drawn"]["propensities"];
  ASSERT_EQ(props.size(), 4u);
  double sum = 0;
  for (const json& p : props) {
    EXPECT_EQ(std::fmod(p.get<double>() * 64, 1.0), 0.0);
    sum += p.get<double>();
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
  // share 0: the decision's propensity is the policy's own.
  EXPECT_EQ(r.explore["share"], 0.0);
  EXPECT_EQ(r.explore["out"], nullptr);
  EXPECT_EQ(r.explore["propensities"], props);
  EXPECT_EQ(*r.decision.propensity, props[r.decision.order.front()].get<double>());

  // Half the decisions in the slice: each offer's propensity mixes the
  // policy's with the uniform draw over the four allowed offers.
  s.share = 0.5;
  r = brain_decide(s, job(), os, rules_pick(4), std::nullopt, "d-7", 1000);
  const json& mixed = r.explore["propensities"];
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(mixed[i].get<double>(), 0.5 * props[i].get<double>() + 0.125, 1e-12);
  EXPECT_EQ(*r.decision.propensity, mixed[r.decision.order.front()].get<double>());

  // A release: the answer, not the draw; not explored; one-hot propensity.
  brain::DecisionJob release = job();
  release.release = true;
  r = brain_decide(s, release, os, rules_pick(4), std::nullopt, "d-7", 1000);
  EXPECT_EQ(r.decision.order.front(), 3u);
  EXPECT_TRUE(r.decision.why.starts_with("drawn decided: d (drawn knows); not explored")) << r.decision.why;
  EXPECT_EQ(r.models["drawn"]["propensities"], json({0.0, 0.0, 0.0, 1.0}));
  EXPECT_EQ(r.explore["share"], 0.0);
  EXPECT_EQ(*r.decision.propensity, 1.0);
  // Work put first and urgent work (a promotion, a hotfix) alike.
  for (int mark = 0; mark < 2; ++mark) {
    brain::DecisionJob j = job();
    (mark == 0 ? j.put_first : j.demand.urgent) = true;
    r = brain_decide(s, j, os, rules_pick(4), std::nullopt, "d-7", 1000);
    EXPECT_EQ(r.explore["out"], "a release, promotion, hotfix or work put first is never explored (I8)") << mark;
    EXPECT_EQ(r.decision.order.front(), 3u) << mark;
    EXPECT_NE(r.decision.why.find("; not explored"), std::string::npos) << mark;
  }
}

TEST(DecisionHostModels, AChampionWhoseDrawBreaksALawLeavesTheBaselineToDecide) {
  const auto os = offers(3);
  brain::BrainState s = state("baddraw");
  const DecisionResult r = brain_decide(s, job(), os, rules_pick(3), std::nullopt, "d-1", 1000);
  EXPECT_EQ(r.decided_by, "baseline");
  EXPECT_EQ(r.reason, "breach");
  ASSERT_TRUE(r.breach);
  EXPECT_TRUE(r.breach->starts_with("baddraw: its draw: ")) << *r.breach;
  EXPECT_EQ(r.models["baddraw"]["breach"], r.breach->substr(std::string("baddraw: ").size()));
  EXPECT_FALSE(r.models["baddraw"].contains("guesses"));
  // The chooser's pick, carried whole, then the breach before the shadows.
  EXPECT_EQ(r.decision.number, 7.5);
  EXPECT_EQ(r.decision.flag, true);
  EXPECT_EQ(r.decision.order, (std::vector<size_t>{0, 1, 2}));
  const std::string breach = fmt::format("rules; breach, baseline decides ({}); shadow drawn: ", *r.breach);
  EXPECT_TRUE(r.decision.why.starts_with(breach)) << r.decision.why;
  // A panic is named, its pick an error; the decision goes on.
  EXPECT_EQ(r.panicked, (std::vector<std::string>{"panicky"}));
  EXPECT_EQ(r.models["panicky"], json({{"panicked", true}}));
  EXPECT_FALSE(r.micros.contains("panicky"));
  // The empty decision id seeds from the hash's start.
  EXPECT_EQ(brain::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(guess_seed("", "baddraw", 3), brain::splitmix_mix((0xcbf29ce484222325ULL ^ 3 ^ brain::fnv1a64("baddraw")) +
                                                                 brain::kGolden));
}

TEST(DecisionHostModels, ADrawOfThePolicysOwnPickLeavesTheOrderButSaysItExplored) {
  const auto os = offers(3);
  brain::BrainState s = state("");
  s.share = 1;
  bool seen = false;
  for (int i = 0; i < 64 && !seen; ++i) {
    const DecisionResult r = brain_decide(s, job(), os, rules_pick(3), std::nullopt, fmt::format("d-{}", i), 1000);
    ASSERT_EQ(r.explore["explored"], true);
    if (r.explore["offer"] != "a") continue;
    seen = true;
    EXPECT_EQ(r.decision.order, (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(r.decision.why.starts_with("explored: a (the 100% evaluation slice, drawn at random among 3 allowed "
                                           "offers so every placement policy can be measured; it quotes $0.001, the "
                                           "policy's a quotes $0.001); rules"))
        << r.decision.why;
    EXPECT_EQ(r.explore["policy"], "a");
  }
  EXPECT_TRUE(seen);
}

class BrainDecisionOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir("hx-brain-ops");
    store = std::make_shared<store::DiskStore>(dir);
    brain = std::make_shared<Brain>(store, [this] { return now.load(); }, kModels, kLearners);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::vector<core::Fact> facts(std::string kind, std::string tenant = "acme") {
    core::FactQuery q;
    q.kinds = {std::move(kind)};
    auto got = core::query_facts(seam::TenantStore{*seam::parse_tenant_id(tenant), store}, q);
    return got ? *got : std::vector<core::Fact>{};
  }

  std::filesystem::path dir;
  std::shared_ptr<store::DiskStore> store;
  std::atomic<uint64_t> now{1'700'000'000};
  std::shared_ptr<Brain> brain;
};

TEST_F(BrainDecisionOpsTest, APanicIsRecordedOnceAndTheModelAbstainsFromThenOn) {
  TenantBrain& tb = *brain->tenant_brain("acme");
  tb.live.head.progress.caught_up = true;
  brain::seat_mut(tb.live.board, DecisionType::duration).tenant.champion = "panicky";
  const auto before = brain->duration("acme", "org/app", "test");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->model, "panicky");
  EXPECT_TRUE(before->champion);

  const BrainDecision d = brain->decide(job(), offers(2), rules_pick(2));
  ASSERT_TRUE(d.note);
  const auto broken = facts("brain_model");
  std::vector<json> events;
  for (const core::Fact& f : broken)
    if (f.data["event"] == "broken") events.push_back(f.data);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json({{"decision", *d.note}, {"event", "broken"}, {"model", "panicky"}}));
  EXPECT_TRUE(tb.live.broken.contains("panicky"));

  // From then on it is not asked, and `duration` passes it over.
  brain->decide(job("c2"), offers(2), rules_pick(2));
  const auto decided = facts("brain_decision");
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_EQ(decided[1].data["models"]["panicky"], json({{"abstained", "broken"}}));
  const auto after = brain->duration("acme", "org/app", "test");
  ASSERT_TRUE(after);
  EXPECT_NE(after->model, "panicky");
  EXPECT_FALSE(after->champion);
  EXPECT_EQ(brain->status("acme")["models"][3]["health"], "broken");
}

TEST_F(BrainDecisionOpsTest, KeysRepeatWithinASecondAndStartAgainInTheNext) {
  TenantBrain& tb = *brain->tenant_brain("acme");
  const auto key = [](uint64_t at, uint64_t count) {
    const std::string text = fmt::format("acme{0}org/app{0}c1{0}test{0}{1}{0}{2}{0}", '\0', at, count);
    return "d-" + base::sha256_hex(text).substr(0, 20);
  };
  EXPECT_EQ(brain->decision_key(tb, job(), 100), key(100, 0));
  EXPECT_EQ(brain->decision_key(tb, job(), 100), key(100, 1));
  EXPECT_EQ(brain->decision_key(tb, job("c2"), 100).size(), 22u);
  EXPECT_EQ(brain->decision_key(tb, job(), 100), key(100, 2));
  EXPECT_EQ(brain->decision_key(tb, job(), 101), key(101, 0));
  EXPECT_EQ(tb.repeats.size(), 1u);
}

TEST_F(BrainDecisionOpsTest, ATenantBrainIsLoadedOnceAndTenantsStayApart) {
  std::vector<std::thread> threads;
  std::array<std::shared_ptr<TenantBrain>, 8> got;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = brain->tenant_brain("acme"); });
  for (std::thread& t : threads) t.join();
  for (const auto& tb : got) EXPECT_EQ(tb, got[0]);
  // One installation at that one load: a fact per answering model.
  EXPECT_EQ(facts("brain_model").size(), kModels.size());
  EXPECT_NE(brain->tenant_brain("acmf"), got[0]);
  EXPECT_EQ(facts("brain_model", "acmf").size(), kModels.size());
}

TEST_F(BrainDecisionOpsTest, QuotesRecordNothingAndOutcomesAreFacts) {
  // No Bayesian model among these: a fresh one quotes, the same for the
  // same key.
  const BrainDecision q = brain->quote(job(), offers(3));
  auto other = std::make_shared<Brain>(store, [this] { return now.load(); }, kModels, kLearners);
  EXPECT_EQ(other->quote(job(), offers(3)), q);
  EXPECT_EQ(q.order.size(), 3u);
  EXPECT_FALSE(q.why.empty());
  EXPECT_TRUE(facts("brain_decision").empty());

  brain->record_outcome("d-00", job(), "b", BrainOutcome{std::nan(""), std::nullopt, false});
  brain->record_outcome("d-01", job(), "a", BrainOutcome{61.5, true, true});
  const auto outcomes = facts("brain_outcome");
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].repo, "org/app");
  EXPECT_EQ(outcomes[0].actor, "brain");
  EXPECT_EQ(outcomes[0].at, now.load());
  EXPECT_EQ(outcomes[0].data, json({{"backend", "b"}, {"check", "test"}, {"decision", "d-00"}, {"green", nullptr},
                                    {"judged", false}, {"secs", nullptr}}));
  EXPECT_EQ(outcomes[1].data, json({{"backend", "a"}, {"check", "test"}, {"decision", "d-01"}, {"green", true},
                                    {"judged", true}, {"secs", 61.5}}));
}

TEST_F(BrainDecisionOpsTest, PinsSetAtOnceAreAllKept) {
  std::vector<std::string> tenants;
  for (int i = 0; i < 8; ++i) tenants.push_back(fmt::format("t{}", i));
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (const std::string& t : tenants)
      threads.emplace_back([&, t] {
        EXPECT_TRUE(brain_pin(store, tenants, "place", t, fmt::format("round {}", round), "op", 1));
      });
    for (std::thread& t : threads) t.join();
    const std::vector<brain::Pin> pins = read_pins_file(*store);
    ASSERT_EQ(pins.size(), tenants.size()) << "round " << round;
    for (const brain::Pin& p : pins) EXPECT_EQ(p.why, fmt::format("round {}", round));
  }
  std::vector<std::thread> threads;
  for (const std::string& t : tenants)
    threads.emplace_back([&, t] { EXPECT_TRUE(brain_unpin(store, tenants, "place", t, "op", 2)); });
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(read_pins_file(*store).empty());
}

TEST_F(BrainDecisionOpsTest, ThePinsAndSliceFilesArePrettyJsonInTheirFieldsOrder) {
  const std::vector<std::string> tenants{"acme"};
  ASSERT_TRUE(brain_pin(store, tenants, "place", "acme", "a bad week", "op", 7));
  auto text = store->read("host/brain/pins.json");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "{\n  \"pins\": [\n    {\n      \"question\": \"place\",\n      \"tenant\": \"acme\",\n      "
                    "\"why\": \"a bad week\",\n      \"who\": \"op\",\n      \"at\": 7\n    }\n  ]\n}");
  ASSERT_TRUE(brain_slice(store, 0.25, "measure sooner", "op", 8));
  text = store->read("host/brain/slice.json");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "{\n  \"share\": 0.25,\n  \"why\": \"measure sooner\",\n  \"who\": \"op\",\n  \"at\": 8\n}");
  EXPECT_EQ(slice_share(*store), 0.25);
  ASSERT_TRUE(brain_slice(store, std::nullopt, "ignored", "op", 9));
  EXPECT_EQ(**store->read("host/brain/slice.json"), "null");
  // Hand-broken files read as nothing set.
  ASSERT_TRUE(store->write("host/brain/pins.json", "{\"pins\": [{\"question\": \"place\"}]}"));
  EXPECT_TRUE(read_pins_file(*store).empty());
  ASSERT_TRUE(store->write("host/brain/slice.json", "{\"share\": -0.5, \"why\": \"w\", \"who\": \"x\", \"at\": 1}"));
  EXPECT_EQ(slice_view(*store), json({{"share", 0.02}, {"default", 0.02}, {"set", nullptr}}));
  ASSERT_TRUE(store->write("host/brain/pins.json", "{}"));
  EXPECT_TRUE(read_pins_file(*store).empty());
  // A share is taken from 0 to 1, both ends included.
  const std::pair<std::string_view, std::optional<double>> shares[] = {{"1.5", std::nullopt}, {"1", 1.0}, {"0", 0.0}};
  for (const auto& [share, taken] : shares) {
    ASSERT_TRUE(store->write("host/brain/slice.json",
                             fmt::format("{{\"share\": {}, \"why\": \"w\", \"who\": \"x\", \"at\": 1}}", share)));
    const std::optional<brain::Slice> slice = read_slice_file(*store);
    EXPECT_EQ(slice ? std::optional<double>(slice->share) : std::nullopt, taken) << share;
  }
}

TEST_F(BrainDecisionOpsTest, StatusRowsOfModelsAndLearners) {
  TenantBrain& tb = *brain->tenant_brain("acme");
  json st = brain->status("acme");
  ASSERT_EQ(st["models"].size(), kModels.size());
  // No seat: the baseline is champion of every type, the others of none.
  const json& base = st["models"][0];
  EXPECT_EQ(base["role"], "champion");
  EXPECT_EQ(base["champion_of"], json({"place", "duration", "green", "class", "value"}));
  for (size_t i = 1; i < kModels.size(); ++i) {
    EXPECT_EQ(st["models"][i]["role"], "challenger");
    EXPECT_EQ(st["models"][i]["champion_of"], json::array());
  }
  // Not caught up: every model replays; none is installed yet, none scored.
  const json& loud = st["models"][5];
  EXPECT_EQ(loud["health"], "replaying");
  EXPECT_EQ(loud["installed"], false);
  EXPECT_EQ(loud["scores"], json::object());
  EXPECT_EQ(loud["p99_micros"], nullptr);
  EXPECT_EQ(loud["learned_through"], nullptr);
  EXPECT_EQ(loud["answers"], json({"place", "duration"}));
  // The host's keys go over the model's own; the rest of its own stay.
  EXPECT_EQ(loud["name"], "loud");
  EXPECT_EQ(loud["semver"], 3);
  EXPECT_EQ(loud["extra"], 1);
  // A status that is not an object: the host's keys alone.
  EXPECT_FALSE(st["models"][1].contains("extra"));
  EXPECT_EQ(st["models"][1]["name"], "drawn");
  // A card input with no facts in its window.
  EXPECT_EQ(loud["card"]["data"],
            json::array({json{{"kind", "check_end"}, {"field", "seconds"}, {"why", "how long runs take"},
                              {"facts", 0}, {"carried", 0}, {"coverage", nullptr}}}));
  // A learner: its own row, listed only under learners.
  ASSERT_EQ(st["learners"].size(), 1u);
  EXPECT_EQ(st["learners"][0], json({{"name", "quiet"}, {"semver", 3}, {"role", "learner"}}));

  // A duration champion that does not hold `place` is a challenger.
  brain::seat_mut(tb.live.board, DecisionType::duration).tenant.champion = "loud";
  // The 99th percentile of the recent guess times.
  {
    std::lock_guard lock(tb.recent_mu);
    tb.latencies["loud"] = {5, 1, 9};
    for (uint64_t i = 1; i <= 100; ++i) tb.latencies["drawn"].push_back(i);
    for (uint64_t i = 1; i <= 200; ++i) tb.latencies["baseline"].push_back(i);
  }
  {
    std::lock_guard lock(tb.state_mu);
    tb.live.head.progress.caught_up = true;
    tb.live.broken.insert("baddraw");
  }
  st = brain->status("acme");
  EXPECT_EQ(st["models"][5]["role"], "challenger");
  EXPECT_EQ(st["models"][5]["champion_of"], json({"duration"}));
  EXPECT_EQ(st["models"][0]["champion_of"], json({"place", "green", "class", "value"}));
  EXPECT_EQ(st["models"][5]["p99_micros"], 9);
  EXPECT_EQ(st["models"][1]["p99_micros"], 100);
  EXPECT_EQ(st["models"][0]["p99_micros"], 199);
  EXPECT_EQ(st["models"][5]["health"], "ok");
  EXPECT_EQ(st["models"][2]["health"], "broken");

  // Installed once the learning pass has folded the installation's facts.
  now += 2 * 86400;
  brain->rebuild("acme", 5000);
  st = brain->status("acme");
  for (const json& row : st["models"]) EXPECT_EQ(row["installed"], true) << row["name"];
}

}  // namespace test_brain_decision_ops
}  // namespace halvorix::daemon
