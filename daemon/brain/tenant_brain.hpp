#pragma once
// The inside of the brain object: one TenantBrain a tenant with its four
// locks, the Brain that holds them, the decision host that makes one
// placement decision over a tenant's live state, and the pieces the load,
// the learning pass and the status share. Only daemon/brain/ includes it.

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

#include "brain/board.hpp"
#include "brain/pins.hpp"
#include "brain/state.hpp"
#include "core/fact.hpp"
#include "daemon/brain/brain_driver.hpp"
#include "daemon/brain/brain_pins.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

inline constexpr size_t kLatencyRing = 256;
inline constexpr size_t kRedraws = 64;

// The facts of the day a state's learning last read, with the bytes of the
// day's two files then: a pass that finds the same bytes takes the facts
// from here instead of parsing the day again.
struct DayFacts {
  std::string day;
  std::optional<std::string> plain, compacted;
  // The files' stamps before that read, and whether stamps equal to them
  // mean the same bytes (seam::stamp_settled): then the files are not read
  // again.
  std::optional<seam::KeyStamp> plain_stamp, compacted_stamp;
  bool settled = false;
  // Shared with the batches made from it, which hold its facts by address.
  std::shared_ptr<const std::vector<core::Fact>> facts;
  // The facts of the kinds learned in fact order (by known time, then id),
  // and whether their ids are all distinct: then a query of the day,
  // folded and in fact order, is these facts within its times.
  std::vector<const core::Fact*> learned;
  bool distinct = false;
};

struct TenantBrain {
  // The recent lock: decision keys, the last pass, guess latencies, sizing
  // keys.
  std::mutex recent_mu;
  uint64_t key_second = 0;
  std::map<std::string, uint64_t> repeats;
  uint64_t last_pass = 0;
  std::map<std::string, std::deque<uint64_t>> latencies;
  std::set<std::string> sized;
  // The installed lock: the board's installed set as read at load.
  std::mutex installed_mu;
  std::set<std::string> installed_at_load;
  // The state lock (the decision lock): the live state.
  std::mutex state_mu;
  brain::BrainState live;
  // The replay lock: a fresh state learning from the first day, when the
  // stored one was built with other model versions.
  std::mutex replay_mu;
  std::optional<brain::BrainState> replay;

  // The days lock: the day each state's learning last read (taken only
  // while a batch is read).
  std::mutex days_mu;
  DayFacts live_day, replay_day;
};

// ---- the decision host ---------------------------------------------------------

struct DecisionResult {
  BrainDecision decision;
  std::string decided_by;
  std::string reason;  // "pinned", "champion", "before_first_swap", "breach"
  std::string champion;
  std::vector<std::string> panicked;
  std::optional<std::string> breach;
  nlohmann::json explore;
  nlohmann::json models;  // name -> entry
  std::map<std::string, uint64_t> micros;
};

// One placement decision over the live state (its share read from it).
DecisionResult brain_decide(const brain::BrainState& host, const brain::DecisionJob& request,
                            std::span<const brain::Offer> offers, const BrainDecision& pick,
                            const std::optional<std::string>& pin_why, std::string_view id, uint64_t now);
// The "brain_decision" fact of a decision.
core::Fact decision_fact(const brain::DecisionJob& request, std::span<const brain::Offer> offers, std::string_view id,
                         uint64_t now, const DecisionResult& result);
// The fact's envelope (its id, kind, time, repo and actor) and its line,
// written straight from the decision: the same line as the fact's.
core::Fact decision_fact_envelope(const brain::DecisionJob& request, uint64_t now);
std::string decision_fact_line(const brain::DecisionJob& request, std::span<const brain::Offer> offers,
                               std::string_view id, uint64_t now, const DecisionResult& result,
                               const core::Fact& envelope);
// The same into `line`, with `data` the room its data is written in (both
// cleared first, their room kept for the next decision).
void decision_fact_line(const brain::DecisionJob& request, std::span<const brain::Offer> offers, std::string_view id,
                        uint64_t now, const DecisionResult& result, const core::Fact& envelope, std::string& data,
                        std::string& line);
// The seed of a model's guess for a decision: splitmix64(fnv(id) ^ semver ^
// fnv(name)); a generator made from it starts at seed ^ the golden constant.
uint64_t guess_seed(std::string_view id, std::string_view name, uint64_t semver);
// Whether a request is never explored (a release, work put first, urgent
// work).
bool never_explored(const brain::DecisionJob& request);

// ---- pins and the slice: daemon/brain/brain_pins.hpp ----------------------------

// ---- the brain object -------------------------------------------------------------

class Brain final : public BrainDriver {
 public:
  Brain(std::shared_ptr<seam::Store> store, std::function<uint64_t()> clock,
        std::span<const brain::RegistryEntry> answering, std::span<const brain::RegistryEntry> learners);

  BrainDecision quote(const brain::DecisionJob& request, std::span<const brain::Offer> offers) override;
  BrainDecision decide(const brain::DecisionJob& request, std::span<const brain::Offer> offers,
                       const BrainDecision& pick) override;
  void record_outcome(std::string_view key, const brain::DecisionJob& request, std::string_view backend,
                      const BrainOutcome& outcome) override;
  std::optional<std::vector<size_t>> split(std::span<const std::string> units) override;
  void rebuild(std::string_view tenant, size_t limit) override;
  std::vector<brain::Need> size(const brain::DecisionJob& request,
                                std::span<const brain::SizeOption> candidates) override;
  std::optional<brain::Estimate> duration(std::string_view tenant, std::string_view repo,
                                          std::string_view check) override;
  nlohmann::json status(std::string_view tenant) override;
  std::optional<size_t> better_offer(const exec::Offer& now, std::span<const exec::Offer> later) override;
  std::vector<SwapNote> take_swaps(std::string_view tenant) override;
  std::optional<uint64_t> learned_through(std::string_view tenant) override;

  // Backend choice's questions.
  exec::RankAnswer decide(const exec::ChoiceRequest& request, std::span<const exec::Offer> offers,
                          const exec::RankAnswer& prior) override;
  std::optional<size_t> later_slot(const exec::ChoiceRequest& request, const exec::Offer& now,
                                   std::span<const exec::Offer> later) override;

  // The tenant's brain, loaded on first use.
  std::shared_ptr<TenantBrain> tenant_brain(std::string_view tenant);
  // A decision key "d-" and 20 hex digits, unique within a second.
  std::string decision_key(TenantBrain& tb, const brain::DecisionJob& request, uint64_t now);
  void append_brain_fact(std::string_view tenant, const core::Fact& fact);
  void record_swaps(std::string_view tenant, const std::vector<brain::Swap>& swaps);
  seam::TenantStore tenant_store(std::string_view tenant) const;

  std::shared_ptr<seam::Store> store;
  std::function<uint64_t()> clock;
  std::span<const brain::RegistryEntry> answering;
  std::span<const brain::RegistryEntry> learners;

 private:
  std::shared_ptr<TenantBrain> load_tenant(std::string_view tenant);
  void save_state(std::string_view tenant, const std::string& text);

  std::mutex tenants_mu_;
  std::map<std::string, std::shared_ptr<TenantBrain>, std::less<>> tenants_;
  std::mutex notes_mu_;
  std::map<std::string, std::vector<SwapNote>, std::less<>> notes_;
};

// The brain's one line on standard error: "brain: " and the text.
void brain_warn(const std::string& text);
// A swap as the service's hook sees it.
SwapNote swap_note(const brain::Swap& s);

}  // namespace halvorix::daemon
