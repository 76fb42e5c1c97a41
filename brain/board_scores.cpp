/*
 * Keeps each model's running scores and turns losses into evidence units. score_outcome adds every
 * guess to its seat, then either hands the losses to observe_unit at once or, given a change key,
 * parks them in b.gathering. close_gathered later takes those units out, on a verdict or after a
 * quiet day, and only then can they bring swaps.
 */
#include <algorithm>
#include <cmath>

#include "brain/board_fold.hpp"
#include "brain/check_end.hpp"

namespace halvorix::brain {

namespace detail_board_scores {

constexpr double kLn10 = 2.302585092994046;

// A value that would make the sum infinite or NaN is dropped, while the callers' counts still
// move.
void add(double& sum, double x) {
  const double r = sum + x;
  if (std::isfinite(r)) sum = r;
}

// At tau 0.9, an outcome 1 above the quantile costs 0.9 and one 1 below it costs 0.1.
double pinball(double l, double q, double tau) {
  const double d = l - q;
  return d >= 0 ? tau * d : (tau - 1) * d;
}

// The zero bytes keep the parts apart: without them repo "a" with change "bc" would share a unit
// with "ab" and "c".
std::string gathering_key(DecisionType q, std::string_view repo, std::string_view change) {
  std::string k(decision_type_word(q));
  k.push_back('\0');
  k.append(repo);
  k.push_back('\0');
  k.append(change);
  return k;
}

}  // namespace detail_board_scores

void score_add(Score& s, const ScoredGuess& g, bool replayed, uint64_t fallback) {
  using namespace detail_board_scores;
  s.n += 1;
  add(s.sum, g.loss);
  if (replayed) s.replayed += 1;
  else s.live += 1;
  s.fallback += fallback;
  switch (g.kind) {
    case 1:
      // The true end of such a run is unknown, so it stays out of the finished count and the
      // quantile sums.
      s.censored += 1;
      add(s.censored_sum, g.loss);
      break;
    case 2: calib_observe(s.calib, g.p, g.outcome); break;
    case 3:
      calib_observe(s.calib, g.p, g.outcome);
      s.finished += 1;
      add(s.ln_err, g.log_error);
      break;
    case 0: {
      const double l = std::log(std::fmax(g.y, 0.001));
      s.finished += 1;
      const std::array<double, 5> q{g.q.q10, g.q.q25, g.q.q50, g.q.q75, g.q.q90};
      double sum = 0;
      for (size_t i = 0; i < 5; ++i) sum += pinball(l, q[i], kQuantileLevels[i]);
      // 0.4 is 2/5: twice the mean pinball loss of the five quantiles.
      add(s.quantile, 0.4 * sum);
      // Error of the median as a log ratio: 200 guessed for 100 gives 0.69. A factor of ten or
      // more counts as ln 10, so one wild guess cannot rule the sum.
      add(s.ln_err, std::fmin(std::fabs(std::log(std::fmax(std::exp(g.q.q50), 0.001) / std::fmax(g.y, 0.001))), kLn10));
      // Tried on a copy, so an update that breaks a width is dropped whole.
      DistCalib d = s.dist;
      dist_calib_observe(d, g.q, l);
      if (std::isfinite(d.width50) && std::isfinite(d.width80)) s.dist = d;
      break;
    }
    default: break;
  }
}

std::vector<Swap> score_outcome(Board& b, DecisionType q, std::string_view repo,
                                const std::optional<std::string>& change_key,
                                const std::map<std::string, ScoredGuess>& guesses,
                                const std::map<std::string, uint64_t>& versions,
                                const std::set<std::string>& replayed, const core::Fact& f) {
  using namespace detail_board_scores;
  Seat& seat = seat_mut(b, q);
  std::map<std::string, double> losses;
  bool censored = false;
  for (const auto& [name, g] : guesses) {
    score_add(seat.scores[name], g, replayed.contains(name), g.fallback ? 1 : 0);
    losses[name] = g.loss;
    censored = censored || g.kind == 1;
  }
  // Once per observation, however many models answered it.
  if (censored) seat.censored += 1;
  if (losses.empty()) return {};
  std::set<std::string> unit_replayed;
  for (const auto& [name, loss] : losses)
    if (replayed.contains(name)) unit_replayed.insert(name);
  const uint64_t t = core::fact_known_time(f);
  if (!change_key) {
    Gathered unit;
    unit.question = q;
    unit.repo = std::string(repo);
    unit.runs.push_back(std::move(losses));
    unit.replayed = std::move(unit_replayed);
    unit.versions = versions;
    unit.last = t;
    unit.trigger = f.id;
    return observe_unit(b, f.id, unit, kUnitLossScale);
  }
  Gathered& g = b.gathering[gathering_key(q, repo, *change_key)];
  g.question = q;
  g.repo = std::string(repo);
  g.runs.push_back(std::move(losses));
  g.replayed.insert(unit_replayed.begin(), unit_replayed.end());
  // The version seen last wins when a model changes while the unit gathers.
  for (const auto& [name, v] : versions) g.versions[name] = v;
  g.last = t;
  g.trigger = f.id;
  return {};
}

void score_place(Board& b, const std::map<std::string, ScoredGuess>& guesses) {
  Seat& seat = seat_mut(b, DecisionType::place);
  seat.units += 1;
  seat.runs += 1;
  for (const auto& [name, g] : guesses) score_add(seat.scores[name], g, false, 0);
}

std::vector<Swap> close_gathered(Board& b, const core::Fact& f) {
  using namespace detail_board_scores;
  std::vector<std::string> keys;
  if (f.kind == "verdict") {
    const std::string_view branch = fact_text(f, "branch");
    if (!branch.empty()) {
      std::string change(branch);
      // Must match the change key the runs were filed under byte for byte, else the unit waits for
      // the sweep.
      change += "\u2192";
      change.append(fact_text(f, "to"));
      for (DecisionType q : kDecisionTypes) keys.push_back(gathering_key(q, f.repo, change));
    }
  }
  const uint64_t t = core::fact_known_time(f);
  if (t >= b.next_sweep) {
    b.next_sweep = t + 3600;
    // Keys are collected first because erasing here would break the loop. One listed twice is
    // simply not found the second time.
    for (const auto& [key, g] : b.gathering)
      if (g.last + 86400 < t) keys.push_back(key);
  }
  std::vector<Swap> made;
  for (const std::string& key : keys) {
    auto it = b.gathering.find(key);
    if (it == b.gathering.end()) continue;
    Gathered unit = std::move(it->second);
    // Taken out before it is observed, so its runs count once.
    b.gathering.erase(it);
    for (Swap& s : observe_unit(b, key, unit, kUnitLossScale)) made.push_back(std::move(s));
  }
  return made;
}

}  // namespace halvorix::brain
