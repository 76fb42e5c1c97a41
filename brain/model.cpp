#include "brain/model.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace halvorix::brain {

std::string identity_of(const BrainModel& m) { return model_identity(m.name(), m.semver()); }

bool answers_type(const BrainModel& m, DecisionType t) {
  const std::vector<DecisionType> a = m.answers();
  return std::find(a.begin(), a.end(), t) != a.end();
}

}  // namespace halvorix::brain
