#pragma once
// The Bayesian placement model ("bayes"): per offer a run's seconds (a
// posterior predictive), cost and chance it judges; a run's seconds as five
// quantiles in its cell's learned residual shape; a check's chance of green;
// and whether a project's time is worth more than a trade-off's even price.
// A run's log seconds are normal per cell (repo, check, backend) with
// censored and interval observations, learned at four forgetting rates
// mixed by their recent scores, a variance prior pooled across cells, and
// the backend's quote as the prior of a cell with no runs. Chances are
// Beta-Binomial with hierarchical priors; the value of time a Gaussian
// belief on ln dollars an hour. Beyond the model interface the host reaches
// the offer posterior and the quote through the model's type identity.

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "brain/bayes_state.hpp"
#include "brain/check_end.hpp"
#include "brain/model.hpp"
#include "brain/seed.hpp"

namespace halvorix::brain {

// The posterior of a run's log seconds on one offer and of its chance to
// judge.
struct OfferPosterior {
  double mu = 0;
  double var_mu = 0;
  double sigma2 = 0;
  double judged_a = 0;
  double judged_b = 0;
  double runs_here = 0;  // the cell's weight of runs (whole)
  JobOnMachine job;
};

// What a draw of one offer reads of its posterior, made once for many
// draws: the mean and standard deviation of the run's log seconds and the
// two Gamma shapes of its chance to judge.
struct OfferDraw {
  double mu = 0;
  double sd = 0;
  GammaShape judged_a;
  GammaShape judged_b;
};
OfferDraw offer_draw(const OfferPosterior& p);

struct BayesQuote {
  std::optional<size_t> pick;
  size_t best = 0;
  bool explored = false;
  double sure = 0;
  bool unsure = false;
  std::vector<double> secs;  // per offer, the summary guesses
  std::vector<double> costs;
  std::vector<double> judges;
  std::string text;
};

// A cell's predictive of a run's log seconds: mean m and the standard
// deviation sqrt(var_mu + sigma2).
struct Predictive {
  double mean = 0;
  double var_mu = 0;
  double sigma2 = 0;
  double sd() const;
};

namespace bayes {

// Residual bins run from -kShapeBins to kShapeBins.
inline constexpr int64_t kShapeBins = 160;
// The model-wide shape as dense counts per bin, kept beside the state so
// that a prediction does not walk its maps.
struct DenseShape {
  std::array<double, 2 * kShapeBins + 1> done{};
  std::array<double, 2 * kShapeBins + 1> stopped{};
  // done[i] plus the prior's mass of the bin, kept beside `done`.
  std::array<double, 2 * kShapeBins + 1> done_prior{};
  double total = 0;
};

// The prior of a run's variance on the log scale (scaled inverse chi-square,
// nu degrees of freedom, infinite when the variance is held at s0sq), pooled
// over the cells.
struct SigmaPrior {
  double nu = 5;
  double s0sq = 0;
};

// A part's censored values as the fit reads them: the logs of the `above`
// keys with their weights, and the minutes' bounds on the log scale with
// theirs, in the maps' order.
struct PartTerms {
  std::vector<double> xs, ws;
  std::vector<std::array<double, 3>> minutes;  // lo, hi, weight
};
PartTerms part_terms(const Part& part);

// The four rates' posteriors of cells as last computed, each kept until its
// cell's runs change: asked again with the same prior and quote, a cell's
// posteriors are not computed again. Beside them, the terms of the cells'
// parts, which the prior does not change. A copy starts empty (its cells
// are another state's).
class RatesMemo {
 public:
  RatesMemo() = default;
  RatesMemo(const RatesMemo&) {}
  RatesMemo(RatesMemo&&) = default;
  RatesMemo& operator=(const RatesMemo&) {
    clear();
    return *this;
  }
  RatesMemo& operator=(RatesMemo&&) = default;

  const std::array<Predictive, 4>* find(const Runs* cell, const SigmaPrior& prior, std::optional<double> quote) const;
  void put(const Runs* cell, const SigmaPrior& prior, std::optional<double> quote,
           const std::array<Predictive, 4>& rates);
  // The terms of a cell's four parts, made when first asked; they stay put
  // until the cell is forgotten or trim_terms lets them go.
  const std::array<PartTerms, 4>& terms(const Runs& cell);
  void trim_terms();
  void forget(const Runs* cell) {
    map_.erase(cell);
    terms_.erase(cell);
  }
  void clear() {
    map_.clear();
    terms_.clear();
  }

 private:
  struct Entry {
    SigmaPrior prior;
    std::optional<double> quote;
    std::array<Predictive, 4> rates;
  };
  std::unordered_map<const Runs*, Entry> map_;
  std::unordered_map<const Runs*, std::array<PartTerms, 4>> terms_;
};

}  // namespace bayes

// The duration log score of what a fact saw against five quantiles of log
// seconds: -ln P, P held within 0.01..1; 0 when nothing was seen.
double duration_log_score(const DurationSeen& seen, const Quantiles& q);

class BayesModel final : public NamedModel<BayesModel> {
 public:
  static constexpr std::string_view kName = "bayes";
  static constexpr uint64_t kSemver = 6;

  std::vector<DecisionType> answers() const override;
  Result<std::optional<Answer>> guess(DecisionType type, const DecisionQuestion& q, ModelSeed seed) const override;
  void learn(const core::Fact& fact) override;
  const ModelCard& card() const override;
  nlohmann::json status() const override;
  std::optional<Estimate> estimate(std::string_view repo, std::string_view check, ModelSeed seed) const override;
  Result<nlohmann::json> save_state() const override;
  Status load_state(nlohmann::json value) override;
  Status write_state_text(std::string& buf) const override;

  OfferPosterior offer_posterior(const PlaceQuestion& q, const Offer& offer) const;
  // The posteriors of several offers of one question.
  std::vector<OfferPosterior> offer_posteriors(const PlaceQuestion& q, std::span<const Offer> offers) const;
  BayesQuote quote(const PlaceQuestion& q, const std::vector<OfferPosterior>& posteriors, bool explore,
                   ModelSeed seed) const;

  const Bayes& state() const { return state_; }

 private:
  const bayes::DenseShape& global_shape() const;

  // The last place question's posteriors and summary, kept until the state
  // changes: asked again (a redraw, the same job placed again), only the
  // draw is made anew.
  struct PlaceMemo {
    uint64_t version = 0;
    std::string repo, check, script;
    std::vector<LockFile> lockfiles;
    double secs = 0;
    std::vector<Offer> offers;
    std::vector<OfferPosterior> posteriors;
    std::vector<OfferDraw> draws;
    std::vector<Guess> guesses;
    std::string how;
  };
  bool memo_holds(const PlaceQuestion& q) const;

  Bayes state_;
  uint64_t version_ = 0;  // grows with every learn and load
  mutable std::optional<bayes::DenseShape> dense_;  // of state_.shape, built when first needed
  mutable std::optional<PlaceMemo> memo_;
  mutable bayes::RatesMemo rates_;  // the cells' posteriors, kept until their runs change
};

// The host's reach into the model: the same as the member operations.
OfferPosterior bayes_offer_posterior(const BayesModel& m, const PlaceQuestion& q, const Offer& offer);
BayesQuote bayes_quote(const BayesModel& m, const PlaceQuestion& q, const std::vector<OfferPosterior>& posteriors,
                       bool explore, ModelSeed seed);

// ---- the model's arithmetic, shared by its learning and its answers -------

namespace bayes {

inline constexpr std::array<double, 4> kRates{1.0, 0.98, 0.93, 0.8};
// The belief about ln dollars an hour of a project never rated: ln 10.
inline constexpr double kValuePriorMean = 2.302585092994046;
// The seconds a job is described with when none are known.
inline constexpr double kJobDefaultSecs = 60;
inline constexpr std::array<double, 3> kMemoryDecays{0.99, 0.9, 0.7};

// The weights of a mixture: per memory the rates' weights, the memories'
// weights, and the final weight of each rate.
struct MixWeights {
  boost::container::small_vector<std::array<double, 4>, 3> within;
  boost::container::small_vector<double, 3> memory;
  std::array<double, 4> final{};
};
MixWeights mix_weights(const Mix& mix);
// Charges each memory with the rates' losses and the memories' own losses.
void mix_charge(Mix& mix, const std::array<double, 4>& rate_losses, std::span<const double> memory_losses);

// A key of the state's maps, `prefix` then the parts joined by "/", built
// in `buf` (kept by the caller, so that finding a key the state already
// holds allocates nothing).
const std::string& key_in(std::string& buf, std::string_view prefix, std::initializer_list<std::string_view> parts);

// The weight of a cell's rate-1.0 part.
double cell_weight(const Runs& cell);

SigmaPrior sigma_prior(const Bayes& b);
// One rate's posterior of a cell's log seconds.
Predictive part_posterior(const SigmaPrior& prior, const Part& part, std::optional<double> quote);
// Several parts' posteriors at once, each the same as part_posterior's.
struct PartAsk {
  const Part* part = nullptr;
  std::optional<double> quote;
  const PartTerms* terms = nullptr;  // the part's terms when made beforehand
};
void part_posteriors(const SigmaPrior& prior, std::span<const PartAsk> asks, std::span<Predictive> out);
// The four rates' posteriors of a cell.
std::array<Predictive, 4> rate_posteriors(const SigmaPrior& prior, const Runs& cell, std::optional<double> quote);
// The same through a memo: a cell's kept posteriors when they were made
// with this prior and quote, else computed (and kept when `keep`).
std::array<Predictive, 4> rate_posteriors(const SigmaPrior& prior, const Runs& cell, std::optional<double> quote,
                                          RatesMemo& memo, bool keep);
// The rates' posteriors mixed by weights.
Predictive mix_predictive(const std::array<Predictive, 4>& rates, const std::array<double, 4>& weights);
// The predictive of a cell (null: none yet) with an optional quote; none for
// a cell with no weight and no quote.
std::optional<Predictive> cell_predictive(const Bayes& b, const SigmaPrior& prior, const Runs* cell,
                                          std::optional<double> quote, const JobOnMachine& job);
// The same, a cell with weight mixing the posteriors `rates` already made.
std::optional<Predictive> cell_predictive(const Bayes& b, const SigmaPrior& prior, const Runs* cell,
                                          std::optional<double> quote, const JobOnMachine& job,
                                          const std::array<Predictive, 4>* rates);
DenseShape dense_shape(const Shape& s);
// The bin of a standardized residual: round(z / 0.05), held within the bins.
int64_t shape_bin(double z);
// Counts one residual in a shape and in its dense form.
void add_residual(Shape& s, DenseShape* dense, int64_t bin, bool exact);
// A part's weights: the exact runs' n plus the sums of `above` and of
// `minutes` (each summed from 0 in ascending key order), then those two sums.
std::array<double, 3> part_totals(const Part& part);
// For a weight h and bin k: h times (the finished weight at k plus the
// prior's mass of k, five unit normals' worth spread over the bins), h times
// the stopped weight at k, and h.
std::array<double, 3> shape_bucket_weights(const Shape& shape, double h, int64_t k);
// The standardized quantiles of a shape at 0.1 .. 0.9: a cell's own with
// the model-wide shape as its prior, or the model-wide shape alone.
std::array<double, 5> shape_z(const DenseShape& global, const Shape* cell);
// m + s z_t, rounded to the grain when one is known.
Quantiles predictive_quantiles(const Bayes& b, const Predictive& p, const std::array<double, 5>& z);

// A key's chance of green under a prior chance, mixed by its weights.
double green_chance(const Greens* g, double prior);
// The chance of green of a repo's check.
double check_green_chance(const Bayes& b, std::string_view repo, std::string_view check);

}  // namespace bayes

}  // namespace halvorix::brain
