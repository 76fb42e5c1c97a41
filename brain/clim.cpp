/*
 * Predicts a run's duration and its chance of green from the recent history of similar runs.
 * Learning adds a run to a bounded window at three levels: repo, check and backend together, repo
 * and check, and repo alone. A guess walks the same levels from narrow to wide and takes the first
 * with enough history. Durations come from a survival curve, so that stopped runs count as lower
 * bounds instead of being lost or taken for full runs. The levels live in one state record, which
 * is saved and loaded as JSON.
 */
#include "brain/clim.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/check_end.hpp"
#include "brain/record_form.hpp"

namespace halvorix::brain {

namespace detail_clim {

// The bound holds separately for the runs and the green results of a level, so the two windows may
// cover different runs.
constexpr size_t kWindow = 50;
constexpr size_t kLeast = 3;
// Survival at or under which each quantile is read; the small excess keeps
// a step that lands on the level exactly (2 of 4 runs left) from missing it.
constexpr std::array<double, 5> kThresholds{0.900000000001, 0.750000000001, 0.500000000001, 0.250000000001,
                                            0.10000000000099998};

const ModelCard& card() {
  static const ModelCard c{
      "a run's seconds as the Kaplan-Meier quantiles of its cell's last runs, and its chance of green as their "
      "smoothed share green",
      "the climatology baseline: a model that can't beat it has no skill; it may be champion on duration and "
      "green, never a check result",
      {{"check_end", "check", "which check ran"},
       {"check_end", "backend", "the cell's machine"},
       {"check_end", "seconds", "its last runs' seconds"},
       {"check_end", "outcome", "green or red"},
       {"check_end", "stop", "a limit kill is red; a watchdog kill is no run"}},
      "nothing: its constants are the design's (the last 50 runs, 3 before a level answers)",
      {"it reads nothing but the cell's own history: no change, load or machine features",
       "a cell with fewer than 3 runs falls back to the check, then the repo, then abstains"}};
  return c;
}

// The run a fact adds to the windows: its seconds and whether they are
// exact; none for a run of a minute or less, an error, a hang or an infra
// stop.
std::optional<std::pair<double, bool>> run_of(const core::Fact& f) {
  const DurationSeen d = check_duration_seen(f);
  if (const auto* e = std::get_if<DurationExact>(&d)) return std::pair{e->secs, true};
  if (const auto* m = std::get_if<DurationMinutes>(&d)) {
    // A run known to the minute is kept at its lower end and marked as not exact: 3 minutes become
    // 120 seconds or more. A lower end of 0 tells nothing and is dropped.
    if (m->lower > 0) return std::pair{m->lower, false};
    return std::nullopt;
  }
  if (const std::optional<double> stopped = stopped_run_secs(d)) return std::pair{*stopped, false};
  return std::nullopt;
}

template <class T>
void push_bounded(std::deque<T>& ring, T v) {
  ring.push_back(std::move(v));
  if (ring.size() > kWindow) ring.pop_front();
}

// The levels of a run, narrow to wide: its cell, its check, its repo.
template <class Maps, class F>
void each_level(Maps& maps, std::string_view repo, std::string_view check, std::string_view backend, F&& f) {
  // The order of the maps must match the order of the keys: cell, check, repo. A callback that
  // returns true ends the walk.
  for_each_level_key(repo, check, backend, [&](size_t i, const std::string& key) { return f(*maps[i], key); });
}

// The half added to the greens and the one added to the count keep the chance off 0 and 1, so a
// short streak is not taken as certainty. Three greens of three give 3.5 / 4 = 0.875.
double smoothed_green(const std::deque<bool>& g) {
  const double n = static_cast<double>(g.size());
  const double t = static_cast<double>(std::count(g.begin(), g.end(), true));
  return (t + 0.5) / (n + 1);
}

}  // namespace detail_clim

nlohmann::json clim_state_to_json(const Clim& c) { return form::to_value(c); }

Result<Clim> read_clim(nlohmann::json v) { return form::read_value<Clim>(std::move(v)); }

Result<ClimLevel> read_level(nlohmann::json v) { return form::read_value<ClimLevel>(std::move(v)); }

// Returns the logarithms of the seconds at five quantiles. Take exact runs of 100, 300 and 400
// seconds and one stopped at 200. Survival falls to 0.75 at 100, the stopped run then leaves two
// at risk, and survival falls to 0.375 at 300 and 0 at 400. The quantiles are thus 100, 100, 300,
// 400 and 400 before the logarithm.
std::optional<Quantiles> level_km_quantiles(const std::deque<std::pair<double, bool>>& runs) {
  if (runs.size() < detail_clim::kLeast) return std::nullopt;
  // Asked on every run question: the buffer is the thread's, kept between calls.
  thread_local std::vector<std::pair<double, bool>> kept;
  thread_local std::vector<std::pair<double, double>> steps;
  // The buffers still hold the thread's previous call, so both must be emptied before use.
  kept.clear();
  steps.clear();
  for (const auto& r : runs)
    if (std::isfinite(r.first) && r.first > 0) kept.push_back(r);
  if (kept.empty()) return std::nullopt;
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The survival curve's steps, at each distinct time with a run that ended
  // there (a stopped run only leaves the ones at risk).
  double at_risk = static_cast<double>(kept.size());
  double s = 1;
  for (size_t i = 0; i < kept.size();) {
    const double t = kept[i].first;
    double died = 0, left = 0;
    // Runs with the same time are taken together. Those stopped at that time still count as at
    // risk for the runs that ended then, which is why at_risk is lowered after the step.
    for (; i < kept.size() && kept[i].first == t; ++i) (kept[i].second ? died : left) += 1;
    if (died > 0) {
      s *= 1 - died / at_risk;
      steps.emplace_back(t, s);
    }
    at_risk -= died + left;
  }
  // When the last runs were stopped, the curve may not fall to a level at all. The longest time
  // seen then stands in for that quantile; if no run was exact, it stands in for all five.
  const double longest = kept.back().first;
  std::array<double, 5> q;
  for (size_t k = 0; k < 5; ++k) {
    // Survival falls from step to step, so the first match is the earliest time that reaches the
    // level.
    auto it = std::find_if(steps.begin(), steps.end(),
                           [&](const auto& st) { return st.second <= detail_clim::kThresholds[k]; });
    q[k] = std::log(it == steps.end() ? longest : it->first);
  }
  return Quantiles{q[0], q[1], q[2], q[3], q[4]};
}

std::vector<DecisionType> ClimModel::answers() const { return {DecisionType::duration, DecisionType::green}; }

const ModelCard& ClimModel::card() const { return detail_clim::card(); }

// Duration and result are gathered independently. A limit kill with known seconds adds a lower
// bound and a red, a superseded run at most a lower bound, and a hung run neither.
void ClimModel::learn(const core::Fact& f) {
  if (f.kind != "check_end") return;
  const std::string_view check = fact_text(f, "check");
  // Both names are part of the keys; without them unrelated runs would share a level.
  if (f.repo.empty() || check.empty()) return;
  const std::optional<std::pair<double, bool>> run = detail_clim::run_of(f);
  const std::optional<OutcomeClass> c = check_outcome_class(f);
  const bool judged = c == OutcomeClass::red || c == OutcomeClass::green;
  if (!run && !judged) return;
  const std::array<std::map<std::string, ClimLevel>*, 3> maps{&state_.cells, &state_.checks, &state_.repos};
  detail_clim::each_level(maps, f.repo, check, fact_text(f, "backend"),
                          [&](std::map<std::string, ClimLevel>& m, const std::string& key) {
                            auto it = m.find(key);
                            if (it == m.end()) it = m.emplace(key, ClimLevel{}).first;
                            if (run) detail_clim::push_bounded(it->second.runs, *run);
                            if (judged) detail_clim::push_bounded(it->second.green, *c == OutcomeClass::green);
                            // Returning false keeps the walk going, so the run reaches all three
                            // levels.
                            return false;
                          });
}

// An empty answer means the model abstains: the question is not about a run, the type is neither
// duration nor green, or no level knows enough.
Result<std::optional<Answer>> ClimModel::guess(DecisionType type, const DecisionQuestion& q, ModelSeed) const {
  const auto* r = std::get_if<RunQuestion>(&q);
  if (!r) return std::nullopt;
  std::optional<Answer> out;
  const std::array<const std::map<std::string, ClimLevel>*, 3> maps{&state_.cells, &state_.checks, &state_.repos};
  // The first level that exists and knows enough answers.
  const auto first_level = [&](auto&& answers) {
    // A level is passed over when it is absent or too thin. With 2 results in the cell and 5 in
    // the check, the check answers. Duration and green are walked separately and may be answered
    // from different levels.
    detail_clim::each_level(maps, r->repo, r->check, r->backend,
                            [&](const std::map<std::string, ClimLevel>& m, const std::string& key) {
                              auto it = m.find(key);
                              return it != m.end() && answers(it->second);
                            });
  };
  if (type == DecisionType::duration) {
    first_level([&](const ClimLevel& l) {
      const std::optional<Quantiles> qs = level_km_quantiles(l.runs);
      if (qs) out = Answer{SpreadAnswer{*qs}, "climatology: the Kaplan-Meier quantiles of its last runs"};
      return qs.has_value();
    });
  } else if (type == DecisionType::green) {
    first_level([&](const ClimLevel& l) {
      if (l.green.size() < detail_clim::kLeast) return false;
      out = Answer{ChanceAnswer{detail_clim::smoothed_green(l.green)}, "climatology: its smoothed share green"};
      return true;
    });
  }
  return out;
}

nlohmann::json ClimModel::status() const {
  nlohmann::json s = nlohmann::json::object();
  s["cells"] = static_cast<uint64_t>(state_.cells.size());
  s["kind"] = "climatology (rolling per cell)";
  return s;
}

// Without a backend there is no cell to ask, so the check level alone is read, with no fallback to
// the repo. The key must be spelled as for_each_level_key spells its second level, or the lookup
// misses.
std::optional<Estimate> ClimModel::estimate(std::string_view repo, std::string_view check, ModelSeed) const {
  auto it = state_.checks.find(fmt::format("{}|{}", repo, check));
  if (it == state_.checks.end()) return std::nullopt;
  const std::optional<Quantiles> qs = level_km_quantiles(it->second.runs);
  if (!qs) return std::nullopt;
  // The quantiles are logarithms, so this brings the median back to seconds.
  const double m = std::exp(qs->q50);
  const auto& g = it->second.green;
  // The duration can be known while fewer than 3 results are; an even chance then fills in.
  const double p = g.size() >= detail_clim::kLeast ? detail_clim::smoothed_green(g) : 0.5;
  return median_estimate(kName, repo, check, m, p);
}

Result<nlohmann::json> ClimModel::save_state() const { return clim_state_to_json(state_); }

Status ClimModel::load_state(nlohmann::json value) {
  // The value is read in full before the state is replaced, so a failed read leaves the model as
  // it was.
  HX_ASSIGN(Clim c, read_clim(std::move(value)));
  state_ = std::move(c);
  return ok();
}

}  // namespace halvorix::brain
