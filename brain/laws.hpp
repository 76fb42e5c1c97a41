#pragma once
// The host's small rules over offers, answers and outcomes: the orders the
// brain sorts by (floats in the IEEE 754 total order, facts by known time
// and id, swaps by time; every sort stable), the selections by question
// word and offer name, an offer's billed cost and yardstick value, the
// budget filters, the place order of an answer, the laws every placement
// order obeys, the loss of an answer once its outcome is known, and the
// progress text. Pure functions; none fails.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "brain/board.hpp"
#include "brain/board_marks.hpp"
#include "brain/decision.hpp"
#include "brain/head.hpp"
#include "core/fact.hpp"

namespace halvorix::brain {

// ---- orders -------------------------------------------------------------

void sort_floats(std::vector<double>& v);
// Ascending by known time, then id byte by byte.
void sort_facts_for_fold(std::vector<core::Fact>& facts);
void sort_swaps_by_time(std::vector<Swap>& swaps);
// The indexes ordered by the floats they name.
void argsort_floats(std::vector<size_t>& idx, std::span<const double> values);
// Whether (known time, id) of a lies before that of b.
bool fact_before(const core::Fact& a, const core::Fact& b);
// Absent values first, then the texts byte by byte.
void sort_optional_texts(std::vector<std::optional<std::string>>& v);
// By value in the float total order, then a false flag before a true one.
void sort_weighted_values(std::vector<std::pair<double, bool>>& v);
void sort_texts(std::vector<std::string>& v);
void sort_texts(std::vector<std::string_view>& v);
void sort_counts(std::vector<uint64_t>& v);

// ---- selections ----------------------------------------------------------

// The codes whose word is `word`, or every code for "all".
std::vector<DecisionType> questions_for_word(std::span<const DecisionType> codes, std::string_view word);
std::vector<std::string> texts_for_word(std::span<const std::string> texts, std::string_view word);
// The records (each naming a question word in `question`) made for "all"
// or for the word.
template <class R>
std::vector<R> records_for_question(std::span<const R> records, std::string_view word) {
  std::vector<R> out;
  for (const R& r : records)
    if (r.question == "all" || r.question == word) out.push_back(r);
  return out;
}
// The words of the questions among `codes` whose seat the named model holds.
std::vector<std::string> questions_held_by(std::span<const DecisionType> codes, const Board& board,
                                           std::string_view name);
// The value pairs of the entries with that name, in order.
template <class A, class B>
std::vector<std::pair<A, B>> entries_named(std::span<const std::tuple<std::string, A, B>> entries,
                                           std::string_view name) {
  std::vector<std::pair<A, B>> out;
  for (const auto& [n, a, b] : entries)
    if (n == name) out.emplace_back(a, b);
  return out;
}
// For each present map holding both names, (value of first, value of second).
std::vector<std::pair<double, double>> paired_values(
    std::span<const std::optional<std::map<std::string, double>>> maps, std::string_view first,
    std::string_view second);
// paired_values with "baseline" first.
std::vector<std::pair<double, double>> versus_baseline_pairs(
    std::span<const std::optional<std::map<std::string, double>>> maps, std::string_view name);
// The feature vectors and targets of the records whose target reads, aligned;
// every record's features are made.
struct TrainingRows {
  std::vector<std::vector<double>> features;
  std::vector<double> targets;
};
template <class R, class Features, class Target>
TrainingRows training_rows(std::span<const R> records, Features features_of, Target target_of) {
  TrainingRows out;
  for (const R& r : records) {
    std::vector<double> f = features_of(r);
    std::optional<double> t = target_of(r);
    if (!t) continue;
    out.features.push_back(std::move(f));
    out.targets.push_back(*t);
  }
  return out;
}
// For each element of the array that names an offer's backend, the first
// such offer's index.
std::vector<size_t> offers_named(const nlohmann::json& names, std::span<const Offer> offers);
// Each element that is a whole number below the number of offers.
std::vector<size_t> offers_numbered(const nlohmann::json& numbers, std::span<const Offer> offers);
// The rest of each key "r:x" holding no "|" after the prefix.
std::vector<std::string> rate_keys(const std::map<std::string, nlohmann::json>& keys);

// ---- offers ----------------------------------------------------------------

// With a per-minute price: started minutes of max(secs, min_billed_secs)
// times the price (NaN seconds count as the minimum); else the fixed cost.
double offer_cost(const Offer& o, double secs);
// (start_latency + run_secs) at 10 dollars an hour, plus the cost.
std::vector<double> offer_value(std::span<const size_t> idx, std::span<const Offer> offers);
// One estimate per guess and offer: seconds, cost and chance of green.
struct OfferEstimate {
  double secs = 0;
  double cost = 0;
  double third = 0;
};
// A model's guess for one offer: optionally a log run time, a chance of green.
struct OfferGuess {
  std::optional<double> log_secs;
  std::optional<double> green;
};
// The Bayesian model's belief for one offer: the mean of ln run seconds and
// the counts of a Beta belief in green (green first).
struct DurationCell {
  double mean_log = 0;
  double green = 0;
  double red = 0;
};
// Seconds e^mean_log, their cost, and green / (green + red) (NaN for no counts).
std::vector<OfferEstimate> estimate_from_cells(std::span<const DurationCell> cells, std::span<const Offer> offers);
// As estimate_from_cells, the third value the score (cost + value_per_sec *
// (secs + start_latency)) / max(chance, 0.05), a NaN chance counting as 0.05.
std::vector<OfferEstimate> score_offers(std::span<const DurationCell> cells, std::span<const Offer> offers,
                                        double value_per_sec);
std::vector<OfferEstimate> estimate_from_guesses(std::span<const OfferGuess> guesses, std::span<const Offer> offers);
std::vector<size_t> offers_within_budget(std::span<const Offer> offers, size_t begin, size_t end,
                                         std::optional<uint64_t> budget);
std::vector<size_t> estimates_within_budget(std::span<const Guess> rows, size_t begin, size_t end,
                                            std::optional<uint64_t> budget);
std::vector<std::pair<double, bool>> keep_positive_finite(std::span<const std::pair<double, bool>> v);
std::vector<double> log_positive_finite(std::span<const double> v);

// ---- the place order and the laws of offers --------------------------------

// The rows' ranking within the budget, best first, the laws applied.
std::vector<size_t> place_order(const DecisionJob& job, std::span<const Offer> offers, std::span<const Guess> rows);
// The first offer of the place order, found without ordering the rest.
std::optional<size_t> place_pick(const DecisionJob& job, std::span<const Offer> offers, std::span<const Guess> rows);
// In order: in range, not named before, not spot for a release, within the
// budget left (a free offer always is).
std::vector<size_t> laws_of_offers(const DecisionJob& job, std::span<const Offer> offers,
                                   std::span<const size_t> order);

// ---- scores ------------------------------------------------------------------

struct PlaceOutcome {
  size_t acted = 0;
  double secs = 0;
  bool judged = true;
  std::optional<double> cost;  // the actual cost, micro-dollars
};
struct DurationOutcome {
  double secs = 0;
  bool exact = true;  // else a lower bound
};
struct YesNoOutcome {
  bool yes = false;
};
struct ClassOutcome {
  std::string cls;
  bool yes = false;
};
using Outcome = std::variant<PlaceOutcome, DurationOutcome, YesNoOutcome, ClassOutcome>;

// A scored guess: kind 0 an exact duration against five log-second points,
// 1 a lower bound, 2 a chance, 3 a place row, 4 a loss that was not finite.
struct ScoredGuess {
  uint8_t kind = 4;
  double y = 0;  // observed seconds
  Quantiles q;   // kinds 0 and 1
  double p = 0;  // kinds 2 and 3, before cleaning
  bool outcome = false;
  double log_error = 0;  // kind 3: the cost error
  double start_latency = 0;
  double loss = 0;
  bool fallback = false;
};

// The loss of an answer, or none when its kind does not fit the outcome.
std::optional<ScoredGuess> answer_loss(std::span<const Offer> offers, const Answer& answer, const Outcome& outcome);

// ---- progress ----------------------------------------------------------------

std::string progress_text(const Progress& p);
// "YYYY-MM-DD" of a UNIX time (UTC).
std::string day_text(uint64_t secs);

}  // namespace halvorix::brain
