#pragma once
// A tenant's champion and challenger board: one seat per decision type with
// its tenant-wide and per-repo scopes (board_marks.hpp), each model's
// score, the off-policy sums and the ledger of what decisions cost; the
// decisions still waiting for their outcome, the rated decisions, the
// failure signatures, runs in flight, the gathering units, the weekly tally
// of deciders and the fact coverage of the cards. The board changes only by
// folding facts (board_fold.hpp), so it is a function of the facts folded.
//
// The records' text forms (brain/state.json) are read by board_text.hpp;
// every record writes all its fields in declared order.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "brain/board_marks.hpp"
#include "brain/decision.hpp"
#include "brain/head.hpp"
#include "brain/record_types.hpp"
#include "brain/score.hpp"
#include "brain/versus.hpp"

namespace halvorix::brain {

// Off-policy sums of one policy's picks on the logged decisions.
struct Ope {
  uint64_t n = 0;
  uint64_t slice = 0;
  uint64_t matched = 0;
  double w = 0;
  double w2 = 0;
  double wr = 0;
  double dr = 0;
  friend bool operator==(const Ope&, const Ope&) = default;
};

// The decisions placed on one backend.
struct LedgerBackend {
  uint64_t n = 0;
  uint64_t judged = 0;
  double cost = 0;  // micro-dollars
  double wait = 0;  // seconds
  double run = 0;   // seconds
  friend bool operator==(const LedgerBackend&, const LedgerBackend&) = default;
};

// The decisions as one policy would have made and priced them.
struct Policy {
  uint64_t n = 0;
  double cost = 0;
  double secs = 0;
  friend bool operator==(const Policy&, const Policy&) = default;
};

struct Ledger {
  std::map<std::string, LedgerBackend> backends;
  std::map<std::string, Policy> policies;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

// One model's running score on one decision type.
struct Score {
  uint64_t n = 0;
  double sum = 0;
  uint64_t replayed = 0;
  uint64_t live = 0;
  uint64_t fallback = 0;
  uint64_t finished = 0;
  double quantile = 0;
  double ln_err = 0;
  uint64_t censored = 0;
  double censored_sum = 0;
  DistCalib dist;
  Calib calib;
  friend bool operator==(const Score&, const Score&) = default;
};

// The board of one decision type.
struct Seat {
  Scope tenant;
  std::map<std::string, Scope> repos;
  std::map<std::string, Score> scores;
  uint64_t units = 0;
  uint64_t runs = 0;
  uint64_t censored = 0;
  std::map<std::string, Ope> ope;  // by model key "{name}@{semver}"
  Ope logged;
  Ledger ledger;
  std::map<std::string, Versus> versus;
  friend bool operator==(const Seat&, const Seat&) = default;
};

// The seats, keyed by decision type (written in the types' order).
struct SeatMap {
  std::map<DecisionType, Seat> by_type;
  friend bool operator==(const SeatMap&, const SeatMap&) = default;
};

// A placement decision waiting for its outcome.
struct Open {
  std::string repo;
  std::vector<Offer> offers;
  std::string decided_by;
  std::map<std::string, std::vector<Guess>> guesses;  // by model key
  std::optional<Usize> acted;
  std::optional<double> propensity;
  bool slice = false;
  std::map<std::string, Usize> picks;  // by model key
  std::vector<Usize> allowed;
  bool scored = false;
  friend bool operator==(const Open&, const Open&) = default;
};

// A decision with an acted offer, kept for a later rating of its trade-off.
struct Rated {
  std::string id;
  std::string project;
  std::vector<Offer> offers;
  Usize acted;
  friend bool operator==(const Rated&, const Rated&) = default;
};

struct Failure {
  std::string repo;
  std::string check;
  std::string what;
  std::string fingerprint;
  std::string sample;
  std::string rules;
  friend bool operator==(const Failure&, const Failure&) = default;
};

struct Board {
  SeatMap seats;
  std::set<std::string> installed;  // "{name}@{semver}" seen installed
  std::deque<Swap> swaps;           // oldest first, at most 50
  std::map<uint64_t, std::map<std::string, uint64_t>> weeks;  // week -> "{decider} {reason}" -> count
  std::map<std::string, Open> open;
  std::deque<std::string> open_order;
  std::deque<Rated> rated;
  std::map<std::string, Failure> signatures;
  std::map<std::string, uint64_t> starts;
  std::deque<std::string> start_order;
  std::map<std::string, Gathered> gathering;
  uint64_t next_sweep = 0;
  Coverage coverage;
  friend bool operator==(const Board&, const Board&) = default;
};

// The board's bounds.
inline constexpr size_t kBoardSwaps = 50;
inline constexpr size_t kBoardWeeks = 8;
inline constexpr size_t kBoardOpen = 2000;
inline constexpr size_t kBoardRated = 500;
inline constexpr size_t kBoardSignatures = 5000;
inline constexpr size_t kBoardStarts = 5000;

// The top record of brain/state.json.
struct Kept {
  Head head;
  Board board;
  std::map<std::string, nlohmann::json> models;
  friend bool operator==(const Kept&, const Kept&);
};

// The evaluation slice of an install (host/brain/slice.json).
struct Slice {
  double share = 0;
  std::string why;
  std::string who;
  uint64_t at = 0;
  friend bool operator==(const Slice&, const Slice&) = default;
};

// The champion of a decision type at a repo: the repo scope's own, else
// the tenant scope's, else "baseline". The empty repo asks for the tenant.
std::string champion_of(const Board& b, DecisionType q, std::string_view repo);
// Whether the decision type's tenant scope names a champion of its own.
bool seat_has_holder(const Board& b, DecisionType q);
// The seat of a type, made empty when absent.
Seat& seat_mut(Board& b, DecisionType q);
const Seat* seat_of(const Board& b, DecisionType q);

}  // namespace halvorix::brain

HX_BRAIN_SHAPE(Ope, "Ope", key("n", &R::n, must), key("slice", &R::slice, must), key("matched", &R::matched, must),
               key("w", &R::w, must), key("w2", &R::w2, must), key("wr", &R::wr, must), key("dr", &R::dr, must));
HX_BRAIN_SHAPE(LedgerBackend, "Backend", key("n", &R::n, must), key("judged", &R::judged, must),
               key("cost", &R::cost, must), key("wait", &R::wait, must), key("run", &R::run, must));
HX_BRAIN_SHAPE(Policy, "Policy", key("n", &R::n, must), key("cost", &R::cost, must), key("secs", &R::secs, must));
HX_BRAIN_SHAPE(Ledger, "Ledger", key("backends", &R::backends, must), key("policies", &R::policies, must));
HX_BRAIN_SHAPE(Score, "Score", key("n", &R::n, must), key("sum", &R::sum, must), key("replayed", &R::replayed, must),
               key("live", &R::live, must), key("fallback", &R::fallback), key("finished", &R::finished),
               key("quantile", &R::quantile), key("ln_err", &R::ln_err), key("censored", &R::censored),
               key("censored_sum", &R::censored_sum), key("dist", &R::dist), key("calib", &R::calib));
HX_BRAIN_SHAPE(Seat, "Seat", key("tenant", &R::tenant, must), key("repos", &R::repos, must),
               key("scores", &R::scores, must), key("units", &R::units, must), key("runs", &R::runs),
               key("censored", &R::censored), key("ope", &R::ope), key("logged", &R::logged),
               key("ledger", &R::ledger), key("versus", &R::versus));
HX_BRAIN_SHAPE(Open, "Open", key("repo", &R::repo, must), key("offers", &R::offers, must),
               key("decided_by", &R::decided_by), key("guesses", &R::guesses, must), key("acted", &R::acted),
               key("propensity", &R::propensity), key("slice", &R::slice), key("picks", &R::picks),
               key("allowed", &R::allowed), key("scored", &R::scored));
HX_BRAIN_SHAPE(Rated, "Rated", key("id", &R::id, must), key("project", &R::project, must),
               key("offers", &R::offers, must), key("acted", &R::acted, must));
HX_BRAIN_SHAPE(Failure, "Failure", key("repo", &R::repo, must), key("check", &R::check, must),
               key("what", &R::what, must), key("fingerprint", &R::fingerprint, must),
               key("sample", &R::sample, must), key("rules", &R::rules, must));
HX_BRAIN_SHAPE(Board, "Board", key("seats", &R::seats, must), key("installed", &R::installed, must),
               key("swaps", &R::swaps, must), key("weeks", &R::weeks, must), key("open", &R::open, must),
               key("open_order", &R::open_order, must), key("rated", &R::rated, must),
               key("signatures", &R::signatures, must), key("starts", &R::starts),
               key("start_order", &R::start_order), key("gathering", &R::gathering),
               key("next_sweep", &R::next_sweep), key("coverage", &R::coverage));
HX_BRAIN_SHAPE(Kept, "Kept", key("head", &R::head, must), key("board", &R::board, must),
               key("models", &R::models, must));
HX_BRAIN_SHAPE(Slice, "Slice", key("share", &R::share, must), key("why", &R::why, must), key("who", &R::who, must),
               key("at", &R::at, must));
