#pragma once
// The interface every predictive model answers through. The brain host
// (daemon/brain/) asks every model that answers a decision type for its
// guess, feeds every model each fact as it is appended (and again from the
// first fact when it rebuilds), saves and restores each model's state inside
// the brain's state file, and shows each model's status and card. Models
// own no threads or locks: the host calls every operation under its brain
// object's mutex. A model's state depends only on the facts it learned and
// their order; its only randomness is the seed it is given.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "brain/decision.hpp"
#include "brain/seed.hpp"
#include "core/fact.hpp"

namespace halvorix::brain {

class BrainModel {
 public:
  virtual ~BrainModel() = default;

  // 1. The concrete kind, for the operations one model has beyond this
  // interface (the Bayesian model's quote).
  virtual const std::type_info& type_identity() const = 0;
  // 2. The model's short name, unique among the models.
  virtual std::string_view name() const = 0;
  // 3. The version of its behaviour; "{name}@{semver}" is its identity.
  virtual uint64_t semver() const = 0;
  // 4. The decision types it answers, ascending.
  virtual std::vector<DecisionType> answers() const = 0;
  // 5. Its answer, or none to abstain (a question of the wrong variant, a
  // type it does not answer, nothing to say). Never changes the state; an
  // error is a failed guess.
  virtual Result<std::optional<Answer>> guess(DecisionType type, const DecisionQuestion& question,
                                              ModelSeed seed) const = 0;
  // 6. Learns from one fact of the log; kinds it does not read are ignored.
  virtual void learn(const core::Fact& fact) = 0;
  // 7. Its card.
  virtual const ModelCard& card() const = 0;
  // 8. Its status: an object whose keys the host's own keys go over.
  virtual nlohmann::json status() const = 0;
  // 9. Its estimate of a check's next run, for the times shown to people.
  virtual std::optional<Estimate> estimate(std::string_view repo, std::string_view check, ModelSeed seed) const = 0;
  // 10. Its whole state as a JSON value (an object with a key per field).
  virtual Result<nlohmann::json> save_state() const = 0;
  // 11. Replaces its state by a saved one, or fails with the reader's error
  // and keeps the state it had.
  virtual Status load_state(nlohmann::json value) = 0;
  // 12. Its saved state as compact text: the bytes of value_text of
  // save_state, which a model may keep between saves in part.
  virtual Status write_state_text(std::string& buf) const;
};

// A model's identity from its own constants: `M::kName`, `M::kSemver`.
template <class M>
class NamedModel : public BrainModel {
 public:
  const std::type_info& type_identity() const final { return typeid(M); }
  std::string_view name() const final { return M::kName; }
  uint64_t semver() const final { return M::kSemver; }
};

// A model that only learns: it answers no decision type, abstains from
// every guess and gives no estimate; the host reaches it through its own
// operations.
template <class M>
class LearnerModel : public NamedModel<M> {
 public:
  std::vector<DecisionType> answers() const final { return {}; }
  Result<std::optional<Answer>> guess(DecisionType, const DecisionQuestion&, ModelSeed) const final {
    return std::nullopt;
  }
  std::optional<Estimate> estimate(std::string_view, std::string_view, ModelSeed) const final {
    return std::nullopt;
  }
};

// "{name}@{semver}" of a model.
std::string identity_of(const BrainModel& m);
// identity_of each model, in list order.
std::vector<std::string> model_identities(std::span<const std::unique_ptr<BrainModel>> models);
// Whether a model declares a decision type among its answers.
bool answers_type(const BrainModel& m, DecisionType t);

}  // namespace halvorix::brain
