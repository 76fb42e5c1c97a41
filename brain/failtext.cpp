/*
 * Estimates from the words of a failure whether a red is a flake, and learns from what happens
 * next. learn prices each red signature with the state of that moment and queues it in pending; a
 * later green, correction or push takes it out and hands it to label_pending. There the stored
 * predictions are scored, the calibration and mixture are adjusted and the token counts grow.
 * Facts must therefore arrive in order, and a red never influences its own prediction.
 */
#include "brain/failtext.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/check_end.hpp"
#include "brain/model_text.hpp"
#include "brain/record_form.hpp"
#include "brain/seed.hpp"

namespace halvorix::brain {

namespace detail_failtext {

// Beyond this many waiting reds, the oldest are dropped without a label.
constexpr size_t kPendingMost = 2000;
constexpr double kLeastLabels = 10;

const ModelCard& card() {
  static const ModelCard c{
      "the chance a red is a flake, from the words of its failure",
      "re-run placement and timing only (Wave 2's flaky); never a check result; infra stays the rules'",
      {{"signature", "sample", "the redacted failure text"},
       {"signature", "failure", "which reds count"},
       {"verdict", "result", "a green on the same head: a flake label"},
       {"push", "branch", "a fix pushed: a real label"},
       {"correction", "of", "a red ruled wrong"}},
      "its calibration and its weight against the base rate are learned online from its own replayed errors; the "
      "priors are the base rate's (a token's rate shrunk by one expected flake's worth of reds, a unit Gaussian on "
      "the calibration, even odds on the mixture)",
      {"its labels are noisy: a push is not always a fix, and a green may be another tree",
       "its tokens overlap: the tempering and the learned calibration correct that on average, not per text",
       "a red predicted long before its label is priced with the weight it had then",
       "it answers no question on the board yet, so it is never scored there"}};
  return c;
}

double logit(double x) { return std::log(x / (1 - x)); }
double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }
// Keeps the logs in log_loss finite: one wholly wrong prediction costs at most about 13.8.
double clamp01(double x) { return std::min(0.999999, std::max(0.000001, x)); }
double log_loss(double x, bool flake) { return flake ? -std::log(clamp01(x)) : -std::log(1 - clamp01(x)); }

}  // namespace detail_failtext

nlohmann::json failtext_state_to_json(const FailText& f) { return form::to_value(f); }

Result<FailText> failtext_state_from_json(nlohmann::json v) { return form::read_value<FailText>(std::move(v)); }

uint64_t token_hash(std::string_view text) {
  uint64_t h = 8997;
  // The mask keeps 16 bits, so different words can share a bucket and its counts. The single byte
  // "a" gives (8997 ^ 97) * 435 & 0xffff = 60556. Bytes are read unsigned so that those above 127
  // hash alike on every platform.
  for (unsigned char b : text) h = ((h ^ b) * 435) & 0xffff;
  return h;
}

std::set<uint64_t> token_set(std::string_view text) {
  const std::vector<std::string> words = log_tokens(text);
  std::set<uint64_t> out;
  for (size_t i = 0; i < words.size(); ++i) {
    // Single words and neighbouring pairs both count: "a b c" yields up to five buckets. The set
    // counts a repeated word once per text.
    out.insert(token_hash(words[i]));
    if (i + 1 < words.size()) out.insert(token_hash(words[i] + " " + words[i + 1]));
  }
  return out;
}

// The added 1 and 2 give 0.5 before any label and keep the rate strictly between 0 and 1, so its
// logit is finite. With 3 flakes and 17 real reds it is 4/22, about 0.18.
double base_rate(const FailText& s) { return (s.flake + 1) / (s.flake + s.real + 2); }

// Nothing is returned only for an empty token set; tokens that were never labelled give 0, which
// leaves the base rate unmoved.
std::optional<double> evidence(const FailText& s, const std::set<uint64_t>& tokens) {
  if (tokens.empty()) return std::nullopt;
  const double b = base_rate(s);
  const double l0 = detail_failtext::logit(b);
  double sum = 0;
  double k = 0;
  for (uint64_t t : tokens) {
    auto fi = s.in_flake.find(t);
    auto ri = s.in_real.find(t);
    const double f = fi == s.in_flake.end() ? 0 : fi->second;
    const double n = f + (ri == s.in_real.end() ? 0 : ri->second);
    // Unseen tokens are left out of k too, so they do not dilute the rest. At a base rate of 0.5,
    // a token seen in 3 flakes and no real red has rate 4/5 and adds ln 4, about 1.39. As 1/b
    // exceeds 1, the rate stays below 1.
    if (!(n > 0)) continue;
    // The token's rate, shrunk towards the base rate by a prior worth one
    // expected flake's reds.
    sum += detail_failtext::logit((f + 1) / (1 / b + n)) - l0;
    k += 1;
  }
  // Tokens of one text are not independent, so the sum is tempered: four tokens adding 1 each give
  // 2, not 4.
  return k > 0 ? sum / std::sqrt(k) : 0.0;
}

// Unlike blended_chance, this answers from the first red, so the calibration and mixture can learn
// before the model starts to give chances.
std::optional<double> calibrated_chance(const FailText& s, std::optional<double> x) {
  if (!x) return std::nullopt;
  const auto& w = s.calibrator.w;
  return detail_failtext::sigmoid(w[0] + detail_failtext::logit(base_rate(s)) + w[1] * *x);
}

std::optional<double> blended_chance(const FailText& s, std::optional<double> x) {
  using detail_failtext::kLeastLabels;
  if (s.real < kLeastLabels || s.flake < kLeastLabels || !x) return std::nullopt;
  const double b = base_rate(s);
  const double c = detail_failtext::sigmoid(detail_failtext::logit(b) + s.calibrator.w[0] + s.calibrator.w[1] * *x);
  // The mix fields are summed log losses, so this is the weight of the calibrated chance after
  // even odds at the start: losses of 12 for the base and 10 for the calibrated give sigmoid(2),
  // about 0.88.
  const double u = detail_failtext::sigmoid(s.mix.base - s.mix.calibrated);
  return b * (1 - u) + u * c;
}

const ModelCard& FailTextModel::card() const { return detail_failtext::card(); }

double FailTextModel::base_rate() const { return brain::base_rate(state_); }

std::optional<double> FailTextModel::flake_evidence(const std::set<uint64_t>& buckets) const {
  return evidence(state_, buckets);
}

std::optional<double> FailTextModel::calibrated_flake_chance(std::optional<double> z) const {
  return calibrated_chance(state_, z);
}

std::optional<double> FailTextModel::flake_chance(std::optional<double> z) const { return blended_chance(state_, z); }

// Moves the matching reds out and keeps the others in their order. Since they leave the queue
// before labelling, no red is labelled twice.
template <class Pick>
std::vector<FailPending> FailTextModel::take_pending(Pick pick) {
  std::vector<FailPending> taken;
  std::deque<FailPending> rest;
  for (FailPending& p : state_.pending) (pick(p) ? taken.emplace_back(std::move(p)) : rest.emplace_back(std::move(p)));
  state_.pending = std::move(rest);
  return taken;
}

void FailTextModel::label_pending(std::vector<FailPending> items, Label label) {
  using namespace detail_failtext;
  const bool flake = label == Label::flake;
  const double y = flake ? 1 : 0;
  for (const FailPending& item : items) {
    FailScore& score = state_.score;
    // The chance stored when the red arrived is scored, not one computed now; a red that came
    // before there were enough labels has none and counts as abstained.
    if (item.p) {
      score.scored += 1;
      score.logloss += log_loss(*item.p, flake);
      score.base_logloss += log_loss(item.base, flake);
    } else {
      score.abstained += 1;
    }
    if (item.cal && item.z) {
      state_.mix.calibrated += log_loss(*item.cal, flake);
      state_.mix.base += log_loss(item.base, flake);
      auto& w = state_.calibrator.w;
      auto& h = state_.calibrator.h;
      const double z = *item.z;
      // Recomputed with the current weights, since the step below needs the slope where the
      // weights stand now, while item.cal dates from the red's arrival.
      const double m = sigmoid(logit(item.base) + w[0] + w[1] * z);
      const double g = m * (1 - m);
      // h is a 2 by 2 matrix stored by rows that sums the curvature of the log loss, so steps
      // shrink as labels accumulate.
      h[0] += g;
      h[1] += z * g;
      h[2] += z * g;
      h[3] += z * z * g;
      const double det = h[0] * h[3] - h[1] * h[2];
      // A matrix that cannot be inverted skips the step; its curvature stays in h for the next
      // label.
      if (std::isfinite(det) && det > 0) {
        const double e = m - y;
        // A Newton step: the inverse of h times the gradient (e, z e). With h at 2, 0, 0, 2, z at
        // 1 and e at -0.7, both weights rise by 0.35.
        w[0] -= (e * h[3] - z * e * h[1]) / det;
        w[1] -= (z * e * h[0] - e * h[2]) / det;
      }
    }
    auto& counts = flake ? state_.in_flake : state_.in_real;
    (flake ? state_.flake : state_.real) += 1;
    for (uint64_t t : item.tokens) counts[t] += 1;
  }
}

void FailTextModel::learn(const core::Fact& f) {
  const auto same_head = [&](const FailPending& p) { return p.repo == f.repo && p.change == f.change; };
  if (f.kind == "signature") {
    if (fact_text(f, "failure") == "red" && !f.change.empty()) {
      const std::set<uint64_t> buckets = failure_token_buckets(fact_text(f, "sample"));
      const std::optional<double> z = flake_evidence(buckets);
      // The branch is empty until a red verdict on the same head supplies it, so a push cannot
      // label this red before then.
      state_.pending.push_back(FailPending{f.repo, f.change, "", std::vector<uint64_t>(buckets.begin(), buckets.end()),
                                           flake_chance(z), base_rate(), z, calibrated_flake_chance(z)});
      while (state_.pending.size() > detail_failtext::kPendingMost) state_.pending.pop_front();
    }
  } else if (f.kind == "verdict") {
    const std::string_view result = fact_text(f, "result");
    if (result == "green") {
      label_pending(take_pending(same_head), Label::flake);
    } else if (result == "red") {
      const std::string branch(fact_text(f, "branch"));
      for (FailPending& p : state_.pending)
        if (same_head(p)) p.branch = branch;
    }
  } else if (f.kind == "push") {
    const std::string_view branch = fact_text(f, "branch");
    // An empty branch must be refused, because it would match every pending red of the repo whose
    // branch is still unknown.
    if (!branch.empty() && !f.change.empty())
      label_pending(take_pending([&](const FailPending& p) {
                      // A push of the same change is no fix, so only a different change on the
                      // branch labels the red as real.
                      return p.repo == f.repo && p.branch == branch && p.change != f.change;
                    }),
                    Label::real);
  } else if (f.kind == "correction") {
    label_pending(take_pending(same_head), Label::flake);
  }
  // Moves for every fact, including kinds that teach nothing, so it marks how far the facts have
  // been read.
  state_.learned = Mark{f.at, f.id};
}

nlohmann::json FailTextModel::status() const {
  const FailScore& s = state_.score;
  const double u = detail_failtext::sigmoid(state_.mix.base - state_.mix.calibrated);
  const auto per_scored = [&](double sum) {
    // Null until a prediction is scored, which also avoids dividing by zero.
    return s.scored ? nlohmann::json(sum / static_cast<double>(s.scored)) : nlohmann::json(nullptr);
  };
  return {{"name", kName},
          {"semver", kSemver},
          {"role", "challenger for failure classification (flags likely flakes for a re-run only)"},
          {"kind",
           "per-token flake rates over hashed log tokens, tempered, calibrated online and mixed with the base rate; "
           "statistical, not generative"},
          {"calibration", {{"intercept", state_.calibrator.w[0]}, {"slope", state_.calibrator.w[1]}, {"weight", u}}},
          {"learned_through", state_.learned ? nlohmann::json{{"at", state_.learned->at}, {"id", state_.learned->id}}
                                             : nlohmann::json(nullptr)},
          {"learned_from", {{"real", state_.real}, {"flake", state_.flake}}},
          {"abstaining", std::min(state_.real, state_.flake) < detail_failtext::kLeastLabels},
          {"awaiting_label", state_.pending.size()},
          {"score",
           {{"scored", s.scored},
            {"abstained", s.abstained},
            {"logloss", per_scored(s.logloss)},
            {"base_rate_logloss", per_scored(s.base_logloss)}}}};
}

Result<nlohmann::json> FailTextModel::save_state() const { return failtext_state_to_json(state_); }

Status FailTextModel::load_state(nlohmann::json value) {
  // The value is read completely into f before state_ is replaced, so the current state is not
  // left half overwritten.
  HX_ASSIGN(FailText f, failtext_state_from_json(std::move(value)));
  state_ = std::move(f);
  return ok();
}

}  // namespace halvorix::brain
