/*
 * Works on models through their interface alone, to name them, test what they answer and write
 * their state. Pointers in a model list must not be null.
 */
#include "brain/model.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "brain/json_text.hpp"

namespace halvorix::brain {

std::string identity_of(const BrainModel& m) { return model_identity(m.name(), m.semver()); }

std::vector<std::string> model_identities(std::span<const std::unique_ptr<BrainModel>> models) {
  std::vector<std::string> out;
  out.reserve(models.size());
  for (const auto& m : models) out.push_back(identity_of(*m));
  return out;
}

bool answers_type(const BrainModel& m, DecisionType t) {
  const std::vector<DecisionType> a = m.answers();
  return std::find(a.begin(), a.end(), t) != a.end();
}

// A failed save_state returns its error before anything is written to buf.
Status BrainModel::write_state_text(std::string& buf) const {
  HX_ASSIGN(nlohmann::json v, save_state());
  write_value_text(buf, v);
  return ok();
}

}  // namespace halvorix::brain
