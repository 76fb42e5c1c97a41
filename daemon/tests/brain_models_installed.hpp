#pragma once
// A fresh brain state's models made known to its board, as an installation's
// brain_model facts would, so a test's decisions are folded from the start.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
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

}  // namespace halvorix::daemon::testing_brain
