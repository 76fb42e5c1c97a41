// The swap rule end to end: placements decided by the decision host over a
// tenant's live state, every decision and run end folded back into it as
// the learning pass folds them. When one backend is truly twice as fast for
// a family of checks, the place seat moves to the Bayesian model; when the
// two backends are the same, it stays with the baseline. A pin holds the
// baseline whatever the evidence says.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
#include "brain/registry.hpp"
#include "brain/seed.hpp"
#include "daemon/brain/tenant_brain.hpp"
#include "daemon/tests/brain_models_installed.hpp"

namespace halvorix::daemon {
namespace {

using json = nlohmann::json;

struct SimResult {
  std::optional<size_t> units;  // place units folded when the seat moved to bayes
  size_t decisions = 0;
  // With a pin set once the seat moved: the decisions made after it, and
  // how many of them were the rules' own pick, held by the pin.
  size_t pinned_decisions = 0;
  size_t held = 0;
  std::string champion_at_end;
};

// One tenant's placements: checks of one family run on "alpha" or "beta",
// each quoting the same seconds; on a twice-as-fast stream "beta" runs them
// in half the time. Every decision is in the evaluation slice (share 1), so
// each run end is a unit of the place seat.
// With `pin_after`, a pin is set once the seat moves and the stream goes on
// for that many decisions more.
SimResult simulate(uint64_t seed, double beta_factor, size_t max_decisions, size_t pin_after = 0) {
  brain::BrainState s = brain::fresh_brain_state(brain::board_models(), brain::side_models());
  brain::SplitMix rng(seed);
  uint64_t at = 1'700'000'000;
  testing_brain::fold_installed_models(s, at);
  s.share = 1;
  const std::vector<brain::Offer> offers = testing_brain::alpha_and_beta();
  BrainDecision rules;
  rules.order = {0, 1};
  rules.why = "rules";
  SimResult out;
  std::optional<std::string> pin;
  size_t end_at = max_decisions;
  for (size_t i = 0; i < end_at; ++i) {
    at += 600;
    brain::DecisionJob job;
    job.tenant = "acme";
    job.repo = "org/app";
    job.check = fmt::format("test-{}", i % 4);
    job.change = fmt::format("{:040x}", i);
    job.script = "cargo test";
    job.demand.secs = 300;
    const std::string id = fmt::format("d-{:020x}", brain::fnv1a64(fmt::format("{}:{}", seed, i)));
    DecisionResult r = brain_decide(s, job, offers, rules, pin, id, at);
    if (pin) {
      ++out.pinned_decisions;
      if (r.reason == "pinned" && r.decided_by == "baseline" && r.decision.order == rules.order) ++out.held;
    } else {
      out.decisions = i + 1;
    }
    brain::fold_fact(s, decision_fact(job, offers, id, at, r));
    const size_t acted = r.decision.order.front();
    const double base = 240 + 20 * static_cast<double>(i % 4);
    const double secs = std::round(base * std::exp(0.15 * rng.normal()) * (acted == 1 ? beta_factor : 1.0));
    core::Fact end = core::new_fact("check_end", at + static_cast<uint64_t>(secs));
    end.id = fmt::format("usage:{}:{}", seed, i);
    end.repo = job.repo;
    end.data = json{{"check", job.check},   {"backend", offers[acted].backend}, {"outcome", "green"},
                    {"stop", "completed"}, {"seconds", secs},                  {"decision", id},
                    {"kind", "check"}};
    for (const brain::Swap& w : brain::fold_fact(s, end))
      if (w.question == brain::DecisionType::place && w.to == "bayes" && !out.units) {
        out.units = brain::seat_of(s.board, brain::DecisionType::place)->units;
        if (pin_after == 0) return out;
        pin = "a bad week";
        end_at = i + 1 + pin_after;
      }
  }
  out.champion_at_end = brain::champion_of(s.board, brain::DecisionType::place, "org/app");
  return out;
}

// 200 seeds of each stream, in four runs of 50 so that each stays short on
// a busy machine.
class BrainSwapSeeds : public ::testing::TestWithParam<uint64_t> {};

TEST_P(BrainSwapSeeds, TheFasterBackendMovesThePlaceSeatAndAnEqualOneNever) {
  constexpr uint64_t kSeeds = 50;
  constexpr size_t kMax = 1500;
  const uint64_t first = 1 + GetParam() * kSeeds;
  std::vector<size_t> fast_units;
  size_t aa_swaps = 0;
  for (uint64_t seed = first; seed < first + kSeeds; ++seed) {
    const SimResult fast = simulate(seed, 0.5, kMax);
    if (fast.units) fast_units.push_back(*fast.units);
    if (simulate(seed + 1000, 1.0, kMax).units) ++aa_swaps;
  }
  std::sort(fast_units.begin(), fast_units.end());
  auto at = [&](double q) {
    return fast_units.empty() ? 0 : fast_units[std::min(fast_units.size() - 1, static_cast<size_t>(q * fast_units.size()))];
  };
  std::printf("[ figures  ] place seat to bayes, seeds %zu-%zu: twice as fast: %zu/%zu seeds, after %zu / %zu / %zu "
              "units (first / median / p90); A/A: %zu/%zu seeds moved (up to %zu decisions each)\n",
              static_cast<size_t>(first), static_cast<size_t>(first + kSeeds - 1), fast_units.size(),
              static_cast<size_t>(kSeeds), fast_units.empty() ? 0 : fast_units.front(), at(0.5), at(0.9), aa_swaps,
              static_cast<size_t>(kSeeds), kMax);
  EXPECT_GE(fast_units.size(), kSeeds * 95 / 100);
  EXPECT_EQ(aa_swaps, 0u);
}

INSTANTIATE_TEST_SUITE_P(FourRuns, BrainSwapSeeds, ::testing::Values(0, 1, 2, 3));

TEST(BrainSwapRule, APinHoldsTheBaselineAgainstTheEvidence) {
  // The seat moved to bayes on the twice-as-fast stream; pinned, every
  // decision after is the rules' own pick, while the board keeps its
  // champion and goes on folding the evidence.
  for (uint64_t seed : {3, 17}) {
    const SimResult r = simulate(seed, 0.5, 1500, 200);
    ASSERT_TRUE(r.units) << seed;
    EXPECT_EQ(r.pinned_decisions, 200u) << seed;
    EXPECT_EQ(r.held, r.pinned_decisions) << seed;
    EXPECT_EQ(r.champion_at_end, "bayes") << seed;
  }
}

}  // namespace
}  // namespace halvorix::daemon
