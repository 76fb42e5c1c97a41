/*
 * Predicts from simple rules over recent history. Facts enter through learn, which keeps two
 * rolling windows for each repo and check: the latest durations and the latest green or red
 * verdicts. guess and estimate only read them; duration and green answers draw on the windows,
 * while place, class and value answers come from the question alone. The state is saved as JSON,
 * and loading replaces it whole.
 */
#include "brain/baseline.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/check_end.hpp"
#include "brain/list_filters.hpp"
#include "brain/record_form.hpp"
#include "brain/score.hpp"

namespace halvorix::brain {

namespace detail_baseline {

// Applies to each window separately. A run can add a duration without a verdict or the reverse, so
// equal positions in the two windows need not be the same run.
constexpr size_t kWindow = 20;
constexpr double kRulesClass = 0.9;
constexpr std::array<std::string_view, 3> kClassWords{"us", "grey", "yours"};

// Learning and reading both build their key here, so they meet in the same cell: repo "a/b" and
// check "unit" give "a/b/unit".
std::string cell_key(std::string_view repo, std::string_view check) { return fmt::format("{}/{}", repo, check); }

const ModelCard& card() {
  // Built once, on the first call, so the returned reference stays valid afterwards.
  static const ModelCard c{
      "today's rules as predictions: each offer as its backend quotes it, a check's seconds as the spread of its "
      "last 20 runs, its chance of green from them, a failure's class as the rules gave it",
      "model 1 and the fallback: it decides whatever no evidence has handed to another model, and wherever a "
      "champion abstains or breaches; it never touches a check result",
      {{"check_end", "check", "which check ran"},
       {"check_end", "seconds", "its last runs' seconds"},
       {"check_end", "outcome", "green or red"},
       {"ext_check", "seconds", "a past CI run's seconds, from the history harvest"},
       {"brain_decision", "offers", "the quote a run is measured against"}},
      "nothing: the rules as written (20 runs, the rules' class at 90%)",
      {"every offer judges (P(judges) = 1): it never prices a run that judges nothing",
       "a check's spread mixes every machine it ran on",
       "its class is the rules' own output, so it can't be wrong about it by its own lights"}};
  return c;
}

}  // namespace detail_baseline

nlohmann::json baseline_state_to_json(const Baseline& b) { return form::to_value(b); }

Result<Baseline> baseline_state_from_json(nlohmann::json v) { return form::read_value<Baseline>(std::move(v)); }

// Counts one imagined green and one imagined red besides the real runs, so the chance never
// reaches 0 or 1. A single red gives 1/3, 20 greens give 21/22, and an unknown check or an empty
// window gives 0.5.
double baseline_green_chance(const std::map<std::string, BaselineCheck>& checks, std::string_view repo,
                             std::string_view check) {
  auto it = checks.find(detail_baseline::cell_key(repo, check));
  if (it == checks.end()) return 0.5;
  const auto& g = it->second.green;
  const double n = static_cast<double>(g.size());
  const double t = static_cast<double>(std::count(g.begin(), g.end(), true));
  return (t + 1) / (n + 2);
}

std::vector<DecisionType> BaselineModel::answers() const {
  return {DecisionType::place, DecisionType::duration, DecisionType::green, DecisionType::class_,
          DecisionType::value};
}

const ModelCard& BaselineModel::card() const { return detail_baseline::card(); }

void BaselineModel::learn(const core::Fact& f) {
  using detail_baseline::kWindow;
  if (f.kind == "ext_check") return learn_past_check(f);
  if (f.kind != "check_end") return;
  const std::string_view kind = fact_text(f, "kind");
  if (kind == "agent" || kind == "hit") return;
  const std::string_view check = fact_text(f, "check");
  const std::string_view outcome = fact_text(f, "outcome");
  if (f.repo.empty() || check.empty()) return;
  // This creates the cell even when nothing is added below, so a cell can exist with empty windows
  // and readers must allow for that.
  BaselineCheck& cell = state_.checks[detail_baseline::cell_key(f.repo, check)];
  const std::optional<uint64_t> secs = core::fact_data_u64(f, "seconds");
  // Missing seconds become 0, which the `s > 0` test then keeps out of the window.
  const double s = secs ? static_cast<double>(*secs) : 0.0;
  // A duration known only as a lower bound would make the check look faster than it is, so it is
  // left out.
  const bool censored = std::holds_alternative<DurationAtLeast>(check_duration_seen(f));
  if (outcome != "error" && outcome != "cancelled" && outcome != "superseded" && !censored && s > 0) {
    cell.secs.push_back(s);
    while (cell.secs.size() > kWindow) cell.secs.pop_front();
  }
  // Judged apart from the duration: a run whose time was left out can still add a verdict. An
  // empty optional equals neither class, so the dereference below is reached only with a value.
  const std::optional<OutcomeClass> c = check_outcome_class(f);
  if (c == OutcomeClass::red || c == OutcomeClass::green) {
    cell.green.push_back(*c == OutcomeClass::green);
    while (cell.green.size() > kWindow) cell.green.pop_front();
  }
}

// A CI outcome of the repo's past, as the history harvest derived it: a
// run of that check like any other, when it finished with a verdict.
void BaselineModel::learn_past_check(const core::Fact& f) {
  using detail_baseline::kWindow;
  const std::string_view check = fact_text(f, "check");
  const std::string_view outcome = fact_text(f, "outcome");
  if (f.repo.empty() || check.empty()) return;
  const bool green = outcome == "success";
  // Returns before the cell is looked up, so an outcome without a verdict leaves no empty cell
  // behind.
  if (!green && outcome != "failure") return;
  BaselineCheck& cell = state_.checks[detail_baseline::cell_key(f.repo, check)];
  // Missing or zero seconds skip only the duration; the verdict is still counted.
  if (const std::optional<uint64_t> secs = core::fact_data_u64(f, "seconds"); secs && *secs > 0) {
    cell.secs.push_back(static_cast<double>(*secs));
    while (cell.secs.size() > kWindow) cell.secs.pop_front();
  }
  cell.green.push_back(green);
  while (cell.green.size() > kWindow) cell.green.pop_front();
}

// An empty optional means the model abstains, either because the question is of the wrong kind or
// because there is nothing to go on. The seed is not used.
Result<std::optional<Answer>> BaselineModel::guess(DecisionType type, const DecisionQuestion& q, ModelSeed) const {
  const std::string how = "today's rules";
  switch (type) {
    case DecisionType::place: {
      const auto* p = std::get_if<PlaceQuestion>(&q);
      if (!p) return std::nullopt;
      OffersAnswer a;
      a.guesses.reserve(p->offers.size());
      // The seconds are the offer's own quote, so check_place_guesses sees a ratio of 1 wherever
      // the quote is positive.
      for (const Offer& o : p->offers) a.guesses.push_back(Guess{o.run_secs, static_cast<double>(o.cost), 1.0});
      return Answer{std::move(a), how};
    }
    case DecisionType::duration: {
      const auto* r = std::get_if<RunQuestion>(&q);
      if (!r) return std::nullopt;
      std::vector<double> secs;
      auto it = state_.checks.find(detail_baseline::cell_key(r->repo, r->check));
      if (it != state_.checks.end()) secs.assign(it->second.secs.begin(), it->second.secs.end());
      std::optional<Quantiles> qs = sample_quantiles(secs);
      if (qs) {
        if (r->quote) {
          // The quantiles are logarithms of seconds, so adding one shift to all five moves the
          // median onto the quote and keeps the relative spread. With a median of 30 s and a quote
          // of 60 s the shift is log 2, about 0.69, which doubles each quantile in seconds. The
          // floor of 0.001 keeps the logarithm finite for a zero quote.
          const double shift = std::log(std::max(*r->quote, 0.001)) - qs->q50;
          qs->q10 += shift;
          qs->q25 += shift;
          qs->q50 += shift;
          qs->q75 += shift;
          qs->q90 += shift;
        }
        return Answer{SpreadAnswer{*qs}, how};
      }
      // Without quantiles the quote itself is the answer, in plain seconds and not as a logarithm.
      if (r->quote) return Answer{SecondsAnswer{*r->quote}, how};
      return std::nullopt;
    }
    case DecisionType::green: {
      const auto* r = std::get_if<RunQuestion>(&q);
      if (!r) return std::nullopt;
      return Answer{ChanceAnswer{baseline_green_chance(state_.checks, r->repo, r->check)}, how};
    }
    case DecisionType::class_: {
      const auto* f = std::get_if<FailureQuestion>(&q);
      if (!f) return std::nullopt;
      const double m = static_cast<double>(detail_baseline::kClassWords.size());
      ClassAnswer a;
      std::vector<std::string> names(detail_baseline::kClassWords.begin(), detail_baseline::kClassWords.end());
      // The last argument is the share for each of the other two words: 0.1 / 2 = 0.05, which
      // leaves 0.9 for the rules' class and a total of 1, as check_answer requires.
      for (auto& [name, weight] : class_weights(std::move(names), f->rules_class, (1 - detail_baseline::kRulesClass) / (m - 1)))
        a.chances[std::move(name)] = weight;
      return Answer{std::move(a), how};
    }
    case DecisionType::value: {
      const auto* v = std::get_if<ValueQuestion>(&q);
      // Written as a negation so that a NaN price is turned away along with zero and negative
      // ones, for which the logarithm below has no finite value.
      if (!v || !(v->price > 0)) return std::nullopt;
      // The chance falls as the price rises: a price of 10 gives z = 0 and a chance of 0.5, while
      // 100 gives z of about -2.06 and a chance of about 0.02.
      const double z = (std::log(10.0) - std::log(v->price)) / std::sqrt(1.25);
      return Answer{ChanceAnswer{normal_cdf(z)}, how};
    }
  }
  return std::nullopt;
}

nlohmann::json BaselineModel::status() const {
  nlohmann::json s = nlohmann::json::object();
  s["checks"] = static_cast<uint64_t>(state_.checks.size());
  s["kind"] = "rules (today's placement)";
  return s;
}

// Needs at least one duration; a check with verdicts alone gets no estimate.
std::optional<Estimate> BaselineModel::estimate(std::string_view repo, std::string_view check, ModelSeed) const {
  auto it = state_.checks.find(detail_baseline::cell_key(repo, check));
  if (it == state_.checks.end() || it->second.secs.empty()) return std::nullopt;
  // Sorts a copy, because the stored window must stay in order of arrival for the oldest run to be
  // dropped first.
  std::vector<double> v(it->second.secs.begin(), it->second.secs.end());
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // An even count takes the mean of the middle two: 10, 20, 40 and 90 give 30.
  const double m = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  const double p = baseline_green_chance(state_.checks, repo, check);
  return median_estimate(kName, repo, check, m, p);
}

Result<nlohmann::json> BaselineModel::save_state() const { return baseline_state_to_json(state_); }

Status BaselineModel::load_state(nlohmann::json value) {
  // The JSON is read into a separate value first, so a failed read leaves the current state as it
  // was.
  HX_ASSIGN(Baseline b, baseline_state_from_json(std::move(value)));
  state_ = std::move(b);
  return ok();
}

}  // namespace halvorix::brain
