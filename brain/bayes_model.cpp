// The Bayesian model's answers: place guesses per offer (the posterior's
// summary and a draw), durations in the cell's learned shape, chances of
// green, values of time; the quote that places a run and the ETA estimate.

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/bayes.hpp"
#include "brain/model_text.hpp"
#include "brain/offer_order.hpp"
#include "brain/score.hpp"

namespace halvorix::brain {

namespace detail_bayes_model {

// Turns the learned state into answers without learning anything. For placing, each offer becomes
// a posterior over log seconds and over the chance of a verdict; from that come a summary guess
// and random draws, and the least cost per verdict wins. An ETA takes the same path with offers
// rebuilt from learned cells and kits, while durations, greens and values of time are read more
// directly. The const methods still write to the model: they fill the place memo, the dense shape
// and the kept rate posteriors, all of which must follow the state when it changes.
constexpr int kQuoteDraws = 200;
// Out of 200 draws, a quote is unsure when its most frequent winner took fewer than 120.
constexpr double kUnsureBelow = 0.6;
// Before any evidence a run is taken to judge with chance 19 / 20 = 0.95.
constexpr double kJudgedPriorA = 19;
constexpr double kJudgedPriorB = 1.0000000000000009;
// The class's chance weighs as much as ten judged runs of the cell itself.
constexpr double kJobStrength = 10;

const ModelCard& card() {
  static const ModelCard c{
      "per offer, a run's seconds (a posterior predictive), cost and chance it judges; a check's chance of green; "
      "whether a project's time is worth more than a trade-off's even price",
      "placement (when evidence gives it the seat) and ETAs as the duration champion; never a check result",
      {{"check_end", "seconds", "runs' seconds, censored when stopped"},
       {"check_end", "backend", "the cell a run belongs to"},
       {"check_end", "size", "the machine's size"},
       {"check_end", "outcome", "judged, green, or stopped"},
       {"check_end", "stop", "why a run stopped (censoring)"},
       {"check_end", "limit", "a kill at the limit is a timeout"},
       {"check_end", "decision", "the quote it was placed on"},
       {"brain_decision", "offers", "quotes and prices"},
       {"brain_decision", "description", "the job's toolchain features"},
       {"rating", "up", "a revealed value of time"},
       {"put_first", "project", "a revealed value of time"}},
      "priors from ROVIR-OZIZ v2's arithmetic; no tenant's copy",
      {"its place guess of seconds is exp(mean ln): a median, while the optimiser ranks by expected cost",
       "it forgets at a few fixed rates, mixed by their scores: a step change is followed within runs, not at once",
       "a cell's residual shape is learned over all its history: its rates forget, its shape does not",
       "a fail-fast cancel is treated as non-informative censoring",
       "its value of time is a preference, not a yardstick: shown, never used to optimise"}};
  return c;
}

// An offer's keys, built in buffers kept for the thread.
struct OfferKeys {
  std::string cell, run, cls;
};

const Runs* find_cell(const Bayes& b, const std::string& key) {
  auto it = b.cells.find(key);
  return it == b.cells.end() ? nullptr : &it->second;
}

// An unseen key gives default counts and is not inserted, since the state is const here.
Beta ok_of(const Bayes& b, const std::string& key) {
  auto it = b.ok.find(key);
  return it == b.ok.end() ? Beta{} : it->second;
}

std::optional<Description> job_description(const Bayes& b, std::string_view repo, std::string_view check) {
  thread_local std::string key;
  auto it = b.jobs.find(bayes::key_in(key, "", {repo, check}));
  if (it == b.jobs.end() || !it->second.desc) return std::nullopt;
  return it->second.desc;
}

// The job's learned description, else the one `describe` makes (only
// then: describing reads the job's words).
template <class Describe>
Description or_described(const std::optional<Description>& learned, Describe describe) {
  return learned ? *learned : describe();
}

// An offer's cell and its weight, looked up before its posterior is made.
struct OfferCell {
  // Points into the state's map, so it must not outlive a change of the state.
  const Runs* cell = nullptr;
  double weight = 0;
};

OfferCell offer_cell(const Bayes& b, std::string_view repo, std::string_view check, const Offer& offer) {
  thread_local std::string key;
  const Runs* cell = find_cell(b, bayes::key_in(key, "", {repo, check, offer.backend}));
  return {cell, cell ? bayes::cell_weight(*cell) : 0};
}

// The posterior of one offer, given its cell and, for a cell with weight,
// its rates' posteriors.
OfferPosterior posterior_of(const Bayes& b, const bayes::SigmaPrior& prior, std::string_view repo,
                            std::string_view check, const Offer& offer, const Description& desc,
                            std::optional<double> quote, const OfferCell& oc,
                            const std::array<Predictive, 4>* rates) {
  thread_local OfferKeys keys;
  // Follows the rule used in learning, apart from offers that declare themselves warm, so that the
  // class key below finds the counts learned for such runs.
  const bool warm = offer.warm || (!offer.ephemeral && oc.weight > 0);
  OfferPosterior p;
  p.job = job_on_machine(desc, offer.size, offer.ephemeral, warm);
  const Predictive pred = bayes::cell_predictive(b, prior, oc.cell, quote, p.job, rates).value_or(Predictive{});
  p.mu = pred.mean;
  p.var_mu = pred.var_mu;
  p.sigma2 = pred.sigma2;
  const Beta l = ok_of(b, bayes::key_in(keys.run, "j/", {repo, check, offer.backend}));
  const Beta t = ok_of(b, bayes::key_in(keys.cls, "c/", {job_on_machine_key(p.job)}));
  // The class's counts include this cell's, which are taken out so as not to count twice. The
  // floor at 0 is needed because a cell's runs can be split between the cold and the warm class,
  // leaving either with fewer than the cell.
  const double a = std::max(t.a - l.a, 0.0) + kJudgedPriorA;
  const double bb = std::max(t.b - l.b, 0.0) + kJudgedPriorB;
  const double w = a / (a + bb);
  // With class counts 30 and 2 and cell counts 10 and 1: a = 39, bb = 2, w = 0.951, so judged_a =
  // 19.51, judged_b = 1.49 and the chance is 0.93.
  p.judged_a = l.a + kJobStrength * w;
  p.judged_b = l.b + kJobStrength * (1 - w);
  p.runs_here = oc.weight;
  return p;
}

// A price per minute bills whole minutes from the minimum up: 61 s with a 60 s minimum is 2
// minutes, so 16000 at 8000 a minute. Without such a price the offer's flat cost holds, however
// long the run.
double cost_of(const Offer& o, double secs) {
  if (o.price_per_min > 0)
    return std::ceil(std::max(secs, static_cast<double>(o.min_billed_secs)) / 60) * static_cast<double>(o.price_per_min);
  return static_cast<double>(o.cost);
}

Guess summary_guess(const Offer& o, const OfferPosterior& p) {
  const double secs = std::exp(p.mu);
  return Guess{secs, cost_of(o, secs), p.judged_a / (p.judged_a + p.judged_b)};
}

// Two gamma draws x and y make x / (x + y) a beta draw for the chance of a verdict. The generator
// is advanced in a fixed order, so reordering these lines changes the result for a given seed.
Guess drawn_guess(const Offer& o, const OfferDraw& p, SplitMix& rng) {
  const double z = rng.normal();
  const double secs = std::exp(p.mu + p.sd * z);
  const double x = rng.gamma(p.judged_a);
  const double y = rng.gamma(p.judged_b);
  return Guess{secs, cost_of(o, secs), x / (x + y)};
}

// Prepares once per offer what each round of draws reuses, since a quote repeats the rounds 200
// times.
std::vector<OfferDraw> offer_draws(const std::vector<OfferPosterior>& ps) {
  std::vector<OfferDraw> out;
  out.reserve(ps.size());
  for (const OfferPosterior& p : ps) out.push_back(offer_draw(p));
  return out;
}

// The two vectors must run parallel. Offers over the budget are drawn too, which keeps the guesses
// indexed like the offers.
std::vector<Guess> draw_all(const std::vector<Offer>& offers, const std::vector<OfferDraw>& ps, SplitMix& rng) {
  std::vector<Guess> g;
  g.reserve(offers.size());
  for (size_t i = 0; i < offers.size(); ++i) g.push_back(drawn_guess(offers[i], ps[i], rng));
  return g;
}

// The admissible offer with the least cost per verdict; the earlier wins ties.
size_t least_key(const std::vector<Offer>& offers, const std::vector<Guess>& g, const std::vector<size_t>& adm) {
  // The list must not be empty; quote() returns before calling this when nothing is admissible.
  size_t best = adm.front();
  double key = cost_per_verdict(offers[best], g[best]);
  for (size_t i : adm) {
    const double k = cost_per_verdict(offers[i], g[i]);
    if (total_compare(k, key) < 0) {
      best = i;
      key = k;
    }
  }
  return best;
}

// Amounts are in millionths of a dollar: 1500000 prints as $1.500 with three places. Any other
// number of places prints two.
std::string dollars(double micro, int places) {
  return places == 3 ? fmt::format("${:.3f}", micro / 1e6) : fmt::format("${:.2f}", micro / 1e6);
}

std::string runs_text(double w) { return fmt::format("{:.0f}", w); }

// The place question a quote of an estimate asks: the repo, the check and
// the project of the repo's latest decision.
PlaceQuestion estimate_question(const Bayes& b, std::string_view repo, std::string_view check) {
  PlaceQuestion q;
  q.job.repo = std::string(repo);
  q.job.check = std::string(check);
  const BayesDecided* latest = nullptr;
  // Among decisions of equal time the last one visited wins. With none for the repo the project
  // stays empty.
  for (const auto& [id, d] : b.decisions)
    if (d.repo == repo && (!latest || d.at >= latest->at)) latest = &d;
  if (latest) q.job.project = latest->project;
  return q;
}

}  // namespace detail_bayes_model

// The class_ type is left out here, and guess() returns no answer for it.
std::vector<DecisionType> BayesModel::answers() const {
  return {DecisionType::place, DecisionType::duration, DecisionType::green, DecisionType::value};
}

const ModelCard& BayesModel::card() const { return detail_bayes_model::card(); }

OfferPosterior BayesModel::offer_posterior(const PlaceQuestion& q, const Offer& offer) const {
  return offer_posteriors(q, std::span<const Offer>(&offer, 1)).front();
}

// Works in passes: look up the cells and any kept posteriors, compute the missing ones in one
// batch, then combine each with its judged counts. The result has one entry per offer, in the same
// order.
std::vector<OfferPosterior> BayesModel::offer_posteriors(const PlaceQuestion& q, std::span<const Offer> offers) const {
  using namespace detail_bayes_model;
  const Description desc = or_described(job_description(state_, q.job.repo, q.job.check), [&] {
    return describe_job(q.job.script, q.job.lockfiles, q.job.demand.secs);
  });
  const bayes::SigmaPrior prior = bayes::sigma_prior(state_);
  // The cells with weight whose posteriors are not kept are computed
  // together, so that their rounds run side by side.
  std::vector<OfferCell> cells;
  cells.reserve(offers.size());
  // Sized for all offers up front; the entries of cells without weight stay unused, and a null
  // pointer is passed for them at the end.
  std::vector<std::array<Predictive, 4>> rates(offers.size());
  // Done before the loop, because the asks collected there hold pointers into the kept terms.
  rates_.trim_terms();
  std::vector<bayes::PartAsk> asks;
  std::vector<size_t> asked;
  for (size_t i = 0; i < offers.size(); ++i) {
    cells.push_back(offer_cell(state_, q.job.repo, q.job.check, offers[i]));
    const OfferCell& oc = cells.back();
    if (!(oc.weight > 0)) continue;
    // The quote is part of the lookup, so the same cell offered with other run_secs is computed
    // anew.
    if (const auto* kept = rates_.find(oc.cell, prior, offers[i].run_secs)) {
      rates[i] = *kept;
      continue;
    }
    const std::array<bayes::PartTerms, 4>& terms = rates_.terms(*oc.cell);
    // Exactly four asks per cell, in the order of the rates, even if the cell stores fewer parts;
    // the copying below relies on that stride.
    for (size_t r = 0; r < 4; ++r)
      asks.push_back({r < oc.cell->by.size() ? &oc.cell->by[r] : nullptr, offers[i].run_secs,
                      r < oc.cell->by.size() ? &terms[r] : nullptr});
    asked.push_back(i);
  }
  // Stands in for a rate the cell has no part for, so that each ask points at something.
  static const Part kEmpty;
  for (bayes::PartAsk& a : asks)
    if (!a.part) a.part = &kEmpty;
  std::vector<Predictive> made(asks.size());
  bayes::part_posteriors(prior, asks, made);
  for (size_t k = 0; k < asked.size(); ++k) {
    // Results for the k-th asked offer start at 4 * k: for k = 1, made[4] to made[7] belong to
    // offer asked[1].
    const size_t i = asked[k];
    std::copy(made.begin() + static_cast<std::ptrdiff_t>(4 * k), made.begin() + static_cast<std::ptrdiff_t>(4 * k + 4),
              rates[i].begin());
    rates_.put(cells[i].cell, prior, offers[i].run_secs, rates[i]);
  }
  std::vector<OfferPosterior> out;
  out.reserve(offers.size());
  for (size_t i = 0; i < offers.size(); ++i)
    out.push_back(posterior_of(state_, prior, q.job.repo, q.job.check, offers[i], desc, offers[i].run_secs, cells[i],
                               cells[i].weight > 0 ? &rates[i] : nullptr));
  return out;
}

// Picks an offer and says how sure the pick is. The posteriors must match q.offers index by index.
// With no offers, or none within the budget, the result carries no pick, but the per-offer
// seconds, costs and chances are filled in as far as there are offers.
BayesQuote BayesModel::quote(const PlaceQuestion& q, const std::vector<OfferPosterior>& ps, bool explore,
                             ModelSeed seed) const {
  using namespace detail_bayes_model;
  const std::vector<Offer>& offers = q.offers;
  BayesQuote out;
  std::vector<Guess> summary;
  summary.reserve(offers.size());
  for (size_t i = 0; i < offers.size(); ++i) {
    summary.push_back(summary_guess(offers[i], ps[i]));
    out.secs.push_back(summary.back().secs);
    out.costs.push_back(summary.back().cost);
    out.judges.push_back(summary.back().p_judges);
  }
  if (offers.empty()) return out;
  std::vector<size_t> adm;
  // Without a budget every offer is admissible, and one that costs nothing stays so even when the
  // budget is spent.
  for (size_t i = 0; i < offers.size(); ++i)
    if (!q.job.budget_left || summary[i].cost <= static_cast<double>(*q.job.budget_left) || summary[i].cost == 0)
      adm.push_back(i);
  if (adm.empty()) {
    out.text = fmt::format("over the budget: every offer is predicted to cost more than the {} left today",
                           q.job.budget_left ? dollars(static_cast<double>(*q.job.budget_left), 3) : "nothing");
    return out;
  }
  out.best = least_key(offers, summary, adm);
  SplitMix rng(seed);
  const std::vector<OfferDraw> draws = offer_draws(ps);
  std::vector<Guess> chose = summary;
  size_t pick = out.best;
  // Exploring ranks by a single joint draw instead of the summaries, so an uncertain offer is
  // tried about as often as it might be the best.
  if (explore) {
    chose = draw_all(offers, draws, rng);
    pick = least_key(offers, chose, adm);
  }
  std::vector<int> wins(offers.size(), 0);
  // Repeats the choice on fresh draws to see how often each offer would win. These draws follow
  // the exploring one on the same generator, so the flag changes them too.
  for (int d = 0; d < kQuoteDraws; ++d) wins[least_key(offers, draw_all(offers, draws, rng), adm)] += 1;
  int top = 0;
  for (size_t i = 0; i < wins.size(); ++i) top = std::max(top, wins[i]);
  // The share of the most frequent winner, which need not be the pick: 130 wins of 200 give 0.65.
  out.sure = static_cast<double>(top) / kQuoteDraws;
  out.unsure = out.sure < kUnsureBelow;
  out.pick = pick;
  out.explored = pick != out.best;
  const Offer& po = offers[pick];
  const OfferPosterior& pp = ps[pick];
  // The expected time and cost come from the summary even when a draw made the pick, so the text
  // shows the model's best figures and not the luck of the draw.
  std::string text = fmt::format(
      "{}: expect {} (it says {}; {} runs here, {}), {}, completes {:.0f}% of runs; time at ${:.2f}/h (fixed)",
      po.backend, duration_text(po.start_latency + summary[pick].secs), duration_text(po.start_latency + po.run_secs),
      runs_text(pp.runs_here), job_on_machine_label(pp.job), dollars(summary[pick].cost, 3),
      100 * pp.judged_a / (pp.judged_a + pp.judged_b), kValueOfTimePerSec * 3600 / 1e6);
  // The other admissible offers, in the order that chose the pick.
  std::vector<size_t> order = adm;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return total_compare(cost_per_verdict(offers[a], chose[a]), cost_per_verdict(offers[b], chose[b])) < 0;
  });
  std::vector<OfferBelief> beliefs;
  beliefs.reserve(offers.size());
  // Filled for all offers because the order holds indices into the full list.
  for (size_t i = 0; i < offers.size(); ++i) beliefs.push_back(OfferBelief{summary[i].secs, summary[i].cost, 0, ""});
  std::erase(order, pick);
  const std::vector<std::string> others = estimate_lines(offers, beliefs, order);
  if (!others.empty()) text += fmt::format("; vs {}", fmt::join(others, ", "));
  text += fmt::format("; sure {:.0f}%", 100 * out.sure);
  if (!explore) text += "; not explored";
  else if (pick != out.best) text += fmt::format("; exploring (best known: {})", offers[out.best].backend);
  out.text = std::move(text);
  return out;
}

// Answers one question by its type. A question whose content does not fit the type gets no answer,
// not an error.
Result<std::optional<Answer>> BayesModel::guess(DecisionType type, const DecisionQuestion& q, ModelSeed seed) const {
  using namespace detail_bayes_model;
  switch (type) {
    case DecisionType::place: {
      const auto* p = std::get_if<PlaceQuestion>(&q);
      if (!p) return std::nullopt;
      // Nothing kept here depends on the seed, so asking again with another seed costs only the
      // draws.
      if (!memo_holds(*p)) {
        PlaceMemo m;
        m.version = version_;
        m.repo = p->job.repo;
        m.check = p->job.check;
        m.script = p->job.script;
        m.lockfiles = p->job.lockfiles;
        m.secs = p->job.demand.secs;
        m.offers = p->offers;
        m.posteriors = offer_posteriors(*p, p->offers);
        m.draws = offer_draws(m.posteriors);
        std::vector<OfferBelief> beliefs;
        beliefs.reserve(p->offers.size());
        for (size_t i = 0; i < p->offers.size(); ++i) {
          m.guesses.push_back(summary_guess(p->offers[i], m.posteriors[i]));
          beliefs.push_back(OfferBelief{m.guesses.back().secs, m.guesses.back().cost, m.posteriors[i].runs_here,
                                        job_on_machine_label(m.posteriors[i].job)});
        }
        m.how = fmt::format("expects {}", fmt::join(guess_lines(p->offers, beliefs), ", "));
        // Stored only when complete, so the memo is never seen half filled.
        memo_ = std::move(m);
      }
      OffersAnswer a;
      a.guesses = memo_->guesses;
      SplitMix rng(seed);
      // Drawn anew on each call; the summary guesses stay the same while the draws follow the
      // seed.
      a.drawn = draw_all(p->offers, memo_->draws, rng);
      return Answer{std::move(a), memo_->how};
    }
    case DecisionType::duration: {
      const auto* r = std::get_if<RunQuestion>(&q);
      if (!r) return std::nullopt;
      thread_local std::string key;
      const Runs* cell = find_cell(state_, bayes::key_in(key, "", {r->repo, r->check, r->backend}));
      const Description desc = or_described(job_description(state_, r->repo, r->check), [&] {
        return describe_check(r->check, r->quote.value_or(bayes::kJobDefaultSecs));
      });
      auto kit = state_.kits.find(r->backend);
      // A backend without a kit is treated as not ephemeral, so its cell counts as warm once it
      // has weight.
      const bool ephemeral = kit != state_.kits.end() && kit->second.ephemeral;
      const bool warm = !ephemeral && cell && bayes::cell_weight(*cell) > 0;
      const bayes::SigmaPrior prior = bayes::sigma_prior(state_);
      std::optional<std::array<Predictive, 4>> rates;
      // Kept: the run end this question is asked for is learned next, with
      // the same prior and, from the decision, the same quote.
      if (cell && bayes::cell_weight(*cell) > 0) rates = bayes::rate_posteriors(prior, *cell, r->quote, rates_, true);
      const std::optional<Predictive> pred = bayes::cell_predictive(
          state_, prior, cell, r->quote, job_on_machine(desc, r->size, ephemeral, warm), rates ? &*rates : nullptr);
      if (!pred) return std::nullopt;
      const std::array<double, 5> z = bayes::shape_z(global_shape(), cell ? &cell->shape : nullptr);
      return Answer{SpreadAnswer{bayes::predictive_quantiles(state_, *pred, z)},
                    "posterior predictive, in its learned shape"};
    }
    case DecisionType::green: {
      const auto* r = std::get_if<RunQuestion>(&q);
      if (!r) return std::nullopt;
      return Answer{ChanceAnswer{bayes::check_green_chance(state_, r->repo, r->check)}, "posterior mean"};
    }
    case DecisionType::value: {
      const auto* v = std::get_if<ValueQuestion>(&q);
      // Also turns away a NaN price.
      if (!v || !(v->price > 0)) return std::nullopt;
      // An unknown project answers from the prior, and asking does not create an entry for it.
      Normal belief{bayes::kValuePriorMean, 1.0};
      if (auto it = state_.value.find(v->project); it != state_.value.end()) belief = it->second.belief;
      // The chance that the project's value of time lies above the price, on the log scale. A
      // price at the mean gives 0.5; with variance 1, a price one log unit below gives z = 1 /
      // 1.118 = 0.89 and a chance of 0.81. The 0.25 equals the noise used when learning from
      // ratings.
      const double z = (belief.mean - std::log(std::max(v->price, 1e-9))) / std::sqrt(belief.var + 0.25);
      return Answer{ChanceAnswer{normal_cdf(z)}, "posterior"};
    }
    case DecisionType::class_: return std::nullopt;
  }
  return std::nullopt;
}

// No offers are given here, so they are rebuilt from the backends this check has run on, and the
// one with the least cost per verdict supplies the ETA. Without a cell that has weight and a known
// kit there is no estimate.
std::optional<Estimate> BayesModel::estimate(std::string_view repo, std::string_view check, ModelSeed seed) const {
  using namespace detail_bayes_model;
  const Description desc = or_described(job_description(state_, repo, check),
                                        [&] { return describe_check(check, bayes::kJobDefaultSecs); });
  PlaceQuestion q = estimate_question(state_, repo, check);
  const bayes::SigmaPrior prior = bayes::sigma_prior(state_);
  std::vector<OfferPosterior> ps;
  // The closing slash keeps a check named "test" from also matching "test2".
  const std::string prefix = fmt::format("{}/{}/", repo, check);
  // The cells are sorted by key, so those of one check lie side by side and the walk ends at the
  // first that does not match.
  for (auto it = state_.cells.lower_bound(prefix); it != state_.cells.end() && it->first.starts_with(prefix); ++it) {
    if (!(bayes::cell_weight(it->second) > 0)) continue;
    const std::string backend = it->first.substr(prefix.size());
    auto kit = state_.kits.find(backend);
    // Without a kit there is no price or start time to build an offer from.
    if (kit == state_.kits.end()) continue;
    const Kit& k = kit->second;
    Offer o;
    o.backend = backend;
    o.start_latency = k.start;
    o.cost = k.cost;
    o.price_per_min = k.price_per_min;
    o.min_billed_secs = k.min_billed_secs;
    o.ephemeral = k.ephemeral;
    o.size = k.size;
    const OfferCell oc{&it->second, bayes::cell_weight(it->second)};
    const std::array<Predictive, 4> rates = bayes::rate_posteriors(prior, it->second, std::nullopt, rates_, true);
    OfferPosterior p = posterior_of(state_, prior, repo, check, o, desc, std::nullopt, oc, &rates);
    // Set only after the posterior is made, which had no quote to use; the offer then states the
    // model's own median.
    o.run_secs = std::exp(p.mu);
    q.offers.push_back(std::move(o));
    ps.push_back(std::move(p));
  }
  if (q.offers.empty()) return std::nullopt;
  const double p_green = bayes::check_green_chance(state_, repo, check);
  // Never explores, so the pick is the best known offer and the seed affects only the confidence.
  const BayesQuote quote = this->quote(q, ps, false, seed);
  if (!quote.pick) return std::nullopt;
  const Offer& o = q.offers[*quote.pick];
  Estimate e;
  e.model = std::string(kName);
  e.why = fmt::format("{} {}: green {:.0f}%; {}", repo, check, 100 * p_green, quote.text);
  e.backend = o.backend;
  // Includes the wait for the machine to start, not just the run.
  e.duration_secs = o.start_latency + quote.secs[*quote.pick];
  e.p_green = p_green;
  e.confidence = quote.sure;
  e.size = o.size;
  return e;
}

nlohmann::json BayesModel::status() const {
  nlohmann::json s = nlohmann::json::object();
  s["kind"] = "bayesian (L1)";
  // Runs known only by a lower bound are counted apart and do not show here.
  s["runs_learned"] = state_.runs;
  return s;
}

Result<nlohmann::json> BayesModel::save_state() const { return write_bayes_state(state_); }

Status BayesModel::load_state(nlohmann::json value) {
  HX_ASSIGN(Bayes b, read_bayes_state(std::move(value)));
  state_ = std::move(b);
  // The dense shape and the kept posteriors derive from the old state, and the latter are looked
  // up by cell address, so both must go when the state is replaced.
  dense_.reset();
  rates_.clear();
  // Raised, not reset, so that a place memo made from the old state cannot match again.
  ++version_;
  return ok();
}

Status BayesModel::write_state_text(std::string& buf) const {
  write_bayes_text(buf, state_);
  return ok();
}

// Compares the inputs that offer_posteriors reads, besides the state itself, which the version
// stands for. An input added there must be added here and to the memo, or old answers would be
// given for new questions.
bool BayesModel::memo_holds(const PlaceQuestion& q) const {
  return memo_ && memo_->version == version_ && memo_->repo == q.job.repo && memo_->check == q.job.check &&
         memo_->script == q.job.script && memo_->lockfiles == q.job.lockfiles && memo_->secs == q.job.demand.secs &&
         memo_->offers == q.offers;
}

// Built on first use and then kept in step by learning, so it is rebuilt only after a load.
const bayes::DenseShape& BayesModel::global_shape() const {
  if (!dense_) dense_ = bayes::dense_shape(state_.shape);
  return *dense_;
}

// Carries the uncertainty of the mean (var_mu) but not the scatter between runs (sigma2), so draws
// differ by what is unknown about the offer, not by how uneven its runs are. The floors keep the
// square root and the gamma shapes valid.
OfferDraw offer_draw(const OfferPosterior& p) {
  return OfferDraw{p.mu, std::sqrt(std::max(p.var_mu, 0.0)), gamma_shape(std::max(p.judged_a, 0.001)),
                   gamma_shape(std::max(p.judged_b, 0.001))};
}

// Free functions over the two methods, for callers that hold a model by reference; they add no
// rules of their own.
OfferPosterior bayes_offer_posterior(const BayesModel& m, const PlaceQuestion& q, const Offer& offer) {
  return m.offer_posterior(q, offer);
}

BayesQuote bayes_quote(const BayesModel& m, const PlaceQuestion& q, const std::vector<OfferPosterior>& posteriors,
                       bool explore, ModelSeed seed) {
  return m.quote(q, posteriors, explore, seed);
}

}  // namespace halvorix::brain
