#pragma once
// The failure-text flake classifier ("failtext"): the chance a red is a
// flake, from the words of its failure text. Per-token flake rates over
// hashed words and word pairs, each shrunk towards the base rate, summed
// as log-odds and tempered by the square root of their count; a logistic
// calibration fitted online; and a mixture with the plain base rate weighted
// by their log losses. Every red waits for its label (a green on the same
// head or a correction: a flake; a fix pushed: real) and is scored on the
// chance it was given before its tokens are counted. A side model: it
// answers no question on the board and never decides a check result.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "brain/model.hpp"
#include "brain/record_types.hpp"

namespace halvorix::brain {

struct FailPending {
  std::string repo;
  std::string change;  // the head the red was on
  std::string branch;  // set by a red verdict; empty until then
  std::vector<uint64_t> tokens;
  std::optional<double> p;  // its flake chance then; none when it abstained
  double base = 0;          // the base rate then
  std::optional<double> z;  // the text's evidence; none without tokens
  std::optional<double> cal;
  friend bool operator==(const FailPending&, const FailPending&) = default;
};

struct FailScore {
  uint64_t scored = 0;
  double logloss = 0;
  double base_logloss = 0;
  uint64_t abstained = 0;
  friend bool operator==(const FailScore&, const FailScore&) = default;
};

struct FailCalibrator {
  std::array<double, 2> w{0, 0};        // intercept, slope
  std::array<double, 4> h{1, 0, 0, 1};  // the information matrix, row by row
  friend bool operator==(const FailCalibrator&, const FailCalibrator&) = default;
};

struct FailMix {
  double calibrated = 0;  // cumulative log losses of the calibrated chance
  double base = 0;        // and of the base rate
  friend bool operator==(const FailMix&, const FailMix&) = default;
};

struct FailText {
  std::optional<Mark> learned;
  double real = 0;
  double flake = 0;
  std::map<uint64_t, double> in_real;
  std::map<uint64_t, double> in_flake;
  std::deque<FailPending> pending;  // oldest first, at most 2,000
  FailScore score;
  FailCalibrator calibrator;
  FailMix mix;
  friend bool operator==(const FailText&, const FailText&) = default;
};

nlohmann::json failtext_state_to_json(const FailText& f);
Result<FailText> failtext_state_from_json(nlohmann::json v);

// A token's 16-bit hash: from 8997, for each byte b, h = ((h ^ b) x 435)
// mod 65536 (the low 16 bits of FNV-1a 64).
uint64_t token_hash(std::string_view text);
// The hashes of a failure text's words (log_tokens, brain/model_text.hpp)
// and of each pair of neighbouring words joined by a space, each once.
std::set<uint64_t> token_set(std::string_view text);
inline std::set<uint64_t> failure_token_buckets(std::string_view text) { return token_set(text); }

// The scoring over a learner's state. The base rate (flake + 1) / (real +
// flake + 2); the evidence of a token set: the sum of its seen tokens'
// log-odds against the base rate, each token's rate shrunk by one expected
// flake's worth of reds, over the square root of their count (0 with none
// seen, none for an empty set); the calibrated chance sigma(w0 +
// logit(base) + w1 x); and the chance blended with the base rate by the
// two running losses, none before 10 real and 10 flaky failures.
double base_rate(const FailText& s);
std::optional<double> evidence(const FailText& s, const std::set<uint64_t>& tokens);
std::optional<double> calibrated_chance(const FailText& s, std::optional<double> x);
std::optional<double> blended_chance(const FailText& s, std::optional<double> x);

class FailTextModel final : public LearnerModel<FailTextModel> {
 public:
  static constexpr std::string_view kName = "failtext";
  static constexpr uint64_t kSemver = 2;

  void learn(const core::Fact& fact) override;
  const ModelCard& card() const override;
  nlohmann::json status() const override;
  Result<nlohmann::json> save_state() const override;
  Status load_state(nlohmann::json value) override;

  double base_rate() const;
  std::optional<double> flake_evidence(const std::set<uint64_t>& buckets) const;
  std::optional<double> calibrated_flake_chance(std::optional<double> z) const;
  std::optional<double> flake_chance(std::optional<double> z) const;

  const FailText& state() const { return state_; }

 private:
  enum class Label { flake, real };
  void label_pending(std::vector<FailPending> items, Label label);
  // Takes the pending items `pick` holds out of the queue, in queue order.
  template <class Pick>
  std::vector<FailPending> take_pending(Pick pick);
  FailText state_;
};

}  // namespace halvorix::brain

HX_BRAIN_SHAPE(FailPending, "Pending", key("repo", &R::repo, must), key("change", &R::change, must),
               key("branch", &R::branch), key("tokens", &R::tokens, must),
               key("p", &R::p, halvorix::brain::opt), key("base", &R::base, must), key("z", &R::z),
               key("cal", &R::cal));
HX_BRAIN_SHAPE(FailScore, "Score", key("scored", &R::scored, must), key("logloss", &R::logloss, must),
               key("base_logloss", &R::base_logloss, must), key("abstained", &R::abstained, must));
HX_BRAIN_SHAPE(FailCalibrator, "Calibrator", key("w", &R::w, must), key("h", &R::h, must));
HX_BRAIN_SHAPE(FailMix, "Mix", key("calibrated", &R::calibrated, must), key("base", &R::base, must));
HX_BRAIN_SHAPE(FailText, "FailText", key("learned", &R::learned, halvorix::brain::opt), key("real", &R::real, must),
               key("flake", &R::flake, must), key("in_real", &R::in_real, must),
               key("in_flake", &R::in_flake, must), key("pending", &R::pending, must),
               key("score", &R::score, must), key("calibrator", &R::calibrator), key("mix", &R::mix));
