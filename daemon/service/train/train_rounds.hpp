#pragma once
// Train rounds: when a round of a train ends (a red prefix is pinned down,
// or the train lands) it is recorded once as a `train_round` fact: its unit
// prefix, the changes it held, what the other prefixes and the changes
// tested alone showed during the round, the culprits, whether it landed and
// how long it took.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/move_verdict.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;
struct TrainEntry;

// One prefix of the round: its commit and the entry that made it; its
// number is its index in the list plus one.
struct RoundPrefix {
  std::string commit;
  size_t entry = 0;
};

struct RoundContext {
  std::string repo;
  std::string target;
  std::string train_key;
  const std::vector<TrainEntry>* entries = nullptr;
  std::vector<RoundPrefix> prefixes;
  std::map<size_t, uint64_t> prefix_numbers;  // entries that add no prefix
  std::vector<size_t> order;                  // entry indexes in train order
  std::map<size_t, std::string> alone_runs;   // entry -> its alone commit
};

struct RoundOutcome {
  uint64_t unit = 0;  // 1-based prefix number
  std::vector<std::pair<size_t, std::string>> culprits;
  bool landed = false;
};

// "green" for a green verdict; "config" when some red check is "config" and
// every red one is "config" or "blocked"; "red" without checks; "infra" when
// every check passed or was not run; "red" otherwise.
std::string verdict_word(const core::MoveVerdict& verdict);

// {change, branch, head} of an entry.
nlohmann::json member_json(const std::vector<TrainEntry>& entries, size_t entry);

// The member views of the round's entries, in train order, that stand in
// its first `size` places: an entry's place is that of the first prefix it
// made (from 0), or else its recorded number less one; an entry with
// neither, or recorded at 0, is out.
nlohmann::json round_members(const RoundContext& ctx, uint64_t size);

// The round's fact, built (none when the unit is out of range). Exposed for
// the tests; `train_round` books it once and notes it.
void train_round(TenantService& service, const RoundContext& ctx, const RoundOutcome& outcome);

}  // namespace halvorix::daemon
