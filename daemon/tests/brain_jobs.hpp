#pragma once
// A decision job, lettered offers and the end of a decided run, as the
// brain's daemon tests make them.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/decision.hpp"
#include "brain/seed.hpp"
#include "core/fact.hpp"
#include "daemon/brain/brain_driver.hpp"

namespace halvorix::daemon::testing_brain {

// acme/web's "test" on org/app at `change`, two minutes long.
inline brain::DecisionJob decision_job(std::string change = "c1", std::string script = "make test") {
  brain::DecisionJob j;
  j.tenant = "acme";
  j.project = "web";
  j.repo = "org/app";
  j.change = std::move(change);
  j.check = "test";
  j.script = std::move(script);
  j.demand.secs = 120;
  return j;
}

// Offers "a", "b", … of two minutes after a start of 5 seconds, the i-th
// costing `cost` * (i + 1).
inline std::vector<brain::Offer> lettered_offers(size_t n, uint64_t cost = 1000) {
  std::vector<brain::Offer> out;
  for (size_t i = 0; i < n; ++i) {
    brain::Offer o;
    o.backend = std::string(1, static_cast<char>('a' + i));
    o.run_secs = 120;
    o.start_latency = 5;
    o.cost = cost * (i + 1);
    out.push_back(o);
  }
  return out;
}

// The end of the i-th run of a round, placed by `d` on lettered offers: on
// the backend it put first, 60, 90 or 120 seconds by i varied by a fifth
// (half that on "b"), green nine times in ten.
struct RunEnd {
  std::string backend;
  double secs = 0;
  core::Fact fact;
};
inline RunEnd run_end(brain::SplitMix& rng, uint64_t now, int round, int i, const brain::DecisionJob& j,
                      const BrainDecision& d) {
  RunEnd out;
  out.backend = std::string(1, static_cast<char>('a' + d.order.front()));
  out.secs = std::round((60 + 30 * (i % 3)) * std::exp(0.2 * rng.normal()) * (out.backend == "b" ? 0.5 : 1.0));
  out.fact = core::new_fact("check_end", now);
  out.fact.id = fmt::format("usage:{}:{}", round, i);
  out.fact.repo = j.repo;
  out.fact.data = nlohmann::json{{"check", j.check},     {"backend", out.backend},
                                 {"outcome", rng.uniform() < 0.9 ? "green" : "red"},
                                 {"stop", "completed"}, {"seconds", out.secs},
                                 {"decision", *d.note}, {"kind", "check"}};
  return out;
}

}  // namespace halvorix::daemon::testing_brain
