/*
 * Holds the deterministic rules around a decision: sort orders, selections of offers and
 * questions, cost estimates, the limits an offer must meet, and the loss of an answer once its
 * outcome is known. Estimates are matched to offers by position, and the selections of offers
 * return indices into the caller's offers or rows, so those lists must keep their order between
 * calls. For a placement, place_order filters rows by estimated cost, sorts them and passes them
 * through laws_of_offers, while place_pick finds a single best offer in one pass. answer_loss then
 * scores the answer against what happened.
 */
#include "brain/laws.hpp"

#include <algorithm>
#include <compare>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/offer_order.hpp"
#include "brain/score.hpp"
#include "core/clock.hpp"

namespace halvorix::brain {

namespace detail_laws {

constexpr double kLn10 = 2.302585092994046;
constexpr double kLn100 = 4.605170185988091;

// The finite test has to come before the clamp, because std::clamp hands a NaN back unchanged. The
// bounds also cap yes_no_loss: the worst case is -ln(0.01), about 4.605.
double clean_chance(double p) {
  if (!std::isfinite(p)) p = 0.5;
  return std::clamp(p, 0.01, 0.99);
}

// Needs p strictly between 0 and 1, or the logarithm may be infinite; answer_loss passes its
// chances through clean_chance first.
double yes_no_loss(double p, bool yes) { return yes ? -std::log(p) : -std::log(1 - p); }

bool never_explored(const DecisionJob& job) { return job.release || job.put_first || job.demand.urgent; }

}  // namespace detail_laws

// ---- orders -------------------------------------------------------------

void sort_floats(std::vector<double>& v) {
  // A total order ties only equal bits, so an unstable sort gives the same
  // list without the stable sort's buffer.
  std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
}

// Uses the same keys as fact_after_mark, known time and then id, so in a list sorted this way the
// facts after a mark form one run at the end.
bool fact_before(const core::Fact& a, const core::Fact& b) {
  const uint64_t ta = core::fact_known_time(a), tb = core::fact_known_time(b);
  if (ta != tb) return ta < tb;
  return a.id < b.id;
}

void sort_facts_for_fold(std::vector<core::Fact>& facts) { std::stable_sort(facts.begin(), facts.end(), fact_before); }

void sort_swaps_by_time(std::vector<Swap>& swaps) {
  std::stable_sort(swaps.begin(), swaps.end(), [](const Swap& a, const Swap& b) { return a.at < b.at; });
}

// Each entry of idx must be a valid index into values, as none is checked here. Equal values keep
// the order their indices had in idx.
void argsort_floats(std::vector<size_t>& idx, std::span<const double> values) {
  std::stable_sort(idx.begin(), idx.end(),
                   [&](size_t a, size_t b) { return total_compare(values[a], values[b]) < 0; });
}

void sort_optional_texts(std::vector<std::optional<std::string>>& v) {
  // std::optional orders an absent value before every text.
  std::stable_sort(v.begin(), v.end());
}

void sort_weighted_values(std::vector<std::pair<double, bool>>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    // For equal values false goes before true: (2, true), (1, true), (2, false) becomes (1, true),
    // (2, false), (2, true).
    if (int c = total_compare(a.first, b.first)) return c < 0;
    return !a.second && b.second;
  });
}

void sort_texts(std::vector<std::string>& v) { std::stable_sort(v.begin(), v.end()); }
void sort_texts(std::vector<std::string_view>& v) { std::stable_sort(v.begin(), v.end()); }
void sort_counts(std::vector<uint64_t>& v) { std::stable_sort(v.begin(), v.end()); }

// ---- selections ----------------------------------------------------------

std::vector<std::string> questions_held_by(std::span<const DecisionType> codes, const Board& board,
                                           std::string_view name) {
  std::vector<std::string> out;
  for (DecisionType q : codes)
    if (champion_of(board, q, "") == name) out.emplace_back(decision_type_word(q));
  return out;
}

std::vector<std::pair<double, double>> paired_values(
    std::span<const std::optional<std::map<std::string, double>>> maps, std::string_view first,
    std::string_view second) {
  std::vector<std::pair<double, double>> out;
  for (const auto& m : maps) {
    // A pair needs both names in the same map, so an absent map or a missing name drops that entry
    // whole and the result can be shorter than maps.
    if (!m) continue;
    auto a = m->find(std::string(first));
    auto b = m->find(std::string(second));
    if (a != m->end() && b != m->end()) out.emplace_back(a->second, b->second);
  }
  return out;
}

std::vector<std::pair<double, double>> versus_baseline_pairs(
    std::span<const std::optional<std::map<std::string, double>>> maps, std::string_view name) {
  return paired_values(maps, "baseline", name);
}

std::vector<DecisionType> questions_for_word(std::span<const DecisionType> codes, std::string_view word) {
  std::vector<DecisionType> out;
  for (DecisionType t : codes)
    if (word == "all" || decision_type_word(t) == word) out.push_back(t);
  return out;
}

std::vector<std::string> texts_for_word(std::span<const std::string> texts, std::string_view word) {
  std::vector<std::string> out;
  for (const std::string& t : texts)
    if (word == "all" || t == word) out.push_back(t);
  return out;
}

// The result follows the order of names, and a name no offer has adds nothing. A repeated name
// repeats its index: b, x, b over offers a, b gives 1, 1. laws_of_offers drops such repeats when
// the list is used as its order.
std::vector<size_t> offers_named(const nlohmann::json& names, std::span<const Offer> offers) {
  std::vector<size_t> out;
  if (!names.is_array()) return out;
  for (const auto& e : names) {
    if (!e.is_string()) continue;
    const auto& name = e.get_ref<const std::string&>();
    for (size_t i = 0; i < offers.size(); ++i)
      if (offers[i].backend == name) {
        out.push_back(i);
        // When several offers share a backend, only the first of them can be reached by name.
        break;
      }
  }
  return out;
}

std::vector<size_t> offers_numbered(const nlohmann::json& numbers, std::span<const Offer> offers) {
  std::vector<size_t> out;
  if (!numbers.is_array()) return out;
  for (const auto& e : numbers) {
    if (!e.is_number_integer()) continue;
    // The two integer kinds are read apart because a large unsigned number read as int64_t could
    // turn negative, and a negative one cast to unsigned would turn huge. A float such as 1.0 is
    // already skipped above.
    if (e.is_number_unsigned()) {
      const uint64_t n = e.get<uint64_t>();
      if (n < offers.size()) out.push_back(static_cast<size_t>(n));
    } else {
      const int64_t n = e.get<int64_t>();
      if (n >= 0 && static_cast<uint64_t>(n) < offers.size()) out.push_back(static_cast<size_t>(n));
    }
  }
  return out;
}

std::vector<std::string> rate_keys(const std::map<std::string, nlohmann::json>& keys) {
  std::vector<std::string> out;
  for (const auto& [k, v] : keys) {
    if (!k.starts_with("r:")) continue;
    std::string rest = k.substr(2);
    // With keys r:a, r:a|b and s:c only a is returned: the prefix is cut off, and a rest holding a
    // bar is passed over.
    if (rest.find('|') != std::string::npos) continue;
    out.push_back(std::move(rest));
  }
  return out;
}

// ---- offers ----------------------------------------------------------------

double offer_cost(const Offer& o, double secs) {
  // Without a price per minute the offer's fixed cost stands, whatever secs is. Otherwise started
  // minutes are billed in full, with the minimum applied first: 61 seconds at 5 a minute with a
  // minimum of 60 cost 10, and 20 seconds cost 5. A NaN duration is billed as the minimum.
  if (o.price_per_min == 0) return static_cast<double>(o.cost);
  const double billed = std::isnan(secs) ? static_cast<double>(o.min_billed_secs)
                                         : std::fmax(secs, static_cast<double>(o.min_billed_secs));
  return std::ceil(billed / 60) * static_cast<double>(o.price_per_min);
}

std::vector<double> offer_value(std::span<const size_t> idx, std::span<const Offer> offers) {
  std::vector<double> out;
  for (size_t i : idx) {
    // A skipped index leaves no gap, so the values line up with idx only when all its indices are
    // in range.
    if (i >= offers.size()) continue;
    const Offer& o = offers[i];
    // Time is priced at 10,000,000 an hour, about 2777.78 a second. A latency of 6 and a run of 30
    // seconds come to 100,000, and a cost of 500 makes 100,500.
    out.push_back((o.start_latency + o.run_secs) * (10'000'000.0 / 3600.0) + static_cast<double>(o.cost));
  }
  return out;
}

std::vector<OfferEstimate> estimate_from_cells(std::span<const DurationCell> cells, std::span<const Offer> offers) {
  std::vector<OfferEstimate> out;
  const size_t n = std::min(cells.size(), offers.size());
  for (size_t i = 0; i < n; ++i) {
    const DurationCell& c = cells[i];
    // The exponential of a mean of logs is the geometric mean, so one very long run pulls it up
    // less than it would an arithmetic mean.
    const double secs = std::exp(c.mean_log);
    out.push_back(OfferEstimate{secs, offer_cost(offers[i], secs), c.green / (c.green + c.red)});
  }
  return out;
}

std::vector<OfferEstimate> score_offers(std::span<const DurationCell> cells, std::span<const Offer> offers,
                                        double value_per_sec) {
  std::vector<OfferEstimate> out = estimate_from_cells(cells, offers);
  for (size_t i = 0; i < out.size(); ++i) {
    OfferEstimate& e = out[i];
    // At this point third still holds the green share from estimate_from_cells; the next statement
    // overwrites it with the score. A NaN share, as from 0/0, counts as the floor.
    const double chance = std::isnan(e.third) ? kJudgeChanceFloor : std::fmax(e.third, kJudgeChanceFloor);
    // Dividing by the chance spreads the price of one try over the tries expected per success.
    // Cost 10, 25 seconds in all at 2 a second and a chance of 0.5 give 60 / 0.5 = 120.
    e.third = (e.cost + value_per_sec * (e.secs + offers[i].start_latency)) / chance;
  }
  return out;
}

std::vector<OfferEstimate> estimate_from_guesses(std::span<const OfferGuess> guesses, std::span<const Offer> offers) {
  std::vector<OfferEstimate> out;
  const size_t n = std::min(guesses.size(), offers.size());
  for (size_t i = 0; i < n; ++i) {
    const OfferGuess& g = guesses[i];
    double secs = offers[i].run_secs;
    // Without a guess the offer's own run_secs stands, and a guess that is not finite counts as
    // one second. The clamp holds the result between 1 second and e^14, about 1.2 million seconds,
    // so the exponential cannot overflow.
    if (g.log_secs) secs = std::isfinite(*g.log_secs) ? std::exp(std::clamp(*g.log_secs, 0.0, 14.0)) : 1.0;
    const double p = g.green ? std::clamp(*g.green, 0.0, 1.0) : 1.0;
    out.push_back(OfferEstimate{secs, offer_cost(offers[i], secs), p});
  }
  return out;
}

// The indices returned count from the start of offers, not from begin. A cost equal to the budget
// still passes, and without a budget the whole range does.
std::vector<size_t> offers_within_budget(std::span<const Offer> offers, size_t begin, size_t end,
                                         std::optional<uint64_t> budget) {
  std::vector<size_t> out;
  for (size_t i = begin; i < end && i < offers.size(); ++i)
    if (!budget || offers[i].cost <= *budget) out.push_back(i);
  return out;
}

namespace detail_laws {

bool estimate_within_budget(const Guess& row, std::optional<uint64_t> budget) {
  // A NaN cost fails the comparison, so such a row is refused under a budget but passes without
  // one.
  return !budget || row.cost <= static_cast<double>(*budget);
}

}  // namespace detail_laws

std::vector<size_t> estimates_within_budget(std::span<const Guess> rows, size_t begin, size_t end,
                                            std::optional<uint64_t> budget) {
  std::vector<size_t> out;
  for (size_t i = begin; i < end && i < rows.size(); ++i)
    if (detail_laws::estimate_within_budget(rows[i], budget)) out.push_back(i);
  return out;
}

std::vector<std::pair<double, bool>> keep_positive_finite(std::span<const std::pair<double, bool>> v) {
  std::vector<std::pair<double, bool>> out;
  for (const auto& p : v)
    if (std::isfinite(p.first) && p.first > 0) out.push_back(p);
  return out;
}

std::vector<double> log_positive_finite(std::span<const double> v) {
  std::vector<double> out;
  for (double x : v)
    if (std::isfinite(x) && x > 0) out.push_back(std::log(x));
  return out;
}

// ---- the place order and the laws ------------------------------------------

std::vector<size_t> laws_of_offers(const DecisionJob& job, std::span<const Offer> offers,
                                   std::span<const size_t> order) {
  std::vector<size_t> out;
  std::vector<bool> seen(offers.size(), false);
  for (size_t i : order) {
    if (i >= offers.size() || seen[i]) continue;
    // Marked before the limits are tested, so a repeated index is passed over whether its offer
    // was kept or refused. The offers that remain keep their places relative to each other.
    seen[i] = true;
    const Offer& o = offers[i];
    if (job.release && o.market == Market::spot) continue;
    if (job.budget_left && o.cost != 0 && o.cost > *job.budget_left) continue;
    out.push_back(i);
  }
  return out;
}

std::vector<size_t> place_order(const DecisionJob& job, std::span<const Offer> offers, std::span<const Guess> rows) {
  // The budget is applied twice on different figures: here to the estimated cost in the row, and
  // in laws_of_offers to the cost the offer itself states. An offer must pass both.
  std::vector<size_t> cand = estimates_within_budget(rows, 0, std::min(rows.size(), offers.size()), job.budget_left);
  sort_candidates(cand, offers, rows);
  return laws_of_offers(job, offers, cand);
}

std::optional<size_t> place_pick(const DecisionJob& job, std::span<const Offer> offers, std::span<const Guess> rows) {
  // The order is total, so the first of the stable order is the least
  // lawful candidate, the earliest of equals.
  std::optional<size_t> best;
  const size_t n = std::min(rows.size(), offers.size());
  for (size_t i = 0; i < n; ++i) {
    // These three tests repeat those of place_order and laws_of_offers. A change to one side needs
    // the same change on the other, or the pick is no longer the head of the order.
    if (!detail_laws::estimate_within_budget(rows[i], job.budget_left)) continue;
    const Offer& o = offers[i];
    if (job.release && o.market == Market::spot) continue;
    if (job.budget_left && o.cost != 0 && o.cost > *job.budget_left) continue;
    if (!best || place_offer_order(offers, rows, i, *best)) best = i;
  }
  return best;
}

// ---- scores ------------------------------------------------------------------

std::optional<ScoredGuess> answer_loss(std::span<const Offer> offers, const Answer& answer, const Outcome& outcome) {
  using namespace detail_laws;
  // Stays empty when the answer's type does not fit the outcome's. The kind set below tells how
  // the loss arose: 0 an exact duration, 1 a duration that is not exact, 2 a chance, 3 a
  // placement, 4 a loss that was not finite.
  std::optional<ScoredGuess> out;
  if (const auto* po = std::get_if<PlaceOutcome>(&outcome)) {
    const auto* a = std::get_if<OffersAnswer>(&answer.kind);
    if (!a || po->acted >= offers.size() || po->acted >= a->guesses.size()) return std::nullopt;
    const Offer& o = offers[po->acted];
    const Guess& row = a->guesses[po->acted];
    // A recorded cost wins; otherwise the actual seconds are billed by the offer's own terms.
    const double realized_cost = po->cost ? *po->cost : offer_cost(o, po->secs);
    const double p = clean_chance(row.p_judges);
    const double predicted = row.cost + (o.start_latency + row.secs) * kValueOfTimePerSec;
    const double realized = realized_cost + (po->secs + o.start_latency) * kValueOfTimePerSec;
    ScoredGuess s;
    s.kind = 3;
    // The record keeps the chance as it was given; only the loss uses the cleaned one.
    s.p = row.p_judges;
    s.outcome = po->judged;
    s.y = po->secs;
    s.start_latency = o.start_latency;
    // The error is the same for too high and too low: 200 predicted against 100 realized gives ln
    // 2, about 0.693, as does 50. It is capped at a factor of ten and has no part in the loss.
    s.log_error = std::fmin(std::fabs(std::log(std::fmax(predicted, 0.001) / std::fmax(realized, 0.001))), kLn10);
    s.loss = yes_no_loss(p, po->judged);
    out = s;
  } else if (const auto* d = std::get_if<DurationOutcome>(&outcome)) {
    ScoredGuess s;
    if (const auto* sp = std::get_if<SpreadAnswer>(&answer.kind)) {
      s.q = sp->q;
    } else if (const auto* pt = std::get_if<SecondsAnswer>(&answer.kind)) {
      const double l = std::log(std::fmax(pt->secs, 0.001));
      // A single figure becomes a spread with no width, all five quantiles at the same log, so the
      // scoring below can treat both answer types alike; fallback marks it.
      s.q = Quantiles{l, l, l, l, l};
      s.fallback = true;
    } else {
      return std::nullopt;
    }
    const double x = std::log(std::fmax(d->secs, 0.001));
    // An exact duration is scored by the mass within 0.05 of its log: for 100 seconds, roughly
    // 95.1 to 105.1. One that is not exact is scored by the mass above it.
    const double prob = d->exact ? pit_from_quantiles(s.q, x + 0.05) - pit_from_quantiles(s.q, x - 0.05)
                                 : 1 - pit_from_quantiles(s.q, x);
    s.kind = d->exact ? 0 : 1;
    s.y = d->secs;
    // The floor of 0.01 keeps the logarithm finite and caps the loss at about 4.605. A mass of
    // 0.25 costs about 1.386.
    s.loss = -std::log(std::fmin(std::fmax(prob, 0.01), 1.0));
    out = s;
  } else if (const auto* yn = std::get_if<YesNoOutcome>(&outcome)) {
    const auto* c = std::get_if<ChanceAnswer>(&answer.kind);
    if (!c) return std::nullopt;
    ScoredGuess s;
    s.kind = 2;
    s.p = c->p;
    s.outcome = yn->yes;
    s.loss = yes_no_loss(clean_chance(c->p), yn->yes);
    out = s;
  } else if (const auto* co = std::get_if<ClassOutcome>(&outcome)) {
    const auto* c = std::get_if<ClassAnswer>(&answer.kind);
    if (!c) return std::nullopt;
    auto it = c->chances.find(co->cls);
    // A class the answer left out counts as chance 0, which clean_chance raises to 0.01: the loss
    // is about 4.605 if it came true and 0.01 if not.
    const double p = it == c->chances.end() ? 0.0 : it->second;
    ScoredGuess s;
    s.kind = 2;
    s.p = p;
    s.outcome = co->yes;
    s.loss = yes_no_loss(clean_chance(p), co->yes);
    out = s;
  }
  if (out && !std::isfinite(out->loss)) {
    out->kind = 4;
    // Equals the largest loss the 0.01 floors allow, so such an answer counts as badly as a
    // confident miss.
    out->loss = kLn100;
  }
  return out;
}

// ---- progress ----------------------------------------------------------------

std::string day_text(uint64_t secs) { return core::format_day(secs); }

std::string progress_text(const Progress& p) {
  if (p.caught_up && !p.through) return "caught up (no facts yet)";
  if (p.caught_up) return fmt::format("caught up to {}", *p.through);
  // Both conditions are needed: with no mark yet but 10 days to go, the text is "replaying, 0 of
  // 10 days".
  if (!p.through && p.days_total.n == 0) return "not started";
  return fmt::format("replaying, {} of {} days{}", p.days_done.n, p.days_total.n,
                     p.through ? fmt::format(" (through {})", day_text(*p.through)) : std::string());
}

}  // namespace halvorix::brain
