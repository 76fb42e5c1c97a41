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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// ---- selections ----------------------------------------------------------

// The codes whose word is `word`, or every code for "all".
std::vector<DecisionType> questions_for_word(std::span<const DecisionType> codes, std::string_view word);
std::vector<std::string> texts_for_word(std::span<const std::string> texts, std::string_view word);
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
