// Backend choice with the brain installed: every placement goes through the
// driver, today's rules decide it as the baseline, and the chooser places as
// it does without a brain (but for the evaluation slice's share), each
// decision a "brain_decision" fact with its job and offers, until the
// board's `place` seat moves.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/registry.hpp"
#include "core/facts_query.hpp"
#include "daemon/brain/brain_pins.hpp"
#include "daemon/brain/choice_brain.hpp"
#include "daemon/brain/tenant_brain.hpp"
#include "exec/chooser.hpp"
#include "exec/tests/chooser_fixtures.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace test_brain_placement {

using json = nlohmann::json;
using exec::chooser_fixtures::FakeBackend;

// Runs the chooser on a fixed set of placement cases and checks that asking a brain gives the same
// backend as asking none, while leaving one decision fact per backend chosen. Each case edits a
// fresh copy of the same three backends, request and policy; the placing helper hands them to the
// chooser and turns the outcome into a string the tests can compare. The fixture keeps one store,
// which the brain writes its decisions to and the tests read back. Later tests cover the default
// evaluation slice and a board whose seat names another model.
constexpr uint64_t kNow = 1'700'000'000;

// This machine, rented runners billed by the minute and a spot pool.
std::vector<FakeBackend> three_backends() {
  // The order matters: cases reach this machine as b[0], and the pool's quote is set through b[2].
  std::vector<FakeBackend> b;
  exec::BackendProfile own = exec::chooser_fixtures::own_profile("own");
  own.memory_bytes = 16'000'000'000;
  b.emplace_back(own);
  b.emplace_back(exec::chooser_fixtures::rented_profile("cloud", 10'000));
  exec::BackendProfile pool = exec::chooser_fixtures::rented_profile("pool", 5'000, 90);
  pool.size_class = exec::SizeClass::large;
  pool.ephemeral = false;
  b.emplace_back(pool);
  b[2].offer = exec::Quote{5'000, 90, 1.0, 100, true};
  return b;
}

exec::ChoiceRequest request_for(std::string change) {
  exec::ChoiceRequest r;
  r.tenant = "acme";
  r.project = "web";
  r.repo = "acme/app";
  r.change = std::move(change);
  r.check = "test";
  r.script = "make test";
  r.demand.secs = 100;
  return r;
}

// One named change to the inputs. The function edits them in place, so a case states just what
// differs from the defaults.
struct Case {
  const char* name;
  std::function<void(std::vector<FakeBackend>&, exec::ChoiceRequest&, exec::PlacementPolicy&)> set;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"this machine first", [](auto&, auto&, auto&) {}},
      {"an allowed list", [](auto&, auto&, auto& p) { p.allowed_backends = {"cloud", "pool"}; }},
      {"a price cap",
       [](auto&, auto&, auto& p) {
         // With this machine refused by a reason, the cap sits one below the cloud's 10'000 and
         // above the pool's 5'000, which leaves the pool as the one backend within it.
         p.backend_reasons["own"] = "own is being drained";
         p.price_cap = 9'999;
       }},
      {"too little memory", [](auto&, auto& r, auto&) { r.demand.memory = 32'000'000'000; }},
      {"free only", [](auto&, auto&, auto& p) { p.free_only = true; }},
      {"slow and free, waiting worth nothing",
       [](auto& b, auto&, auto& p) {
         b[0].prof.slowness = 3;
         // The same slowness of 3 comes back in the next case with the policy's default left
         // alone, so the two differ just in what waiting is worth.
         p.wait_value_per_hour = 0;
       }},
      {"slow and free, waiting worth the default", [](auto& b, auto&, auto&) { b[0].prof.slowness = 3; }},
      {"a release", [](auto&, auto& r, auto&) { r.release = true; }},
      {"every backend refused", [](auto&, auto&, auto& p) { p.allowed_backends = {"elsewhere"}; }},
  };
  return all;
}

// The backend chosen, or "waits".
std::string placed(exec::ChoiceBrain* brain, const Case& c, std::string change, std::string* why = nullptr) {
  // Built anew on each call, so a case's edits cannot leak into the next placement or between the
  // runs with and without a brain.
  std::vector<FakeBackend> backends = three_backends();
  exec::ChoiceRequest request = request_for(std::move(change));
  exec::PlacementPolicy policy;
  c.set(backends, request, policy);
  const exec::ChoiceOutcome out = exec::choose_backend_with(brain, exec::chooser_fixtures::handles(backends), request,
                                                            policy, {"acme", "job-1"}, kNow);
  if (const auto* ch = std::get_if<exec::BackendChoice>(&out)) {
    // Written just when a backend is chosen; on a wait or a failure the caller's string stays as
    // it was.
    if (why) *why = ch->why;
    return ch->backend;
  }
  // The prefix keeps an error from being mistaken for a backend's name or for a wait.
  if (const auto* f = std::get_if<exec::ChoiceFailed>(&out)) return "failed: " + f->error.to_string();
  return "waits";
}

class BrainPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir("hx-brain-place");
    store = std::make_shared<store::DiskStore>(dir);
    // The clock reads the fixture's member at each call, so it starts at the same time that the
    // placements pass to the chooser.
    brain = std::make_shared<Brain>(store, [this] { return now; }, brain::board_models(), brain::side_models());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::vector<core::Fact> decisions() {
    core::FactQuery q;
    q.kinds = {"brain_decision"};
    // The tenant has to be the one in the request. A failed query comes back as no facts, which
    // the count checks then catch.
    auto got = core::query_facts(seam::TenantStore{*seam::parse_tenant_id("acme"), store}, q);
    return got ? *got : std::vector<core::Fact>{};
  }

  std::filesystem::path dir;
  std::shared_ptr<store::DiskStore> store;
  uint64_t now = kNow;
  std::shared_ptr<Brain> brain;
};

TEST_F(BrainPlacementTest, TodaysRulesDecideThroughTheDriverAndPlaceAsBefore) {
  // A share of zero keeps exploration out; a drawn placement could differ from the one made
  // without a brain.
  ASSERT_TRUE(brain_slice(store, 0.0, "none drawn here", "op", 1));
  size_t asked = 0;
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass with the tenant's brain caught up: still the rules.
    if (pass == 1) brain->rebuild("acme", 5000);
    for (const Case& c : cases()) {
      const std::string change = fmt::format("{}-{}", pass, c.name);
      std::string why;
      const std::string before = placed(nullptr, c, change);
      EXPECT_EQ(placed(brain.get(), c, change, &why), before) << c.name;
      if (before == "waits") continue;
      // Counts placements made, not cases run. A wait has already moved on, so a fact written for
      // it would upset the count at the next placement.
      ++asked;
      // Every model is asked once caught up; before, it waits its replay.
      EXPECT_NE(why.find(pass == 1 ? "; shadow bayes: " : "; bayes "), std::string::npos) << why;
      // The decision's fact: its job and the offers as the chooser made them.
      const std::vector<core::Fact> facts = decisions();
      ASSERT_EQ(facts.size(), asked) << c.name;
      const core::Fact& f = facts.back();
      EXPECT_EQ(f.repo, "acme/app");
      EXPECT_EQ(f.actor, "brain");
      EXPECT_EQ(f.data["type"], "place");
      EXPECT_EQ(f.data["decided_by"], "baseline");
      EXPECT_EQ(f.data["reason"], "before_first_swap");
      EXPECT_EQ(f.data["champion"], "baseline");
      EXPECT_EQ(f.data["acted"], before);
      // The explanation quotes the decision's id in brackets, which ties the text a person reads
      // to the stored fact.
      EXPECT_NE(why.find(fmt::format(" [{}]", f.data["decision"].get<std::string>())), std::string::npos) << why;
      // The helper keeps its inputs to itself, so the case is applied again here to learn the
      // request it made, such as the release flag.
      exec::ChoiceRequest request = request_for(change);
      std::vector<FakeBackend> backends = three_backends();
      exec::PlacementPolicy policy;
      c.set(backends, request, policy);
      EXPECT_EQ(f.data["job"]["change"], change);
      EXPECT_EQ(f.data["job"]["tenant"], "acme");
      EXPECT_EQ(f.data["job"]["check"], "test");
      EXPECT_EQ(f.data["job"]["script"], "make test");
      EXPECT_EQ(f.data["job"]["release"], request.release);
      EXPECT_EQ(f.data["check"], "test");
      EXPECT_EQ(f.data["project"], "web");
      ASSERT_TRUE(f.data["offers"].is_array());
      ASSERT_FALSE(f.data["offers"].empty());
      for (const json& o : f.data["offers"]) {
        EXPECT_TRUE(o["backend"] == "own" || o["backend"] == "cloud" || o["backend"] == "pool") << o;
        EXPECT_TRUE(o.contains("cost") && o.contains("run_secs") && o.contains("market")) << o;
      }
      // The order holds indexes into this fact's own offers: a first entry of 1 means the second
      // offer listed, whatever its place among the three backends.
      EXPECT_EQ(f.data["offers"][f.data["order"][0].get<size_t>()]["backend"], before);
    }
  }
  // Nine cases in two passes make 18 placements, so at most four may wait; without this bound, a
  // chooser that always waited would pass.
  EXPECT_GE(asked, 14u);
}

TEST_F(BrainPlacementTest, TheDefaultSliceExploresAFewAndOnlyThose) {
  const Case& first = cases().front();
  size_t explored = 0;
  // No slice is set here, so the default of 2% applies: about 6 of 300 are expected, and the
  // bounds below leave wide room around that.
  for (int i = 0; i < 300; ++i) {
    std::string why;
    const std::string got = placed(brain.get(), first, fmt::format("c{}", i), &why);
    if (why.starts_with("explored: ")) {
      ++explored;
      EXPECT_NE(why.find("(the 2% evaluation slice"), std::string::npos) << why;
    } else {
      EXPECT_EQ(got, "own") << why;
    }
  }
  EXPECT_GT(explored, 0u);
  EXPECT_LT(explored, 30u);
  size_t logged = 0;
  // The comparison adds one for each fact marked as explored, so the stored marks must agree in
  // number with the explanations.
  for (const core::Fact& f : decisions()) logged += f.data["explore"]["explored"] == true;
  EXPECT_EQ(logged, explored);
}

TEST_F(BrainPlacementTest, OnceTheSeatMovesTheChampionDecides) {
  // An explored placement would open its explanation with other words than the champion's, so the
  // slice is closed here too.
  ASSERT_TRUE(brain_slice(store, 0.0, "none drawn here", "op", 1));
  brain->rebuild("acme", 5000);
  TenantBrain& tb = *brain->tenant_brain("acme");
  {
    // The seat is set by hand on the live board, with no evidence behind it. The lock covers just
    // this write and is released before the placement below.
    std::lock_guard lock(tb.state_mu);
    brain::seat_mut(tb.live.board, brain::DecisionType::place).tenant.champion = "bayes";
  }
  std::string why;
  placed(brain.get(), cases().front(), "moved", &why);
  EXPECT_TRUE(why.starts_with("bayes decided: ")) << why;
  const std::vector<core::Fact> facts = decisions();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].data["decided_by"], "bayes");
  EXPECT_EQ(facts[0].data["reason"], "champion");
  EXPECT_EQ(facts[0].data["champion"], "bayes");
}

}  // namespace test_brain_placement
}  // namespace halvorix::daemon
