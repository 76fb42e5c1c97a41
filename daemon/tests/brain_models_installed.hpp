#pragma once
// A fresh brain state's models made known to its board, as an installation's
// brain_model facts would, so a test's decisions are folded from the start;
// and the two offers a placement stream of the tests decides between.

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
#include "brain/decision.hpp"
#include "core/fact.hpp"

namespace halvorix::daemon::testing_brain {

inline void fold_installed_models(brain::BrainState& s, uint64_t at) {
  for (const auto& m : s.models) {
    core::Fact f = core::new_fact("brain_model", at);
    f.id = fmt::format("brain_model:{}:{}", m->name(), m->semver());
    f.data = nlohmann::json{{"model", std::string(m->name())}, {"semver", m->semver()}, {"event", "installed"}};
    brain::fold_fact(s, f);
  }
  s.head.progress.caught_up = true;
}

// "alpha" and "beta", each quoting the same run, start and price.
inline std::vector<brain::Offer> alpha_and_beta() {
  std::vector<brain::Offer> offers(2);
  offers[0].backend = "alpha";
  offers[1].backend = "beta";
  for (brain::Offer& o : offers) {
    o.run_secs = 300;
    o.start_latency = 10;
    o.price_per_min = 20'000;
  }
  return offers;
}

}  // namespace halvorix::daemon::testing_brain
