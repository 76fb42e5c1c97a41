#pragma once
// The lineage of a repo's open changes: for each head commit of an open
// change, which of the other heads it contains, as long as those heads are
// not yet part of any target branch. One `git rev-list` per repo step answers
// most of the ancestry questions of that step; a question it cannot settle
// is undecided and the caller asks git.
//
// The repo step builds one lineage per step and keeps it in the service's
// lineage cache under the repo's name, replacing the previous one; readers
// share it read-only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text_hash.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

struct StackEdgesKept;  // stacked.hpp

struct Lineage {
  // Head commit -> its bit number; only the heads not reachable from any
  // boundary tip, numbered in ascending byte order of their ids.
  std::unordered_map<std::string, uint64_t, base::TextHash, std::equal_to<>> index;
  // Head commit (of `index`) -> bit i set when head i is it or its ancestor;
  // every bitset has ceil(n / 64) words.
  std::unordered_map<std::string, std::vector<uint64_t>, base::TextHash, std::equal_to<>> reach;
  // The boundary tips as given.
  std::unordered_set<std::string, base::TextHash, std::equal_to<>> boundary;
  // The heads and tips it answers for, each sorted without repeats, when git
  // answered them (or there was nothing to ask): the same question gets the
  // same answer, so a step whose heads and tips did not move keeps it.
  std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> asked;
  // The stack edges a repo step found under this lineage (stacked.hpp),
  // which go with it when a head or a tip moves; made for the lineage the
  // repo's cache keeps.
  std::shared_ptr<StackEdgesKept> stack_edges;
};

enum class Ancestry : uint8_t { no, yes, undecided };

// The ancestry of the same heads and tips below the tips: one `git rev-list`
// of every head and tip down to their best common ancestor (`git merge-base
// --octopus`). It settles what the lineage leaves undecided about heads
// already merged into a target and about the tips themselves, so a step after
// a landing asks git once for all of them, not once per pair.
struct DeepLineage {
  // The heads and tips the listing holds (numbered as in `Lineage`, over the
  // heads and tips together) with their bit sets.
  Lineage listed;
  // The heads and tips it did not list: each is an ancestor of the common
  // ancestor, and so of every head and tip.
  std::unordered_set<std::string, base::TextHash, std::equal_to<>> below;
};

// The deep lineage of a repo's cached lineage, built on first need.
struct DeepLineageSlot {
  std::pair<std::vector<std::string>, std::vector<std::string>> asked;
  std::once_flag built;
  DeepLineage deep;
};

// Builds the lineage from one `git rev-list --parents --topo-order --reverse
// <heads> --not <tips>` in the mirror. Never fails: fewer than two distinct
// heads, or a git failure, give an empty lineage (which answers undecided).
Lineage build_lineage(const std::filesystem::path& mirror, std::vector<std::string> heads,
                      const std::vector<std::string>& tips);

// The repo's cached lineage when it answers for these heads and tips, else
// one built now (and stored in the cache).
std::shared_ptr<const Lineage> renew_lineage(TenantService& service, std::string_view repo,
                                             const std::filesystem::path& mirror, std::vector<std::string> heads,
                                             std::vector<std::string> tips);

// Builds the deep lineage of the heads and tips. Never fails: fewer than two
// distinct commits, no common ancestor, a git failure or a listing past
// 200,000 commits give an empty one (which answers undecided).
DeepLineage build_deep_lineage(const std::filesystem::path& mirror, const std::vector<std::string>& heads,
                               const std::vector<std::string>& tips);
// Whether x is an ancestor of y by the deep lineage.
Ancestry deep_is_ancestor(const DeepLineage& deep, std::string_view x, std::string_view y);
// The answer of the deep lineage of the repo's cached lineage (built now
// when it is not yet); undecided when no lineage is cached.
Ancestry deep_ancestry(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                       std::string_view x, std::string_view y);

// Whether x is an ancestor of y (a commit is its own ancestor).
Ancestry lineage_is_ancestor(const Lineage& lineage, std::string_view x, std::string_view y);

// The service's lineage cache (repo "owner/name" -> its latest lineage).
void store_lineage(TenantService& service, std::string_view repo, std::shared_ptr<const Lineage> lineage);
std::shared_ptr<const Lineage> cached_lineage(TenantService& service, std::string_view repo);

// The answer of the repo's cached lineage; undecided when none is cached.
// The ancestry question of the service asks this first and git only on
// undecided.
Ancestry cached_ancestry(TenantService& service, std::string_view repo, std::string_view x, std::string_view y);

}  // namespace halvorix::daemon
