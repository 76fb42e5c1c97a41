#pragma once
// The brain as the daemon drives it. daemon/brain/ owns the brain object
// (one a process, installed as the backend choice's brain handle), one
// TenantBrain a tenant (its live learning state, an optional replay built
// with the current model versions, the decision keys, guess latencies and
// sizing keys), and the twelve operations of BrainDriver: placement
// decisions and quotes, outcomes, learning passes over the tenant's facts
// log, sizing, durations, the status, the two shared judgements of backend
// choice and the champion changes waiting for the service. It calls brain/
// (models, board, state file), core/ (facts) and the store seam; the
// backend chooser, the tenant pass, the moves run ahead of the queue and the
// brain operations call it. No operation returns an error to its caller:
// a failure is one "brain: " line on standard error.
//
// Its locks are plain mutexes taken in one order of their own (recent before
// state before installed, recent before replay, state before replay; tenants
// before notes), never under one another the other way: a caller may hold
// any of the daemon's checked locks while it asks.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/decision.hpp"
#include "brain/registry.hpp"
#include "brain/sizing.hpp"
#include "brain/state.hpp"
#include "exec/chooser_brain.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// What a decision acts on: the offers' order (the first is the pick) and
// why, with the chooser's number, note and flag carried through.
struct BrainDecision {
  std::optional<double> number;
  std::vector<size_t> order;
  std::string why;
  std::optional<std::string> note;
  bool flag = false;
  std::optional<double> propensity;
  friend bool operator==(const BrainDecision&, const BrainDecision&) = default;
};

// How a placed run ended.
struct BrainOutcome {
  double secs = 0;
  std::optional<bool> green;
  bool judged = false;
};

// One champion change waiting for the service's brain hook.
struct SwapNote {
  std::string question;
  std::string from;
  std::string to;
  std::string reason;
  uint64_t at = 0;
  nlohmann::json evidence;
  std::optional<std::string> repo;
};

// The twelve operations, in the interface's order. The backend chooser's
// questions (exec::ChoiceBrain) are answered through them.
class BrainDriver : public exec::ChoiceBrain {
 public:
  ~BrainDriver() override = default;
  // 0. The Bayesian model's own decision over the offers; no fact.
  virtual BrainDecision quote(const brain::DecisionJob& request, std::span<const brain::Offer> offers) = 0;
  // 1. The decision to act on, the chooser's own pick the baseline's.
  virtual BrainDecision decide(const brain::DecisionJob& request, std::span<const brain::Offer> offers,
                               const BrainDecision& pick) = 0;
  // 2. A placed run's end, as a "brain_outcome" fact.
  virtual void record_outcome(std::string_view key, const brain::DecisionJob& request, std::string_view backend,
                              const BrainOutcome& outcome) = 0;
  // 3. Always none: the caller splits the work by its own rule.
  virtual std::optional<std::vector<size_t>> split(std::span<const std::string> units) = 0;
  // 4. One learning pass of the tenant, at most `limit` facts a state.
  virtual void rebuild(std::string_view tenant, size_t limit) = 0;
  // 5. At most one sizing advice.
  virtual std::vector<brain::Need> size(const brain::DecisionJob& request,
                                        std::span<const brain::SizeOption> candidates) = 0;
  // 6. The duration champion's estimate of a check's next run (else any
  // model's).
  virtual std::optional<brain::Estimate> duration(std::string_view tenant, std::string_view repo,
                                                  std::string_view check) = 0;
  // 7. Everything the brain shows of a tenant.
  virtual nlohmann::json status(std::string_view tenant) = 0;
  // 8. The later offer worth waiting for (backend choice's rule).
  virtual std::optional<size_t> better_offer(const exec::Offer& now, std::span<const exec::Offer> later) = 0;
  // 9. Backend choice's spot rule: exec::ChoiceBrain::spot_fit.
  // 10. The champion changes found for the tenant since the last call.
  virtual std::vector<SwapNote> take_swaps(std::string_view tenant) = 0;
  // 11. The earliest mark a tenant's states that still catch up have reached.
  virtual std::optional<uint64_t> learned_through(std::string_view tenant) = 0;
};

// The brain handle of the process, when the installed one is a driver.
std::shared_ptr<BrainDriver> current_brain_driver();

// Builds the brain over the daemon's store and installs it as the process's
// brain handle, replacing any earlier one.
void new_brain_driver(std::shared_ptr<seam::Store> store);

// The same with the registries and the clock given (whole seconds).
std::shared_ptr<BrainDriver> make_brain_driver(std::shared_ptr<seam::Store> store,
                                               std::function<uint64_t()> clock,
                                               std::span<const brain::RegistryEntry> answering,
                                               std::span<const brain::RegistryEntry> learners);

}  // namespace halvorix::daemon
