// The Bayesian model against synthetic placements: on a stream where one
// backend is truly twice as fast for a family of checks it ranks that
// backend first once its prior has given way to a run or two; on an A/A
// stream (two identical backends) its ranking stays a toss-up. The
// champion-challenger detectors (baseline the champion, bayes the
// challenger, each unit the log seconds of the run each would have placed)
// fire on the first stream, and on the A/A stream no more often than the
// level their threshold sets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "brain/baseline.hpp"
#include "brain/bayes.hpp"
#include "brain/evidence.hpp"
#include "brain/offer_order.hpp"
#include "brain/tests/fact_stream.hpp"

namespace halvorix::brain {
namespace {

constexpr double kNoise = 0.25;  // sd of ln seconds of one run
const std::array<std::string, 4> kChecks{"cargo test -p core", "cargo test -p api", "cargo test -p web",
                                         "cargo test -p cli"};
const std::array<double, 4> kBase{60, 120, 240, 480};

class World {
 public:
  World(uint64_t seed, double fast_factor) : rng_(seed), factor_(fast_factor) {}

  // The seconds of a run of check i on each backend.
  std::pair<double, double> runs(size_t i) {
    const double slow = kBase[i] * std::exp(kNoise * rng_.normal());
    const double fast = kBase[i] * factor_ * std::exp(kNoise * rng_.normal());
    return {slow, fast};
  }

  core::Fact end(size_t i, std::string backend, double secs) {
    core::Fact f = testing::make_fact(
        "check_end", at_ += 900, fmt::format("f-{:06}", ++n_), "acme/app",
        {{"check", kChecks[i]}, {"backend", std::move(backend)}, {"outcome", "green"}, {"stop", "completed"},
         {"seconds", std::round(secs * 10) / 10}});
    return f;
  }

  uint64_t at() const { return at_; }

 private:
  SplitMix rng_;
  double factor_;
  uint64_t at_ = 1'700'000'000;
  int n_ = 0;
};

PlaceQuestion question(size_t i) {
  PlaceQuestion q;
  q.job.repo = "acme/app";
  q.job.check = kChecks[i];
  q.job.script = kChecks[i];
  q.offers = {Offer{.backend = "a-slow", .run_secs = kBase[i]}, Offer{.backend = "b-fast", .run_secs = kBase[i]}};
  return q;
}

size_t first_choice(const BrainModel& m, const PlaceQuestion& q) {
  const auto a = m.guess(DecisionType::place, q, 1);
  const auto& g = std::get<OffersAnswer>((**a).kind).guesses;
  return offer_ranking(q.offers, g).front();
}

// The share of the family's checks, over the seeds, whose model ranks the
// fast backend first after k runs of each check on each backend.
double share_fast_first(double factor, int runs, int seeds) {
  int fast = 0;
  for (int s = 0; s < seeds; ++s) {
    World w(1000 + s, factor);
    BayesModel m;
    for (int k = 0; k < runs; ++k) {
      for (size_t i = 0; i < kChecks.size(); ++i) {
        const auto [slow, quick] = w.runs(i);
        m.learn(w.end(i, "a-slow", slow));
        m.learn(w.end(i, "b-fast", quick));
      }
    }
    for (size_t i = 0; i < kChecks.size(); ++i) fast += first_choice(m, question(i)) == 1;
  }
  return static_cast<double>(fast) / static_cast<double>(seeds * kChecks.size());
}

TEST(PlacementSim, TheFasterBackendRanksFirstAndAnAAStreamStaysATossUp) {
  // Its prior: a cell's mean within 0.7 in ln seconds of the quote, against
  // a run's spread of sqrt(0.45 / 5) = 0.3 before it has seen any; a run
  // outweighs the prior (0.09 / 0.49 < 1 run), so one run on each backend
  // should order them.
  const int implied = static_cast<int>(std::ceil(0.09 / 0.48999999999999994));
  EXPECT_EQ(implied, 1);
  const double after_one = share_fast_first(0.5, implied, 200);
  const double after_three = share_fast_first(0.5, 3, 200);
  const double aa = share_fast_first(1.0, 20, 200);
  std::cout << "[ figures  ] fast backend first after 1 run: " << after_one << ", after 3: " << after_three
            << "; A/A after 20 runs: " << aa << "\n";
  EXPECT_GE(after_one, 0.95);
  EXPECT_EQ(after_three, 1.0);
  EXPECT_GT(aa, 0.3);
  EXPECT_LT(aa, 0.7);
}

struct SimResult {
  int fired = 0;
  int placebo = 0;
  std::vector<int> when;
};

SimResult detect(double factor, int seeds, int units, const Thresholds& th) {
  SimResult out;
  for (int s = 0; s < seeds; ++s) {
    World w(5000 + s, factor);
    BaselineModel champion;
    BayesModel challenger;
    Pair pair;
    for (int u = 0; u < units; ++u) {
      const size_t i = static_cast<size_t>(u) % kChecks.size();
      const PlaceQuestion q = question(i);
      const size_t pc = first_choice(champion, q);
      const size_t px = first_choice(challenger, q);
      const auto [slow, fast] = w.runs(i);
      const double secs[2] = {slow, fast};
      const PairObservation o =
          pair_observe(pair, 1, false, w.at(), th, std::log(secs[pc]), std::log(secs[px]), 1.0, -1.0);
      out.placebo += o.placebo_fired;
      if (o.verdict == PairVerdict::live) {
        out.fired += 1;
        out.when.push_back(u + 1);
        break;
      }
      for (const core::Fact& f : {w.end(i, "a-slow", slow), w.end(i, "b-fast", fast)}) {
        champion.learn(f);
        challenger.learn(f);
      }
    }
  }
  std::sort(out.when.begin(), out.when.end());
  return out;
}

TEST(PlacementSim, EvidenceDetectorsOn200SeedsOfEachStream) {
  const int seeds = 200, units = 150;
  for (double threshold : {365.0 * 48, 600.0}) {
    const Thresholds th{threshold, threshold, threshold / 4};
    const SimResult twice = detect(0.5, seeds, units, th);
    const SimResult aa = detect(1.0, seeds, units, th);
    // Under no difference the statistic less the units seen is a martingale,
    // so a false alarm within n units has a chance of at most n / threshold.
    const double level = std::min(1.0, units / threshold);
    const double median = twice.when.empty() ? 0 : twice.when[twice.when.size() / 2];
    const double p90 = twice.when.empty() ? 0 : twice.when[twice.when.size() * 9 / 10];
    std::cout << "[ figures  ] threshold " << threshold << ": twice as fast: fired on " << twice.fired << "/" << seeds
              << " seeds, after " << (twice.when.empty() ? 0 : twice.when.front()) << " / " << median << " / "
              << p90 << " units (first / median / p90); A/A: fired on " << aa.fired << "/" << seeds
              << " (level " << level << "); placebo fired " << twice.placebo << " and " << aa.placebo << " times\n";
    EXPECT_EQ(twice.fired, seeds);
    EXPECT_LE(static_cast<double>(aa.fired) / seeds, level);
  }
}

}  // namespace
}  // namespace halvorix::brain
