#pragma once
// The settling's share of a tenant's service: the regeneration lock that
// stages one job at a time, the count of jobs per repo since the service
// started (the first one clears the scratch repository's old pins), the proofs that a regenerate command derives a file (slots that
// make equal proofs wait for each other, and their results by key), and the
// latest refusal per repo and change, which the alarms report reads. Kept on
// the conflict table, which the attempt workers share.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"

namespace halvorix::daemon::regen {

// (repo name, the regenerate entry's run and files, the side's tree id).
using ProofKey = std::tuple<std::string, std::string, std::string>;

struct Reproduced {};
struct Differs {
  std::string diff;  // the last lines of what the command made differently
};
struct ProofFailed {
  std::string text;
};
using Proof = std::variant<Reproduced, Differs, ProofFailed>;

inline constexpr size_t kMostProofs = 10000;

struct RegenState {
  bound::CheckedMutex staging{400};
  bound::Guarded<std::map<std::string, uint64_t>> jobs_per_repo{65535};
  bound::Guarded<std::map<ProofKey, std::shared_ptr<bound::CheckedMutex>>> proof_slots{65535};
  bound::Guarded<std::map<ProofKey, Proof>> proofs{65535};
  // (repo, change branch) -> (the change's head, the refusal text).
  bound::Guarded<std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>> refusals{65535};
};

// Lowers the count of `key` by one under its lock; a count that was 0 or 1
// leaves the map.
void regen_slot_release(RegenState& state, std::string_view key);

// One count added to `jobs_per_repo`, given back when the guard ends,
// whichever way its holder ends. Staging counts the jobs since the service
// started and gives none back, so that only the first job clears old pins.
class RegenSlot {
 public:
  RegenSlot(RegenState& state, std::string key) : state_(&state), key_(std::move(key)) {}
  RegenSlot(RegenSlot&& o) noexcept : state_(std::exchange(o.state_, nullptr)), key_(std::move(o.key_)) {}
  RegenSlot& operator=(RegenSlot&&) = delete;
  RegenSlot(const RegenSlot&) = delete;
  RegenSlot& operator=(const RegenSlot&) = delete;
  ~RegenSlot() {
    if (state_) regen_slot_release(*state_, key_);
  }

 private:
  RegenState* state_;
  std::string key_;
};

}  // namespace halvorix::daemon::regen
