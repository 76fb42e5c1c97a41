#pragma once
// The persistence baseline ("pers"): a run's seconds as its cell's last
// run, its chance of green as the check's outcome on the branch's previous
// head (else the cell's last). Like the climatology baseline it is a bar of
// skill on duration and green.

#include "brain/model.hpp"
#include "brain/pers_state.hpp"

namespace halvorix::brain {

class PersModel final : public NamedModel<PersModel> {
 public:
  static constexpr std::string_view kName = "pers";
  static constexpr uint64_t kSemver = 2;

  std::vector<DecisionType> answers() const override;
  Result<std::optional<Answer>> guess(DecisionType type, const DecisionQuestion& q, ModelSeed seed) const override;
  void learn(const core::Fact& fact) override;
  const ModelCard& card() const override;
  nlohmann::json status() const override;
  std::optional<Estimate> estimate(std::string_view repo, std::string_view check, ModelSeed seed) const override;
  Result<nlohmann::json> save_state() const override;
  Status load_state(nlohmann::json value) override;

  const Pers& state() const { return state_; }

 private:
  void learn_push(const core::Fact& fact);
  void learn_end(const core::Fact& fact);
  Pers state_;
};

}  // namespace halvorix::brain
