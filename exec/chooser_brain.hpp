#pragma once
// The brain as backend choice asks it, and the built-in answers used when no
// brain is installed: the spot fit (may interruptible machines take a job?)
// and the better-slot rule (is waiting for a slot that finishes sooner worth
// it?). The daemon installs the brain once it is built; until then, and in
// every process that never installs one, each question gets the built-in
// answer. Called by the choosers (chooser.hpp, placement.hpp) and the
// ranking (offers.hpp).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exec/chooser_records.hpp"

namespace halvorix::exec {

struct SplitProblem;

enum class SpotVerdict { fits, too_long, not_known };

// Whether work may run on a machine that can be taken back, and why.
struct SpotFit {
  SpotVerdict verdict = SpotVerdict::not_known;
  std::string text;
  friend bool operator==(const SpotFit&, const SpotFit&) = default;
};

// A later offer worth waiting for: its index, its finish time and the
// finish time of the best offer now (seconds).
struct LaterSlot {
  size_t index = 0;
  double later_finish = 0;
  double now_finish = 0;
  friend bool operator==(const LaterSlot&, const LaterSlot&) = default;
};

// The brain's questions of backend choice. Each default is the built-in
// answer, which the brain keeps where it has nothing better.
class ChoiceBrain {
 public:
  virtual ~ChoiceBrain() = default;
  // The order of the offers, starting from the default ranking `prior`.
  virtual RankAnswer decide(const ChoiceRequest&, std::span<const Offer>, const RankAnswer& prior) { return prior; }
  // Machine sizes worth offering the work on, from every backend's sizes.
  virtual std::vector<Need> sizing(const ChoiceRequest&, std::span<const SizePrice>) { return {}; }
  // The later offer worth waiting for instead of `now`, if any.
  virtual std::optional<size_t> later_slot(const ChoiceRequest&, const Offer& now, std::span<const Offer> later);
  virtual SpotFit spot_fit(std::optional<double> p90, std::optional<double> interruptions_per_hour,
                           double observed_hours);
  // Raw lane numbers for a work split, one per task; none leaves the split
  // to its own search.
  virtual std::optional<std::vector<uint64_t>> propose_lanes(const SplitProblem&) { return std::nullopt; }
};

// The installed brain, or none. Callers hold the reference while they ask.
std::shared_ptr<ChoiceBrain> current_brain();
// Puts a brain into the process-wide handle, replacing any earlier one.
void install_brain(std::shared_ptr<ChoiceBrain> brain);

// Seconds as the spot texts show them: "45 s", "50 min", "1.7 h", "6 h".
std::string spot_duration_text(double secs);
// The built-in spot judgement: the chance that a pool interrupts a run of
// the p90's length, at most 5 % fits.
SpotFit default_spot_fit(std::optional<double> p90, std::optional<double> interruptions_per_hour,
                         double observed_hours);
// The spot fit of `brain` when given, else the built-in one.
SpotFit spot_fit_by(ChoiceBrain* brain, std::optional<double> p90, double interruptions_per_hour,
                    double observed_hours);

// The built-in better-slot rule: among the later offers that cost no more
// than `now`, the one that finishes first, when it finishes sooner than
// `now` by more than max(5 %, 15 s).
std::optional<LaterSlot> better_later_slot(const Offer& now, std::span<const Offer> later);
// The later offer `brain` picks (the built-in rule without one), with the
// two finish times.
std::optional<LaterSlot> later_slot_by(ChoiceBrain* brain, const ChoiceRequest& request, const Offer& now,
                                       std::span<const Offer> later);

}  // namespace halvorix::exec
