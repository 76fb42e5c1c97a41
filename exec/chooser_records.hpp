#pragma once
// The records of backend choice: what a choice places and for whom
// (`ChoiceRequest`, its `JobNeed` demand), the caller's rules for it
// (`PlacementPolicy`), one way to run the work on one backend (`Offer`), a
// ranking of offers (`RankAnswer`) and the choice's answer (`ChoiceOutcome`).
// Shared by the job chooser (chooser.hpp), the run chooser (placement.hpp),
// the ranking (offers.hpp) and the request builder (choice_request.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::exec {

// What is to be placed, and for whom. The brain records it by these names.
struct ChoiceRequest {
  JobNeed demand;
  std::optional<uint64_t> budget_left;  // budget left to the work's owner
  std::string tenant;
  std::string project;
  std::string repo;
  std::string change;
  std::string check;  // the check's name (a run: the names of its parts)
  std::string script;
  std::vector<std::string> lockfiles;
  std::vector<std::string> warm_on;  // backends where the job's caches are warm
  bool release = false;
  bool put_first = false;
  friend bool operator==(const ChoiceRequest&, const ChoiceRequest&) = default;
};

// The caller's rules for one choice.
struct PlacementPolicy {
  std::optional<uint64_t> price_cap;  // highest price a minute, millionths
  std::optional<uint64_t> budget_left;
  std::optional<double> wait_value_per_hour;  // currency units; absent: 10
  std::vector<std::string> allowed_backends;  // empty: every backend
  std::vector<std::string> agent_own_backends;
  std::string free_only_why;
  std::string project;
  std::string hold_key;  // names a run for the better-slot hold
  std::map<std::string, std::string> backend_reasons;  // not usable now, and why
  std::map<std::string, double> expected_waits;        // seconds until a busy backend frees a slot
  bool prefer_speed = false;
  bool free_only = false;
  bool release = false;
  bool steady = false;
};

// One way to run the work on one backend, now or later.
struct Offer {
  std::string backend;
  SizeClass size = SizeClass::large;
  uint64_t memory = 0;
  double start_latency = 0;
  double run_secs = 0;
  uint64_t cost = 0;  // millionths
  uint32_t vcpus = 0;
  bool ephemeral = false;
  uint64_t price_per_min = 0;  // millionths a started minute
  uint64_t min_billed_secs = 0;
  bool warm = false;
  bool market = false;  // the machine may be taken back (spot)
  double interruptions_per_hour = 0;
  double observed_hours = 0;
  bool price_unknown = false;
  friend bool operator==(const Offer&, const Offer&) = default;
};

// A ranking of offers: their indexes, best first.
struct RankAnswer {
  std::vector<size_t> order;
  std::string why;
  std::optional<std::string> subject;
  bool ask_person = false;
  friend bool operator==(const RankAnswer&, const RankAnswer&) = default;
};

// The whole-run figures of one backend for a run of checks.
struct RunEvaluation {
  std::string refusal;  // empty when usable
  double machine_secs = 0;
  uint64_t cost = 0;            // millionths
  uint64_t reference_cost = 0;  // millionths
  bool usable = false;
  friend bool operator==(const RunEvaluation&, const RunEvaluation&) = default;
};

struct BackendQuote {
  std::string backend;
  RunEvaluation evaluation;
  friend bool operator==(const BackendQuote&, const BackendQuote&) = default;
};

// A slot taken: where, why, and the backend's lease on it.
struct BackendChoice {
  std::string backend;  // the backend that gave the slot
  std::string pick;     // the chooser's pick (a run may take its slot elsewhere)
  std::string why;
  std::optional<std::string> subject;
  std::vector<BackendQuote> quotes;  // by backend name; a run's choice only
  Lease lease;
};

// Not placed now: the work stays queued and shows the text. No error.
struct ChoiceWait {
  std::string text;
  // What holds each candidate back, one reason a backend (its name in it);
  // empty when the wait is not the backends' (a better slot soon).
  std::vector<std::string> reasons = {};
};
struct ChoiceFailed {
  Error error;
  std::string backend;  // the backend whose slot could not be taken
};
using ChoiceOutcome = std::variant<BackendChoice, ChoiceWait, ChoiceFailed>;

// Who asks: the tenant's name (it prefixes backend keys) and the job's label,
// both handed unchanged to `acquire_with`.
struct ChoiceContext {
  std::string tenant;
  std::string label;
};

}  // namespace halvorix::exec
