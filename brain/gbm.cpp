/*
 * Folds facts into a Gbm and answers questions from it. gbm_learn sends path, queue and decision
 * facts to the history and a finished run to learn_run, which builds a row from the history,
 * scores the current heads on it, then notes the run, stores the row and may call gbm_refit.
 * Questions take the same road: an ask becomes a row through history_row and gbm_eval_heads runs
 * the fitted heads on it, so learned and asked runs are described alike. Until some head is
 * fitted, guess and estimate give no answer.
 */
#include "brain/gbm.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/check_end.hpp"
#include "brain/record_form.hpp"
#include "brain/seed.hpp"
#include "brain/tree_features.hpp"

namespace halvorix::brain {

namespace detail_gbm {

constexpr std::string_view kHow = "gradient-boosted trees";

const ModelCard& card() {
  static const ModelCard c{
      "per offer, a run's seconds and chance it judges; a run's seconds (with the spread of its own errors) and "
      "chance of green, from the run's features as of its start",
      "a challenger on place, duration and green; never a check result",
      {{"check_end", "seconds", "the target"},
       {"check_end", "outcome", "judged and green targets"},
       {"check_end", "backend", "a feature"},
       {"check_start", "check", "a run's start, its features' time"},
       {"push", "paths", "what the change touches"},
       {"push", "touched", "hunks per path"},
       {"touch", "touched", "paths a push lacks"},
       {"queue_sample", "depth", "load"},
       {"brain_decision", "offers", "the quote"}},
      "fixed parameters in its module, not tuned on a tenant",
      {"it abstains on a run whose start was not recorded",
       "its duration spread is one standard deviation of all its errors, not per check",
       "its change features read the paths a pass or a judging found: a head no pass read (a webhook push of a "
       "head never judged) has none"}};
  return c;
}

// A value that is not finite comes back as it is, so the caller can tell it apart; learn_run and
// guess then put 0 in its place, which is one second.
double clamp_ln(double p) { return std::isfinite(p) ? std::clamp(p, 0.0, kGbmMaxLnSecs) : p; }

// e^(the log seconds within 0..14); 1 when they are not finite.
double secs_of(double ln) {
  if (!std::isfinite(ln)) return 1;
  return std::exp(std::clamp(ln, 0.0, kGbmMaxLnSecs));
}

double chance(const Ensemble& e, std::span<const double> x) {
  const double p = predict_ensemble(e, x);
  // Tested before the clamp, because std::clamp would pass NaN through; 0.5 takes neither side.
  if (!std::isfinite(p)) return 0.5;
  return std::clamp(p, 0.0, 1.0);
}

void learn_paths(Gbm& g, const core::Fact& f) {
  const std::optional<std::vector<std::string>> paths = paths_of_fact(f.data);
  if (!paths) return;
  std::optional<uint64_t> hunks = core::fact_data_u64(f, "hunks");
  // The fact's own count wins; otherwise the hunks of the touched entries are added up, so entries
  // with 2 and 3 give 5. An array without hunks gives a known 0, while no array leaves the count
  // unknown.
  if (!hunks && f.data.is_object()) {
    if (auto t = f.data.find("touched"); t != f.data.end() && t->is_array()) {
      uint64_t n = 0;
      for (const auto& e : *t)
        if (e.is_object())
          if (auto h = e.find("hunks"); h != e.end() && h->is_array()) n += h->size();
      hunks = n;
    }
  }
  history_touch(g.history, f.change, path_buckets(*paths), paths->size(), hunks);
}

void learn_decision(Gbm& g, const core::Fact& f) {
  const std::string_view decision = fact_text(f, "decision");
  if (decision.empty()) return;
  std::string change = f.change;
  if (f.data.is_object()) {
    if (auto job = f.data.find("job"); job != f.data.end() && job->is_object())
      if (auto c = job->find("change"); c != job->end() && c->is_string()) change = c->get<std::string>();
  }
  std::map<std::string, double> quotes;
  if (f.data.is_object())
    if (auto offers = f.data.find("offers"); offers != f.data.end()) quotes = decision_quotes(*offers);
  history_decided(g.history, decision, std::move(change), std::move(quotes));
}

// The row and the guess must come from the history as it stood before this run. Noting the run
// first would put its own outcome among its features and spoil both the scores and later fits.
void learn_run(Gbm& g, const core::Fact& f) {
  const std::string_view check = fact_text(f, "check");
  const std::string_view backend = fact_text(f, "backend");
  if (f.repo.empty() || check.empty() || backend.empty()) return;
  const std::string_view kind = fact_text(f, "kind");
  const std::string_view outcome = fact_text(f, "outcome");
  // These runs are left out altogether: they change neither the history, the scores, the window
  // nor the run count that paces the refits.
  if (kind == "agent" || kind == "hit" || outcome == "superseded" || outcome == "cancelled") return;

  const uint64_t seconds = core::fact_data_u64(f, "seconds").value_or(0);
  const GbmQuote q = history_quote(g.history, fact_text(f, "decision"), backend);
  const std::string change = !f.change.empty() ? f.change : q.change.value_or(std::string());
  const std::optional<Size> size = size_from_word(fact_text(f, "size"));
  // A run longer than its own end time starts at 0, since the unsigned subtraction would wrap.
  const uint64_t start = seconds > f.at ? 0 : f.at - seconds;

  // With an outcome class, only red and green count as judged; without one, anything but "error"
  // does. In that second case end stays none, so the run teaches the judged head but not the green
  // one.
  const std::optional<OutcomeClass> cls = check_outcome_class(f);
  const bool judged = cls ? (*cls == OutcomeClass::red || *cls == OutcomeClass::green) : outcome != "error";
  const RunEnd end = cls == OutcomeClass::green ? RunEnd::green : cls == OutcomeClass::red ? RunEnd::red : RunEnd::none;
  std::optional<double> ln_secs;
  // A time is kept only from a judged run whose duration is more than a lower bound. Zero seconds
  // stay out because their log is minus infinity.
  if (judged && !std::holds_alternative<DurationAtLeast>(check_duration_seen(f)) && seconds > 0)
    ln_secs = std::log(static_cast<double>(seconds));

  const GbmRunAsk ask{f.repo, check, backend, change, start, size, q.quote};
  GbmRow row = history_row(g.history, ask);
  const GbmPredictions p = gbm_eval_heads(g, row);

  GbmScore& s = g.score;
  if (ln_secs && p.ln_secs) {
    // The clamped guess feeds both sums: a guess of ln 100 for a run of 150 seconds adds 50 to
    // abs_secs and about 0.16 to ln_sq, which later sets the width of the duration spread.
    double c = clamp_ln(*p.ln_secs);
    if (!std::isfinite(c)) c = 0;
    s.scored += 1;
    s.abs_secs += std::abs(std::exp(c) - static_cast<double>(seconds));
    s.ln_sq += (c - *ln_secs) * (c - *ln_secs);
  }
  if (p.judged) {
    s.briered += 1;
    const double d = *p.judged - (judged ? 1.0 : 0.0);
    s.brier += d * d;
  }
  if (end != RunEnd::none && p.green) {
    s.greened += 1;
    const double d = *p.green - (end == RunEnd::green ? 1.0 : 0.0);
    s.green_brier += d * d;
  }

  history_note_run(g.history, GbmRunNote{f.repo, check, backend, change, ln_secs, judged, end, size});

  row.secs = ln_secs;
  row.judged = judged;
  if (end != RunEnd::none) row.green = end == RunEnd::green;
  g.rows.push_back(std::move(row));
  while (g.rows.size() > kGbmWindow) g.rows.pop_front();

  g.runs += 1;
  // From an empty start the first fit comes at run 200 and the next at run 266, where 66 new runs
  // reach 266 / 4 = 66 in whole numbers. Once the window is full at 4096, a refit takes 1024 new
  // runs.
  const uint64_t fresh = g.runs > g.fitted_at ? g.runs - g.fitted_at : 0;
  if (g.rows.size() >= kGbmMinRows && fresh >= g.rows.size() / 4) gbm_refit(g);
}

// One head's fit over the window's rows that carry its target; none under
// 200. The worker builds its own rows: the window is only read meanwhile.
struct HeadFit {
  const std::deque<GbmRow>* window = nullptr;
  size_t head = 0;  // 0 seconds, 1 judged, 2 green
  Loss loss = Loss::Squared;
  uint64_t seed = 0;
  std::optional<Ensemble> out;

  // This may run on a worker thread, where an escaping exception would end the process, so a
  // failed fit just leaves the head empty.
  void run() {
    try {
      std::vector<std::vector<double>> rows;
      std::vector<double> targets;
      rows.reserve(window->size());
      targets.reserve(window->size());
      for (const GbmRow& r : *window) {
        // A row without this head's target is skipped before its vector is built, which keeps rows
        // and targets in step.
        if (head == 0 && r.secs) targets.push_back(*r.secs);
        else if (head == 1) targets.push_back(r.judged ? 1.0 : 0.0);
        else if (head == 2 && r.green) targets.push_back(*r.green ? 1.0 : 0.0);
        else continue;
        rows.push_back(row_vector(r));
      }
      // The count is of usable rows, not of the window: with 250 rows of which 180 have a green
      // target, the judged head is fitted and the green one is not.
      if (rows.size() < kGbmMinRows) return;
      out = fit_ensemble(rows, targets, loss, kTreeParams, seed);
    } catch (const std::exception&) {
      out.reset();
    }
  }
};

}  // namespace detail_gbm

// One fitted head is enough to end the abstaining, so callers must still test each prediction for
// presence.
bool gbm_abstaining(const Gbm& g) { return !g.heads.secs && !g.heads.judged && !g.heads.green; }

// The log seconds are passed on raw and may not be finite, so they need clamp_ln or secs_of before
// use; chance has already bounded the other two.
GbmPredictions gbm_eval_heads(const Gbm& g, const GbmRow& row) {
  GbmPredictions p;
  if (gbm_abstaining(g)) return p;
  const std::vector<double> x = row_vector(row);
  if (g.heads.secs) p.ln_secs = predict_ensemble(*g.heads.secs, x);
  if (g.heads.judged) p.judged = detail_gbm::chance(*g.heads.judged, x);
  if (g.heads.green) p.green = detail_gbm::chance(*g.heads.green, x);
  return p;
}

std::optional<GbmPredictions> gbm_guess_heads(const Gbm& g, const GbmRunAsk& run) {
  if (gbm_abstaining(g)) return std::nullopt;
  return gbm_eval_heads(g, history_row(g.history, run));
}

std::map<std::string, double> decision_quotes(const nlohmann::json& offers) {
  std::map<std::string, double> out;
  if (!offers.is_array()) return out;
  for (const auto& o : offers) {
    if (!o.is_object()) continue;
    auto b = o.find("backend");
    auto s = o.find("run_secs");
    if (b == o.end() || !b->is_string() || s == o.end() || !s->is_number()) continue;
    out.insert_or_assign(b->get<std::string>(), s->get<double>());
  }
  return out;
}

void gbm_learn(Gbm& g, const core::Fact& f) {
  if (f.kind == "push" || f.kind == "touch") {
    detail_gbm::learn_paths(g, f);
  } else if (f.kind == "queue_sample") {
    if (std::optional<uint64_t> d = core::fact_data_u64(f, "depth")) g.history.queue = *d;
  } else if (f.kind == "brain_decision") {
    detail_gbm::learn_decision(g, f);
  } else if (f.kind == "check_end") {
    detail_gbm::learn_run(g, f);
  }
  // The mark moves for facts of other kinds too, and estimate uses its time as the start of the
  // run it asks about.
  g.learned = Mark{f.at, f.id};
}

uint64_t gbm_fit_seed(uint64_t runs) {
  std::string key = "fit";
  key.push_back('\0');
  key += std::to_string(runs);
  return fit_seed(key, GbmModel::kName, GbmModel::kSemver);
}

void gbm_refit(Gbm& g) {
  using detail_gbm::HeadFit;
  const uint64_t seed = gbm_fit_seed(g.runs);
  // The workers hold references into this array and read g.rows, so neither may move or change
  // before the joins. Each worker writes only its own fit, so no lock is needed.
  std::array<HeadFit, 3> fits;
  fits[0].loss = Loss::Squared;
  fits[0].seed = seed ^ 1;
  fits[1].loss = Loss::Logistic;
  fits[1].seed = seed ^ 2;
  fits[2].loss = Loss::Logistic;
  fits[2].seed = seed ^ 3;
  for (size_t i = 0; i < fits.size(); ++i) {
    fits[i].window = &g.rows;
    fits[i].head = i;
  }
  // One worker per head; a head whose worker cannot start is fitted here,
  // after the others have started (the fit is the same either way).
  std::array<std::thread, 3> workers;
  std::array<bool, 3> started{};
  for (size_t i = 0; i < fits.size(); ++i) {
    try {
      workers[i] = std::thread([&fit = fits[i]] { fit.run(); });
      started[i] = true;
    } catch (const std::system_error&) {
      started[i] = false;
    }
  }
  for (size_t i = 0; i < fits.size(); ++i)
    if (!started[i]) fits[i].run();
  for (size_t i = 0; i < fits.size(); ++i)
    if (started[i]) workers[i].join();
  // A head that could not be fitted this time becomes none; its earlier ensemble is not kept. The
  // fit point moves even then, so the next try waits for another quarter of the window.
  g.heads.secs = std::move(fits[0].out);
  g.heads.judged = std::move(fits[1].out);
  g.heads.green = std::move(fits[2].out);
  g.heads.seed = seed;
  g.fitted_at = g.runs;
}

nlohmann::json gbm_to_json(const Gbm& g) { return form::to_value(g); }
Result<Gbm> read_gbm(nlohmann::json v) { return form::read_value<Gbm>(std::move(v)); }
Result<GbmHeads> read_heads(nlohmann::json v) { return form::read_value<GbmHeads>(std::move(v)); }
Result<GbmScore> read_gbm_score(nlohmann::json v) { return form::read_value<GbmScore>(std::move(v)); }

const ModelCard& GbmModel::card() const { return detail_gbm::card(); }

Result<std::optional<Answer>> GbmModel::guess(DecisionType type, const DecisionQuestion& q, ModelSeed) const {
  if (gbm_abstaining(state_)) return std::nullopt;
  if (type == DecisionType::place) {
    const auto* pq = std::get_if<PlaceQuestion>(&q);
    if (!pq) return std::nullopt;
    OffersAnswer out;
    // This stays false only for an empty list of offers: past the abstaining test at least one
    // head is fitted, and it gives a value for each offer.
    bool any = false;
    for (const Offer& o : pq->offers) {
      const GbmRunAsk ask{pq->job.repo, pq->job.check, o.backend, pq->job.change, pq->at, o.size, o.run_secs};
      const GbmPredictions p = gbm_eval_heads(state_, history_row(state_.history, ask));
      any = any || p.ln_secs || p.judged || p.green;
      Guess gu;
      gu.secs = p.ln_secs ? detail_gbm::secs_of(*p.ln_secs) : o.run_secs;
      // Started minutes are billed over the larger of the guess and the minimum: 130 seconds at a
      // price of 2 with a minimum of 60 make 3 minutes and a cost of 6.
      if (o.price_per_min != 0) {
        const double billed = std::max(gu.secs, static_cast<double>(o.min_billed_secs));
        gu.cost = static_cast<double>(o.price_per_min) * std::ceil(billed / 60);
      } else {
        gu.cost = static_cast<double>(o.cost);
      }
      gu.p_judges = std::clamp(p.judged.value_or(1.0), 0.0, 1.0);
      out.guesses.push_back(gu);
    }
    if (!any) return std::nullopt;
    return Answer{std::move(out), std::string(detail_gbm::kHow)};
  }
  if (type != DecisionType::duration && type != DecisionType::green) return std::nullopt;
  const auto* rq = std::get_if<RunQuestion>(&q);
  if (!rq || !rq->started) return std::nullopt;
  const GbmRunAsk ask{rq->repo, rq->check, rq->backend, rq->head, *rq->started, rq->size, rq->quote};
  const std::optional<GbmPredictions> p = gbm_guess_heads(state_, ask);
  if (!p) return std::nullopt;
  if (type == DecisionType::duration) {
    if (!p->ln_secs) return std::nullopt;
    double m = detail_gbm::clamp_ln(*p->ln_secs);
    if (!std::isfinite(m)) m = 0;
    const GbmScore& s = state_.score;
    // The spread is in log seconds. The added terms act like five earlier runs with a squared
    // error of 0.25 each, so with nothing scored sigma is sqrt(1.25 / 5) = 0.5, and they fade as
    // runs are scored. A middle of 100 seconds then gives points at about 53, 71, 100, 140 and 190
    // seconds.
    const double sigma = std::sqrt((s.ln_sq + 1.25) / (static_cast<double>(s.scored) + 5));
    // The factors are the 90% and 75% points of the standard normal. Only the middle was clamped,
    // so the lower points can fall below 0.
    const Quantiles qs{m - 1.2815515655 * sigma, m - 0.67448975 * sigma, m, m + 0.67448975 * sigma,
                       m + 1.2815515655 * sigma};
    return Answer{SpreadAnswer{qs}, std::string(detail_gbm::kHow)};
  }
  if (!p->green) return std::nullopt;
  return Answer{ChanceAnswer{std::clamp(*p->green, 0.0, 1.0)}, std::string(detail_gbm::kHow)};
}

// Asks about the check on each backend the history lists for it and keeps the fastest. No change
// or quote is given, so those features stay unknown.
std::optional<Estimate> GbmModel::estimate(std::string_view repo, std::string_view check, ModelSeed) const {
  if (gbm_abstaining(state_)) return std::nullopt;
  const uint64_t start = state_.learned ? state_.learned->at : 0;
  struct Choice {
    std::string backend;
    std::optional<Size> size;
    GbmPredictions p;
    // Infinity stands for a missing time. Without a seconds head all choices have it, the first
    // one is kept, and the test after the loop returns no estimate.
    double secs = std::numeric_limits<double>::infinity();
  };
  std::optional<Choice> best;
  for (const auto& [backend, here] : history_here_list(state_.history, repo, check)) {
    const GbmRunAsk ask{repo, check, backend, {}, start, here->size, std::nullopt};
    Choice c{backend, here->size, gbm_eval_heads(state_, history_row(state_.history, ask))};
    if (c.p.ln_secs) c.secs = detail_gbm::secs_of(*c.p.ln_secs);
    if (!best || c.secs < best->secs) best = std::move(c);
  }
  if (!best || !best->p.ln_secs) return std::nullopt;
  Estimate e;
  e.model = std::string(kName);
  e.duration_secs = best->secs;
  e.p_green = best->p.green.value_or(0.5);
  e.backend = best->backend;
  e.size = best->size;
  e.confidence = 0;
  e.champion = false;
  e.why = fmt::format("{} {}: {} on {}, green {:.0f}% [{}]", repo, check, duration_text(e.duration_secs),
                      best->backend, 100 * e.p_green, kName);
  return e;
}

nlohmann::json GbmModel::status() const {
  using json = nlohmann::json;
  const Gbm& g = state_;
  const auto trees = [](const std::optional<Ensemble>& e) {
    return e ? json(static_cast<uint64_t>(e->trees.size())) : json(nullptr);
  };
  // A mean over nothing is null, so a model that has not been scored does not show a perfect 0.
  const auto mean = [](double sum, uint64_t n) {
    return n == 0 ? json(nullptr) : form::to_value(sum / static_cast<double>(n));
  };
  json s = json::object();
  s["runs_learned"] = g.runs;
  s["window"] = static_cast<uint64_t>(g.rows.size());
  s["fitted_at"] = g.fitted_at;
  s["abstaining"] = gbm_abstaining(g);
  s["min_rows"] = static_cast<uint64_t>(kGbmMinRows);
  s["trees"] = json{{"secs", trees(g.heads.secs)}, {"judged", trees(g.heads.judged)}, {"green", trees(g.heads.green)}};
  s["seed"] = g.heads.seed;
  s["prequential"] = json{{"duration_mae_secs", mean(g.score.abs_secs, g.score.scored)},
                          {"success_brier", mean(g.score.brier, g.score.briered)},
                          {"green_brier", mean(g.score.green_brier, g.score.greened)},
                          {"scored", g.score.scored},
                          {"briered", g.score.briered},
                          {"greened", g.score.greened}};
  if (gbm_abstaining(g))
    s["waiting"] = fmt::format("learning: {} of the {} runs it fits on", std::min(g.rows.size(), kGbmMinRows),
                               kGbmMinRows);
  return s;
}

Result<nlohmann::json> GbmModel::save_state() const { return gbm_to_json(state_); }

Status GbmModel::load_state(nlohmann::json value) {
  // The value is read into a separate Gbm and moved over only when complete, so a failed read
  // leaves the present state as it was.
  HX_ASSIGN(Gbm g, read_gbm(std::move(value)));
  state_ = std::move(g);
  return ok();
}

}  // namespace halvorix::brain
