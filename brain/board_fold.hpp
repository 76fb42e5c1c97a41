#pragma once
// How facts change a board, one at a time in time order: the observations
// of run ends, fix feedback and ratings (scored by every answering model
// and filed as evidence units), the place outcome of an open decision (its
// cost, the off-policy sums, the ledger, the slice's evidence unit), the
// closing of gathered units, the record keeping of decisions, run starts and
// signatures, the card coverage, every model's learning and the watermark.
// Every finished unit goes to the champion test of its seat, whose swaps
// the fold gives back.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brain/board.hpp"
#include "brain/laws.hpp"
#include "brain/state.hpp"
#include "core/fact.hpp"

namespace halvorix::brain {

inline constexpr double kUnitLossScale = 4.605170185988091;  // ln 100

// ---- the fold --------------------------------------------------------------

// Folds one fact (whatever the watermark says: the caller skips the facts
// at or before it) and moves the watermark to it; gives the swaps it made.
std::vector<Swap> fold_fact(BrainState& s, const core::Fact& f);
// The record keeping: signatures, run starts and ends, installed models,
// decisions opened, counted and kept for rating.
void fold_bookkeeping(Board& b, const core::Fact& f);

// ---- observations ------------------------------------------------------------

struct Observation {
  DecisionType question = DecisionType::duration;
  Outcome outcome;
  DecisionQuestion context;
  std::string repo;
  std::optional<std::string> change_key;
  bool placed = false;  // a run of an open placement decision not yet scored
  // A rating's decision and the two offers it compares (acted, other).
  std::string decision;
  std::optional<std::pair<size_t, size_t>> compared;
};

// The observations a fact gives (check_end, fix_feedback, rating).
std::vector<Observation> fold_feedback(const Board& b, const core::Fact& f);
// The offers of a fact's data "offers"; empty when they do not read. While
// fold_fact folds that fact they are read once and copied.
std::vector<Offer> read_fact_offers(const core::Fact& f);
// A model's scored guess on an observation (none: it abstained, panicked or
// broke a law of answers).
std::optional<ScoredGuess> observation_guess(const BrainModel& m, const Observation& o, std::string_view key);

// ---- scores and gathered units -------------------------------------------------

void score_add(Score& s, const ScoredGuess& g, bool replayed, uint64_t fallback);
// Scores one observation and files its losses as a unit (or in its gathered
// unit when it has a change key).
std::vector<Swap> score_outcome(Board& b, DecisionType q, std::string_view repo,
                                const std::optional<std::string>& change_key,
                                const std::map<std::string, ScoredGuess>& guesses,
                                const std::map<std::string, uint64_t>& versions,
                                const std::set<std::string>& replayed, const core::Fact& f);
void score_place(Board& b, const std::map<std::string, ScoredGuess>& guesses);
// The units a verdict completes, and once an hour those a day quiet.
std::vector<Swap> close_gathered(Board& b, const core::Fact& f);

// ---- place outcomes ------------------------------------------------------------

struct PlaceContext {
  std::vector<Offer> offers;
  std::map<std::string, std::vector<Guess>> guesses;  // by model key
  PlaceOutcome outcome;
  bool scored = false;  // already scored before this fact
};

struct PlaceResult {
  std::optional<PlaceContext> context;
  std::vector<Swap> swaps;
};

PlaceResult place_outcome(Board& b, const core::Fact& f, const std::map<std::string, uint64_t>& versions);
std::vector<size_t> admissible_offers(std::span<const size_t> order, std::span<const Offer> offers, bool no_spot,
                                      std::optional<uint64_t> ceiling);

// ---- the ledger --------------------------------------------------------------

void add_backend_outcome(Ledger& l, std::string_view backend, double cost, double wait, double run, bool judged);
void add_policy_outcome(Ledger& l, double cost, double wait, double run, double weight,
                        std::span<const std::pair<std::string, bool>> policies);

// ---- sequential evidence -------------------------------------------------------

// Feeds one finished unit to its seat's tenant scope and repo scope.
std::vector<Swap> observe_unit(Board& b, std::string_view key, const Gathered& unit, double scale);
// Resets every scope whose champion is no longer run.
std::vector<Swap> unseat_missing(Board& b, std::span<const std::string> names, uint64_t now);
// The brain_swap fact of a swap.
core::Fact swap_fact(const Swap& s, std::string_view tenant);

}  // namespace halvorix::brain
