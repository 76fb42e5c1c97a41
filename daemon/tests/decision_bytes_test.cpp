// The bytes of the decisions' facts: a fixed stream of placements, decided
// by the rules and then by the Bayesian model once it holds the place seat,
// with releases, budgets, spot offers and explored decisions among them,
// writes the recorded lines. A change of these bytes (a guess, a redraw, a
// propensity or the way a fact is written) changes the recorded hash and
// must be a deliberate one.

#include <gtest/gtest.h>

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

struct Stream {
  brain::BrainState s = brain::fresh_brain_state(brain::board_models(), brain::side_models());
  brain::SplitMix rng{29};
  uint64_t at = 1'700'000'000;
  uint64_t lines = brain::kFnvOffset;
  size_t bytes = 0;
  size_t by_bayes = 0;
  size_t explored = 0;
  size_t differing = 0;

  Stream() { testing_brain::fold_installed_models(s, at); }

  // One decision over the offers, its fact hashed and folded, and the run
  // end of the offer acted on (the second offer runs in `factor` of the
  // time).
  void decide(size_t i, const brain::DecisionJob& job, const std::vector<brain::Offer>& offers, double factor) {
    at += 600;
    BrainDecision rules;
    for (size_t k = 0; k < offers.size(); ++k) rules.order.push_back(k);
    rules.why = "rules";
    const std::string id = fmt::format("d-{:020x}", brain::fnv1a64(fmt::format("bytes:{}", i)));
    DecisionResult r = brain_decide(s, job, offers, rules, std::nullopt, id, at);
    if (r.decided_by == "bayes") ++by_bayes;
    if (r.explore.value("explored", false)) ++explored;
    core::Fact f = decision_fact(job, offers, id, at, r);
    f.id = "f-" + id;
    const std::string line = core::write_fact_line(f);
    // The driver writes the line straight from the decision: the same bytes.
    core::Fact envelope = decision_fact_envelope(job, at);
    envelope.id = f.id;
    const std::string direct = decision_fact_line(job, offers, id, at, r, envelope);
    if (direct != line) ++differing;
    for (unsigned char c : line) lines = (lines ^ c) * brain::kFnvPrime;
    bytes += line.size();
    brain::fold_fact(s, f);
    if (r.decision.order.empty()) return;
    const size_t acted = r.decision.order.front();
    const double base = 240 + 20 * static_cast<double>(i % 4);
    const double secs = std::round(base * std::exp(0.15 * rng.normal()) * (acted == 1 ? factor : 1.0));
    core::Fact end = core::new_fact("check_end", at + static_cast<uint64_t>(secs));
    end.id = fmt::format("usage:bytes:{}", i);
    end.repo = job.repo;
    end.data = json{{"check", job.check},
                    {"backend", offers[acted].backend},
                    {"outcome", i % 11 == 0 ? "red" : "green"},
                    {"stop", "completed"},
                    {"seconds", secs},
                    {"decision", id},
                    {"kind", "check"}};
    brain::fold_fact(s, end);
  }
};

brain::DecisionJob job_of(size_t i) {
  brain::DecisionJob job;
  job.tenant = "acme";
  job.project = "app";
  job.repo = "org/app";
  job.check = fmt::format("test-{}", i % 4);
  job.change = fmt::format("{:040x}", i);
  job.script = "cargo test";
  job.demand.secs = 300;
  return job;
}

TEST(DecisionFactBytes, AFixedStreamWritesTheRecordedLines) {
  Stream st;
  // Two backends, every decision in the slice, until the seat has moved to
  // the faster one's model.
  st.s.share = 1;
  const std::vector<brain::Offer> two = testing_brain::alpha_and_beta();
  size_t i = 0;
  for (; i < 1500 && brain::champion_of(st.s.board, brain::DecisionType::place, "org/app") != "bayes"; ++i)
    st.decide(i, job_of(i), two, 0.5);
  ASSERT_EQ(brain::champion_of(st.s.board, brain::DecisionType::place, "org/app"), "bayes");
  // Then twenty offers of every kind, a tenth of the decisions explored,
  // with releases, urgent work and budgets among them.
  st.s.share = 0.1;
  std::vector<brain::Offer> many = two;
  for (int b = 2; b < 20; ++b) {
    brain::Offer o;
    o.backend = fmt::format("backend-{:02}", b);
    o.size = b % 3 == 0 ? brain::Size::large : brain::Size::medium;
    o.start_latency = 5.0 * b;
    o.run_secs = 150.0 + b;
    o.cost = static_cast<uint64_t>(1000 * b);
    o.market = b % 4 == 0 ? brain::Market::spot : brain::Market::on_demand;
    o.warm = b % 5 == 0;
    many.push_back(o);
  }
  for (size_t end = i + 300; i < end; ++i) {
    brain::DecisionJob job = job_of(i);
    job.release = i % 7 == 0;
    job.demand.urgent = i % 13 == 0;
    if (i % 5 == 0) job.budget_left = 9'000;
    st.decide(i, job, many, 0.5);
  }
  EXPECT_GT(st.by_bayes, 100u);
  EXPECT_GT(st.explored, 10u);
  EXPECT_EQ(st.differing, 0u);
  EXPECT_EQ(fmt::format("{:016x} {}", st.lines, st.bytes), "1b17c48b0d932964 6611778");
}

}  // namespace
}  // namespace halvorix::daemon
