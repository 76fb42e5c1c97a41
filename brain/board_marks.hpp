#pragma once
// The board's records of evidence and champions: one champion change
// (Swap) with the evidence it rested on (Evidence), one champion seat of a
// decision type at one scope (Scope, with a Pair per challenger), and one
// evidence unit still gathering runs (Gathered); with the gradient-boosted
// model's Touch. The selection rules of head.hpp read them; board.hpp
// holds the rest of the board.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brain/decision.hpp"
#include "brain/evidence.hpp"
#include "brain/record_types.hpp"

namespace halvorix::brain {

// What a swap rested on: the winning pair's detector against its bar.
struct Evidence {
  uint64_t units = 0;
  uint64_t runs = 0;
  double log_e = 0;
  double log_threshold = 0;
  std::string phase;  // "live", "replay", "confirmed"; empty for an unseating
  double mean_loss_from = 0;
  double mean_loss_to = 0;
  uint64_t since = 0;
  uint64_t replayed = 0;
  uint64_t live = 0;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// One champion change.
struct Swap {
  DecisionType question = DecisionType::place;
  std::optional<std::string> repo;  // none: the tenant-wide seat
  std::string from;
  std::string to;
  std::string reason;
  uint64_t at = 0;
  std::string trigger;  // the id of the fact that completed the deciding unit
  Evidence evidence;
  friend bool operator==(const Swap&, const Swap&) = default;
};

// The champion of one decision type at one scope, and every challenger's
// paired test against it.
struct Scope {
  std::optional<std::string> champion;  // none: inherit
  std::optional<uint64_t> since;
  std::optional<Evidence> evidence;
  std::map<std::string, Pair> pairs;
  uint64_t units = 0;
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t placebo_alarms = 0;
  uint64_t placebo_units = 0;
  std::optional<std::string> diverged;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// One evidence unit still collecting runs (the runs of one change).
struct Gathered {
  std::optional<DecisionType> question;
  std::string repo;
  std::vector<std::map<std::string, double>> runs;  // per run, model name to loss
  std::set<std::string> replayed;
  std::map<std::string, uint64_t> versions;
  uint64_t last = 0;  // when a run was last added
  std::string trigger;
  friend bool operator==(const Gathered&, const Gathered&) = default;
};

// The paths a change touches, as path codes 0..31.
struct Touch {
  uint64_t paths = 0;
  std::optional<uint64_t> hunks;
  std::vector<uint16_t> on;  // ascending, distinct
  friend bool operator==(const Touch&, const Touch&) = default;
};

}  // namespace halvorix::brain

HX_BRAIN_SHAPE(Evidence, "Evidence", key("units", &R::units, must), key("runs", &R::runs),
               key("log_e", &R::log_e, must), key("log_threshold", &R::log_threshold, must),
               key("phase", &R::phase), key("mean_loss_from", &R::mean_loss_from, must),
               key("mean_loss_to", &R::mean_loss_to, must), key("since", &R::since, must),
               key("replayed", &R::replayed, must), key("live", &R::live, must));
HX_BRAIN_SHAPE(Swap, "Swap", key("question", &R::question, must), key("repo", &R::repo),
               key("from", &R::from, must), key("to", &R::to, must), key("reason", &R::reason, must),
               key("at", &R::at, must), key("trigger", &R::trigger, must), key("evidence", &R::evidence, must));
HX_BRAIN_SHAPE(Scope, "Scope", key("champion", &R::champion, halvorix::brain::opt), key("since", &R::since),
               key("evidence", &R::evidence), key("pairs", &R::pairs, must), key("units", &R::units),
               key("first", &R::first), key("last", &R::last), key("placebo_alarms", &R::placebo_alarms),
               key("placebo_units", &R::placebo_units), key("diverged", &R::diverged));
HX_BRAIN_SHAPE(Gathered, "Gathered", key("question", &R::question, halvorix::brain::opt),
               key("repo", &R::repo, must), key("runs", &R::runs, must), key("replayed", &R::replayed, must),
               key("versions", &R::versions, must), key("last", &R::last, must),
               key("trigger", &R::trigger, must));
