#pragma once
// The small predicates with which the moot step, the train's landing and the
// boarding order filter and group a repo's open changes and moves: each takes
// what it reads and gives one answer; the callers decide what it means.
// Stack roots, ancestry, the superseder rules and the record lists of a
// stack root are the callers', handed in as functions.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/forge_records.hpp"

namespace halvorix::daemon {

struct TenantService;
struct MoveView;

// A `.yaml` entry of git's tree listing ("<mode> <type> <id>\t<path>"):
// (path, object id); none for another path or a line without three words.
std::optional<std::pair<std::string, std::string>> ls_tree_yaml_entry(std::string_view line);

// (branch, its head commit); none when the branch has no head.
std::optional<std::pair<std::string, std::string>> branch_with_head(TenantService& service, std::string_view repo,
                                                                    const std::filesystem::path& mirror,
                                                                    std::string_view branch);

// The first move of the change's head branch at its head commit whose state
// is "blocked" or "error".
const MoveView* red_move_for(const forge::ForgeChange& change, const std::vector<MoveView>& moves);

// A change's stack root (the branch its stack finally lands on).
using StackRootOf = std::function<std::string(const forge::ForgeChange&)>;
// Whether a is an ancestor of b.
using AncestorTest = std::function<bool(std::string_view a, std::string_view b)>;

// False when the change has no head or its head branch is `branch`; else
// true when its stack root is `target`, false when the root is in `roots`,
// true otherwise.
bool outside_stack(const forge::ForgeChange& change, std::string_view branch, std::string_view target,
                   const std::set<std::string>& roots, const StackRootOf& root_of);

// A change that may be found moot: it has a head, is no draft, comes from no
// fork and is not labelled "hold", and no other such held-back change (a
// draft, a fork's or a "hold" one, with a head) has a head its head descends
// from.
bool moot_candidate(const forge::ForgeChange& change, const std::vector<forge::ForgeChange>& all,
                    const AncestorTest& is_ancestor);

// How a change carries another: its head contains the other's, or it carries
// every change of the other.
enum class CarryKind : uint8_t { head_contains, carries_all };

// Whether candidate D supersedes change C in that kind. The tests are asked
// only as the rule needs them: whether D's head contains C's, whether D
// carries every change of C, whether C carries every change of D.
// head-contains: with other heads, D's head contains C's; with the same head,
// C's number is the lower. carries-all: never for a C labelled "hold" or one
// D does not carry; C's number the lower, or C does not carry D back.
template <class HeadContains, class DCarriesC, class CCarriesD>
bool supersedes(CarryKind kind, const forge::ForgeChange& d, const forge::ForgeChange& c,
                const HeadContains& head_contains, const DCarriesC& d_carries_c, const CCarriesD& c_carries_d) {
  if (kind == CarryKind::head_contains) return d.head_sha != c.head_sha ? head_contains() : c.number < d.number;
  for (const std::string& label : c.labels)
    if (label == "hold") return false;
  if (!d_carries_c()) return false;
  return c.number < d.number || !c_carries_d();
}

// The change that supersedes C: of the candidates in order (C itself passed
// over) that have C's target, supersede it and are admitted, the highest
// number; none when none qualifies. `change_at` gives a candidate's change;
// each test is asked of a candidate.
template <class Candidates, class ChangeAt, class SameTarget, class Supersedes, class Admits>
std::optional<uint64_t> find_superseder(const forge::ForgeChange& c, const Candidates& candidates,
                                        const ChangeAt& change_at, const SameTarget& same_target,
                                        const Supersedes& supersedes_c, const Admits& admits) {
  std::optional<uint64_t> best;
  for (const auto& candidate : candidates) {
    const forge::ForgeChange& d = change_at(candidate);
    if (d.number == c.number || !same_target(candidate) || !supersedes_c(candidate) || !admits(candidate)) continue;
    if (!best || d.number > *best) best = d.number;
  }
  return best;
}

// The superseder rules: (the change, the candidates, the rule: 1 or 2) ->
// the number of the change that supersedes it.
using FindSuperseder = std::function<std::optional<uint64_t>(
    const forge::ForgeChange& change, const std::vector<const forge::ForgeChange*>& candidates, int rule)>;
// Change number -> (the number that finally supersedes it, whether the
// second rule found any step of the chain); a chain that meets itself gives
// no entry.
std::map<uint64_t, std::pair<uint64_t, bool>> supersession_map(const std::vector<forge::ForgeChange>& changes,
                                                               const FindSuperseder& find,
                                                               const AncestorTest& is_ancestor);
// The same over changes held elsewhere.
std::map<uint64_t, std::pair<uint64_t, bool>> supersession_map(const std::vector<const forge::ForgeChange*>& changes,
                                                               const FindSuperseder& find,
                                                               const AncestorTest& is_ancestor);

// The record list of a stack root: its "{branch}@{head}" entries.
using RootRecords = std::function<std::vector<std::string>(std::string_view root)>;
// False when `number` is not in `numbers`; true when the flag is off;
// otherwise true unless the change's stack root records its "{head
// branch}@{head}" (true when no change has the number).
bool unrecorded_on_root(std::pair<uint64_t, bool> entry, const std::set<uint64_t>& numbers,
                        const std::vector<forge::ForgeChange>& changes, const StackRootOf& root_of,
                        const RootRecords& records_of);

// The branch file in force for a change, as `change_target_digest` reads it:
// its target, its `approve` switch, whether it merges on green, and its
// digest.
struct FileInForce {
  std::string to;
  bool approve = false;
  bool merges_on_green = true;
  std::string digest;
};

// What the moot step hands `change_target_digest`: where the repo's rules
// come from (each change's stack root, or one config branch for every
// change), the repo's listed targets (none: any), the stack roots, and the
// branch file in force for a change under a config branch (none when it
// cannot be read or digested).
struct TargetDigestContext {
  bool by_stack_root = true;
  std::string config_branch;
  std::vector<std::string> targets;
  StackRootOf root_of;
  std::function<std::optional<FileInForce>(const forge::ForgeChange&, std::string_view config_branch)> file_of;
};

// A change of the queue set: its number, its config branch and the digest of
// the branch file in force.
struct ChangeTargetDigest {
  uint64_t number = 0;
  std::string target;
  std::string digest;
  friend bool operator==(const ChangeTargetDigest&, const ChangeTargetDigest&) = default;
};

// The change's (number, config branch, digest) when it merges on green: the
// file in force can be read, its `to` is the change's stack root, it merges
// on green without approval, and the root is one of the listed targets;
// else none.
std::optional<ChangeTargetDigest> change_target_digest(const forge::ForgeChange& change,
                                                       const TargetDigestContext& context);

// Whether one of the keys `key` waits on is itself a key of the map and has
// not boarded; keys outside the map are ignored.
bool waits_on_unboarded(const std::string& key, const std::map<std::string, std::vector<std::string>>& waits,
                        const std::set<std::string>& boarded);

}  // namespace halvorix::daemon
