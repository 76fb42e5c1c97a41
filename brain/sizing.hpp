#pragma once
// The sizing model ("sizing"): for each check of each repo, how much memory
// its runs need and how many cores they keep busy, and from that the
// machine shape each of its runs is quoted at, the one of least predicted
// cost per run. A side model: it answers no question on the board; the
// brain reaches its advice through `size_advice`.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/record.hpp"
#include "brain/model.hpp"
#include "brain/record_types.hpp"

namespace halvorix::brain {

// The runs of one check on machines of one vCPU count.
struct SizingStep {
  uint64_t runs = 0;    // completed runs timed on that size
  double secs = 0;      // the sum of their seconds
  double busy = 0;      // the sum of their average busy cores
  uint64_t busy_n = 0;  // how many of them said their busy cores
  uint64_t pinned = 0;  // how many of them kept every core busy
  friend bool operator==(const SizingStep&, const SizingStep&) = default;
};

struct SizingCheck {
  std::map<uint32_t, SizingStep> steps;  // by vCPU count
  uint64_t rss_n = 0;                    // runs that said their peak memory
  double rss_mean = 0;                   // the running mean of those peaks
  double rss_m2 = 0;                     // their running sum of squared deviations
  uint64_t rss_max = 0;
  uint64_t oom_floor = 0;  // the most memory a run was killed on for lack of it; 0: none was
  friend bool operator==(const SizingCheck&, const SizingCheck&) = default;
};

struct Sizing {
  std::map<std::string, SizingCheck> checks;  // "{repo}\0{check}"
  friend bool operator==(const Sizing&, const Sizing&) = default;
};

// One machine shape on offer: its memory (in the runs' own unit), its price
// per unit of run time (only ratios matter) and its vCPUs.
struct SizeOption {
  uint64_t memory = 0;
  uint64_t price = 0;
  uint32_t vcpus = 0;
};

struct SizeAdvice {
  uint64_t memory_floor = 0;
  uint32_t vcpus = 0;
  std::optional<uint32_t> probe_vcpus;  // a larger size worth one trial run
  friend bool operator==(const SizeAdvice&, const SizeAdvice&) = default;
};

struct Parallelism {
  bool capped = false;  // it kept every core it had busy: it may use more
  double cores = 0;
  friend bool operator==(const Parallelism&, const Parallelism&) = default;
};

nlohmann::json sizing_state_to_json(const Sizing& s);
Result<Sizing> sizing_state_from_json(nlohmann::json v);
// One standard deviation above the highest peak, and always above any
// memory a run of the check was killed on; 0 for a check never seen.
uint64_t check_memory_floor(const SizingCheck& c);
std::optional<Parallelism> check_parallelism(const SizingCheck& c);

class SizingModel final : public LearnerModel<SizingModel> {
 public:
  static constexpr std::string_view kName = "sizing";
  static constexpr uint64_t kSemver = 1;

  void learn(const core::Fact& fact) override;
  const ModelCard& card() const override;
  nlohmann::json status() const override;
  Result<nlohmann::json> save_state() const override;
  Status load_state(nlohmann::json value) override;

  // The shape to quote a run of the check at, among those offered; none
  // when no offered shape holds its memory floor.
  std::optional<SizeAdvice> size_advice(std::string_view repo, std::string_view check,
                                        std::span<const SizeOption> options) const;

  const Sizing& state() const { return state_; }

 private:
  Sizing state_;
};

}  // namespace halvorix::brain

HX_BRAIN_SHAPE(SizingStep, "Step", key("runs", &R::runs, must), key("secs", &R::secs, must),
               key("busy", &R::busy, must), key("busy_n", &R::busy_n, must), key("pinned", &R::pinned, must));
HX_BRAIN_SHAPE(SizingCheck, "Check", key("steps", &R::steps, must), key("rss_n", &R::rss_n, must),
               key("rss_mean", &R::rss_mean, must), key("rss_m2", &R::rss_m2, must),
               key("rss_max", &R::rss_max, must), key("oom_floor", &R::oom_floor, must));
HX_BRAIN_SHAPE(Sizing, "Sizing", key("checks", &R::checks, must));
