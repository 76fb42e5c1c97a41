#pragma once
// train/: the merge train of a tenant's repos: its entries, the records it
// keeps in the store (train lists, asked sets, recipes, train refs), the keys
// and small predicates the train and its neighbours share, the questions it
// asks of commits (change size, verdict reuse, red evidence and suspects),
// the clash check between moves, draft flips, rounds, what it tells each
// move, the usage records of a landed batch, the train's check jobs, the
// train step and the train run.
// Calls: the store, forge/'s mirror questions, jobs/'s plans (trial merges,
// pins, the zazo store) and job table, booking/'s verdict files, judging/'s
// open work and zazo/'s merge drivers. Called by: the repo step and move
// judging.
//
// The train's state is `TrainState`, held once by the tenant service.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bound/guarded.hpp"
#include "core/aged_map.hpp"
#include "core/move_views.hpp"
#include "daemon/service/train/landing_state.hpp"

namespace halvorix::daemon {

// (repo name, target branch).
using RepoTarget = std::pair<std::string, std::string>;

// One prefix of a live train: the train model's prefix, its cars and
// rebuild commands held in the recipe it shares with the train's kept
// recipes (the `train` answer spells them out).
struct LivePrefix {
  uint64_t n = 0;
  std::string commit;
  std::string verdict;
  std::optional<std::string> published;
  std::shared_ptr<const core::Recipe> recipe;
};

// What the last train step showed for one (repo, target).
struct LiveTrain {
  std::string onto;
  std::vector<LivePrefix> prefixes;
  // The error text of the last failed push of its train refs, and when.
  std::optional<std::pair<std::string, uint64_t>> refs_failed;
};

// A change seen draft (flips.hpp).
struct FlipRecord {
  std::string head;
  std::optional<std::string> dropped;
  uint64_t turned_at = 0;
  bool in_train = false;
};

struct TrainJobRequest;
struct TenantService;
struct MirrorRefs;
struct JobContext;
class JobHandle;

// The body a train job's worker runs (the job table's `JobBody`).
using TrainJobBody = std::function<Status(const std::shared_ptr<TenantService>&, const JobContext&,
                                          std::filesystem::path, const JobHandle&,
                                          const std::function<void(std::string_view)>&)>;

// The moves that left a merge queue because a round found them red or
// suspect, and the suspects attribution already named (red_batches.hpp).
struct RemovedSets {
  // (repo, target) -> member text -> why it left the merge queue; a record
  // left empty is removed.
  std::map<RepoTarget, std::map<std::string, std::string>> moves;
  // (repo, target, red verdict, member text) of the suspects attribution
  // named: a suspect is named once for one red verdict. Past 10,000 the
  // oldest are forgotten.
  core::AgedMap<std::tuple<std::string, std::string, std::string, std::string>, bool> named;
};

// The heads of a train's entries and which lie below which, as last found
// (head_ancestry.hpp).
struct KeptHeadsBelow {
  std::vector<std::string> heads;
  std::shared_ptr<const std::vector<std::vector<size_t>>> below;
};

// One prefix of a chain as its recipe sees it: the car's change number and
// head, and the prefix commit they made (train_records.hpp).
struct ChainLink {
  uint64_t number = 0;
  std::string head;
  std::string commit;
  friend bool operator==(const ChainLink&, const ChainLink&) = default;
};

// The recipes of the chain a train last built, with the links they were made
// for and whether each is known to be in the store (train_records.hpp).
struct KeptRecipes {
  std::string tip;
  std::vector<ChainLink> links;
  std::vector<std::shared_ptr<const core::Recipe>> recipes;
  std::vector<bool> stored;
};

// What a train step last read of a prefix commit's verdict: its state word
// (green, red, blocked, or none for no verdict), the checks blocked by the
// target, and the booking count it was read at (train_step.cpp).
struct KeptPrefixReading {
  uint64_t generation = 0;
  bool judged = false;
  uint8_t state = 0;
  std::vector<std::string> blocked_checks;
};

// How a train's moves went onto its tip, in train order, the last time it
// was built: each move's head already in the target (no commit), its prefix
// commit, or a conflict (no commit, not contained). Merges and ancestry are
// fixed by the tip, the heads, the history rule and the identity, so an
// unchanged pass builds the same chain without asking again (train_step.cpp).
struct KeptMerges {
  std::string tip;
  bool linear = false;
  std::string identity;
  std::vector<std::string> heads;
  struct Outcome {
    bool contained = false;
    std::optional<std::string> commit;
  };
  std::vector<Outcome> outcomes;
  // The mirror's refs snapshot in which every prefix commit above was seen
  // pinned and wanted: while the repo's snapshot is still that one, nothing
  // needs pinning again.
  std::weak_ptr<const MirrorRefs> pinned_in;
};

// The sizes of changes against one base (`change_sizes`), by head. A size
// is fixed by the base and the head, so it is kept as long as the base is
// one of the last ones asked about.
using KeptSizes = std::unordered_map<std::string, uint64_t>;

// A check's runs and reds in a repo (boarding.hpp).
struct CheckTally {
  uint64_t runs = 0;
  uint64_t reds = 0;
  friend bool operator==(const CheckTally&, const CheckTally&) = default;
};
using CheckTallies = std::map<std::string, CheckTally>;

// What a decided check of a move's own run left beside its result: when it
// ended, the store key of its kept log (empty when none) and its failed rows.
struct EarlyRunFacts {
  uint64_t at = 0;
  std::string log_key;
  std::vector<std::string> failed;
  friend bool operator==(const EarlyRunFacts&, const EarlyRunFacts&) = default;
};
// One check's result on a move's own head (boarding.hpp).
struct EarlyResult {
  bool passed = false;
  EarlyRunFacts run;
  friend bool operator==(const EarlyResult&, const EarlyResult&) = default;
};

// The text a check of a move's own job left: a further text of the job (the
// head it ran on), its head branch, the text and when it was noted, in whole
// UNIX seconds (boarding.hpp).
struct CheckNote {
  std::string field;
  std::string branch;
  std::string text;
  uint64_t at = 0;
  friend bool operator==(const CheckNote&, const CheckNote&) = default;
};

// The landing's tables are `LandingState` (landing_state.hpp).
struct TrainState : LandingState {
  // Boarding's tables (boarding.hpp), each a leaf lock held for one lookup,
  // copy or insert. repo -> check -> its tally, built from the booked
  // verdicts on first use and kept up by finished check jobs.
  bound::Guarded<std::map<std::string, CheckTallies>> check_tallies{65535};
  // (repo, "{head branch} {head}") -> check -> its result, from the move's
  // own jobs. Past 10,000 keys it is emptied whole.
  bound::Guarded<std::map<std::pair<std::string, std::string>, std::map<std::string, EarlyResult>>> early_results{65535};
  // (repo, head branch) -> check -> the note its last job left. Emptied with
  // `early_results`; its lock is taken inside that one's, never around it.
  bound::Guarded<std::map<std::pair<std::string, std::string>, std::map<std::string, CheckNote>>> check_texts{65535};
  // Trial merges asked whose outcome the zazo store did not remember.
  std::atomic<uint64_t> unremembered_trial_merges{0};
  // The train-list cache: (repo, target) -> the member texts last stored or
  // read. Held around the cache and around the store write of a list, never
  // across a store read (train_records.hpp).
  bound::Guarded<std::map<RepoTarget, std::vector<std::string>>> train_lists{1100};
  // (repo, target) -> the live train (train_refs.hpp).
  bound::Guarded<std::map<RepoTarget, LiveTrain>> live_trains{65535};
  // (repo, branch) -> its flip record.
  bound::Guarded<std::map<std::pair<std::string, std::string>, FlipRecord>> flips{65535};
  // (repo, head) -> when the head was first queued for the train. Past
  // 10,000 heads the ones queued longest ago are forgotten.
  bound::Guarded<core::AgedMap<std::pair<std::string, std::string>, uint64_t>> queue_times{65535};
  // When set, the body of every train job started from here on in place of
  // the judging of its commit (a test's own body).
  bound::Guarded<std::function<TrainJobBody(const TrainJobRequest&)>> job_body_override{65535};
  // The removed set and the named suspects; a leaf lock, held around lookups
  // and updates and across the rejoin test's reads of stored head states.
  bound::Guarded<RemovedSets> removed_set{65535};
  // (repo, target, train key) -> its heads and which lie below which; a leaf
  // lock, never held across git. Past 10,000 trains the ones stepped
  // longest ago are forgotten.
  bound::Guarded<core::AgedMap<std::tuple<std::string, std::string, std::string>, KeptHeadsBelow>> kept_heads_below{
      65535};
  // (repo, target, train key) -> the recipes of its last chain; a leaf lock.
  // Past 10,000 trains the ones stepped longest ago are forgotten.
  bound::Guarded<core::AgedMap<std::tuple<std::string, std::string, std::string>, std::shared_ptr<const KeptRecipes>>>
      kept_recipes{65535};
  // (prefix commit, whether history counts, repo, target, train key) -> what
  // the last step read of its verdict; read again once a booking changed the
  // store. Past 10,000 the oldest are forgotten. The key is one flat text
  // (`prefix_reading_key`, train_step.cpp): the commit first, so keys of one
  // train part at once.
  bound::Guarded<core::AgedMap<std::string, KeptPrefixReading>> kept_prefix_readings{65535};
  // (repo, target, train key) -> how its chain went last (one per build of
  // the step). Past 10,000 the oldest are forgotten.
  bound::Guarded<core::AgedMap<std::tuple<std::string, std::string, std::string, int>, std::shared_ptr<const KeptMerges>>>
      kept_merges{65535};
  // (repo, base) -> the sizes of the changes asked about against it. Past
  // 64 bases the ones asked about longest ago are forgotten.
  bound::Guarded<core::AgedMap<std::pair<std::string, std::string>, std::shared_ptr<const KeptSizes>>> kept_sizes{
      65535, core::AgedMap<std::pair<std::string, std::string>, std::shared_ptr<const KeptSizes>>(64)};
};

}  // namespace halvorix::daemon
