#pragma once
// Small services of the brain object that hold no model state: its clock,
// and the reader of the Bayesian model's recorded guess out of a decision
// record. (The brain's forwards of backend choice's offer judgements are
// the driver's, in daemon/brain/, which reaches the backend choice.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::brain {

// A stateless clock: whole seconds since the epoch, 0 before it.
struct BrainClock {
  uint64_t now() const;
};

// The Bayesian model's guessed field `k` ("secs", "cost") for offer `i` of a
// decision record: models.bayes.guesses[i][k], else models.bayes[k][t]
// (t: the offer's backend); a JSON number as a float, else none.
std::optional<double> bayes_recorded_guess(const nlohmann::json& record, size_t i, std::string_view t,
                                           std::string_view k);

}  // namespace halvorix::brain
