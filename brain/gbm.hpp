#pragma once
// The gradient-boosted trees model ("gbm"): a board challenger on place,
// duration and green. Fact by fact it keeps a window of recent check runs,
// each described by 78 features as of its start (gbm_history.hpp), and from
// that window it fits three ensembles of regression trees (tree.hpp): a
// run's log seconds, its chance to judge and its chance of green. It refits
// inside the learn call that makes a quarter of the window new, the three
// heads on three threads at once, and scores itself prequentially: each
// finished run is compared with its guess before it is learned.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "brain/gbm_history.hpp"
#include "brain/model.hpp"
#include "brain/tree.hpp"

namespace halvorix::brain {

inline constexpr size_t kGbmWindow = 4096;
inline constexpr size_t kGbmMinRows = 200;
inline constexpr double kGbmMaxLnSecs = 14;

// The running prequential sums.
struct GbmScore {
  double abs_secs = 0;  // seconds
  uint64_t scored = 0;
  double ln_sq = 0;
  double brier = 0;
  uint64_t briered = 0;
  double green_brier = 0;
  uint64_t greened = 0;
  friend bool operator==(const GbmScore&, const GbmScore&) = default;
};

// The fitted ensembles and the seed of their fit.
struct GbmHeads {
  std::optional<Ensemble> secs;    // squared loss on ln seconds
  std::optional<Ensemble> judged;  // logistic
  std::optional<Ensemble> green;   // logistic
  uint64_t seed = 0;
  friend bool operator==(const GbmHeads&, const GbmHeads&) = default;
};

struct Gbm {
  std::optional<Mark> learned;
  GbmHistory history;
  std::deque<GbmRow> rows;  // oldest first
  uint64_t runs = 0;
  uint64_t fitted_at = 0;
  GbmHeads heads;
  GbmScore score;
  friend bool operator==(const Gbm&, const Gbm&) = default;
};

// What the heads say of one run; each present when its head is.
struct GbmPredictions {
  std::optional<double> ln_secs;  // not clamped
  std::optional<double> judged;   // in [0, 1]
  std::optional<double> green;    // in [0, 1]
};

bool gbm_abstaining(const Gbm& g);
// The heads on a row's vector.
GbmPredictions gbm_eval_heads(const Gbm& g, const GbmRow& row);
// The heads on a run's row built from the history; none when no head is fitted.
std::optional<GbmPredictions> gbm_guess_heads(const Gbm& g, const GbmRunAsk& run);
// One fact folded into the state (refitting when it makes a quarter of the
// window new).
void gbm_learn(Gbm& g, const core::Fact& f);
// The seed of the fit made when `runs` runs have been learned.
uint64_t gbm_fit_seed(uint64_t runs);
// Refits the three heads from the window, at `runs`.
void gbm_refit(Gbm& g);
// The backends' quotes of a decision's offers: the later pair wins.
std::map<std::string, double> decision_quotes(const nlohmann::json& offers);

nlohmann::json gbm_to_json(const Gbm& g);
Result<Gbm> read_gbm(nlohmann::json v);
Result<GbmHeads> read_heads(nlohmann::json v);
Result<GbmScore> read_gbm_score(nlohmann::json v);

class GbmModel final : public NamedModel<GbmModel> {
 public:
  static constexpr std::string_view kName = "gbm";
  static constexpr uint64_t kSemver = 4;

  std::vector<DecisionType> answers() const override {
    return {DecisionType::place, DecisionType::duration, DecisionType::green};
  }
  Result<std::optional<Answer>> guess(DecisionType type, const DecisionQuestion& q, ModelSeed seed) const override;
  void learn(const core::Fact& fact) override { gbm_learn(state_, fact); }
  const ModelCard& card() const override;
  nlohmann::json status() const override;
  std::optional<Estimate> estimate(std::string_view repo, std::string_view check, ModelSeed seed) const override;
  Result<nlohmann::json> save_state() const override;
  Status load_state(nlohmann::json value) override;

  const Gbm& state() const { return state_; }

 private:
  Gbm state_;
};

}  // namespace halvorix::brain

HX_BRAIN_SHAPE(GbmScore, "Score", key("abs_secs", &R::abs_secs, must), key("scored", &R::scored, must),
               key("ln_sq", &R::ln_sq), key("brier", &R::brier, must), key("briered", &R::briered, must),
               key("green_brier", &R::green_brier, must), key("greened", &R::greened, must));
HX_BRAIN_SHAPE(GbmHeads, "Heads", key("secs", &R::secs), key("judged", &R::judged), key("green", &R::green),
               key("seed", &R::seed));
HX_BRAIN_SHAPE(Gbm, "Gbm", key("learned", &R::learned, halvorix::brain::opt), key("history", &R::history, must),
               key("rows", &R::rows, must), key("runs", &R::runs, must), key("fitted_at", &R::fitted_at, must),
               key("heads", &R::heads, must), key("score", &R::score, must));
