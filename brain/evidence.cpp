/*
 * Accumulates evidence that a challenger predicts better than its champion. pair_observe turns
 * each scored unit into a normalised loss difference, positive when the challenger lost less,
 * feeds it to the live or the replay detector and, times a factor, to the placebo, then compares
 * the detector means with the caller's thresholds. A verdict is only returned: the live and replay
 * detectors run on until the caller acts. challenger_evidence_entries reports the same pairs as
 * JSON.
 */
#include "brain/evidence.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace halvorix::brain {

namespace detail_evidence {

constexpr uint64_t kWeek = 604800;

nlohmann::json num(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace detail_evidence

nlohmann::json phase_value(Phase p) { return std::string(base::to_word(p)); }

double detector_value(const Detector& d) {
  if (d.r.empty()) return 0;
  double s = 0;
  for (double v : d.r) s += v;
  return s / static_cast<double>(d.r.size());
}

void detector_update(Detector& d, double x) {
  if (d.r.size() != kBetFractions.size()) d.r.assign(kBetFractions.size(), 0.0);
  // An input that is not finite counts as 0, a bet that neither wins nor loses.
  const double xc = std::isfinite(x) ? std::clamp(x, -1.0, 1.0) : 0.0;
  // From 0, two inputs of 1 take the 0.5 bet to 1.5 and then 3.75. Clamping keeps every factor
  // positive, and the 1e300 cap keeps the sum of seven finite.
  for (size_t i = 0; i < kBetFractions.size(); ++i)
    d.r[i] = std::min((d.r[i] + 1) * (1 + kBetFractions[i] * xc), 1e300);
  d.n += 1;
}

PairObservation pair_observe(Pair& p, uint64_t runs, bool replayed, uint64_t time, const Thresholds& th,
                             double champion_loss, double challenger_loss, double scale, double placebo_factor) {
  const double s = std::isnan(scale) ? 1e-12 : std::max(scale, 1e-12);
  const double x = (champion_loss - challenger_loss) / s;
  if (p.n == 0) p.since = time;
  p.last = time;
  p.n += 1;
  p.runs += runs;
  p.sum_champion += champion_loss;
  p.sum_challenger += challenger_loss;
  PairObservation out;
  if (replayed) {
    p.replayed += 1;
    detector_update(p.replay, x);
    const double v = detector_value(p.replay);
    // Reaching only the confirm threshold on replay records the first such time in screened, which
    // a later screened_week verdict requires.
    if (v >= th.replay_confirm) out.verdict = PairVerdict::replay;
    else if (v >= th.confirm && !p.screened) p.screened = time;
  } else {
    p.live_units += 1;
    // The time >= test guards the unsigned subtraction, which would wrap to a huge span for an
    // earlier time.
    const bool week = p.live_since && time >= *p.live_since && time - *p.live_since >= detail_evidence::kWeek;
    if (!p.live_since) p.live_since = time;
    detector_update(p.live, x);
    const double v = detector_value(p.live);
    if (v >= th.confirm) out.verdict = PairVerdict::live;
    else if (week && p.screened && v >= th.screen_after_week) out.verdict = PairVerdict::screened_week;
  }
  detector_update(p.placebo, placebo_factor * x);
  if (detector_value(p.placebo) >= th.confirm) {
    out.placebo_fired = true;
    // Starting afresh keeps one crossing from being reported again at the next unit.
    p.placebo = Detector{};
  }
  return out;
}

std::vector<nlohmann::json> challenger_evidence_entries(const std::map<std::string, Pair>& challengers,
                                                        double units_a_day, uint64_t challengers_count,
                                                        uint64_t factor) {
  using detail_evidence::num;
  std::vector<nlohmann::json> out;
  // Factor 20, 3 challengers and 10 units a day give ln 219000, about 12.3. Counts below 1 are
  // raised to 1, and fmax also turns NaN units into 1.
  const double threshold = std::log(static_cast<double>(std::max<uint64_t>(factor, 1)) *
                                    static_cast<double>(std::max<uint64_t>(challengers_count, 1)) * 365 *
                                    std::fmax(units_a_day, 1.0));
  for (const auto& [name, p] : challengers) {
    const Detector& d = p.live.n != 0 ? p.live : p.replay;
    nlohmann::json e = nlohmann::json::object();
    e["model"] = name;
    e["unit"] = p.n;
    e["runs"] = p.runs;
    // The floor keeps the log of an untouched detector finite, at about -690.8.
    e["log_e"] = num(std::log(std::max(detector_value(d), 1e-300)));
    e["log_threshold"] = num(threshold);
    e["screened"] = p.screened ? nlohmann::json(*p.screened) : nlohmann::json(nullptr);
    e["live_units"] = p.live_units;
    e["replayed"] = p.replayed;
    const double n = static_cast<double>(p.n);
    e["mean_loss"] = p.n == 0 ? nlohmann::json(nullptr) : num(p.sum_challenger / n);
    e["mean_loss_champion"] = p.n == 0 ? nlohmann::json(nullptr) : num(p.sum_champion / n);
    e["live"] = p.live_units;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace halvorix::brain
