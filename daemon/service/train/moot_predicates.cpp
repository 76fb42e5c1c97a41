/*
 * Filters a repo's open changes and works out which of them others supersede. The functions keep
 * no state between calls: ancestry, stack roots, superseder rules and records are asked through
 * the functions passed in, and cheap tests mostly come first so that those are asked less. The
 * helpers for a head and for being held back decide who may supersede, both for a single change
 * and in the supersession map. That map first finds one direct superseder per change, then follows
 * these links to the end of each chain.
 */
#include "daemon/service/train/moot_predicates.hpp"

#include <algorithm>

#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_moot_predicates {

bool has_head(const forge::ForgeChange& c) { return !c.head_sha.empty(); }

// The match is exact, so "Hold" or "on-hold" does not hold a change back.
bool held_label(const forge::ForgeChange& c) {
  return std::find(c.labels.begin(), c.labels.end(), "hold") != c.labels.end();
}

// A change that holds others back: a draft, a fork's, or labelled "hold".
bool held_back(const forge::ForgeChange& c) { return c.draft || c.cross_repo || held_label(c); }

}  // namespace detail_moot_predicates

// The first tab splits the line, so spaces in the path survive: "100644 blob ab12\tq/my a.yaml"
// gives ("q/my a.yaml", "ab12").
std::optional<std::pair<std::string, std::string>> ls_tree_yaml_entry(std::string_view line) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, tab);
  std::vector<std::string_view> words;
  size_t at = 0;
  // Reading stops at the third word, the object id; further words before the tab are ignored.
  while (words.size() < 3) {
    at = head.find_first_not_of(" \t\r\n\v\f", at);
    if (at == std::string_view::npos) break;
    size_t end = head.find_first_of(" \t\r\n\v\f", at);
    words.push_back(head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  if (words.size() < 3) return std::nullopt;
  std::string_view path = line.substr(tab + 1);
  if (path.size() < 5 || !path.ends_with(".yaml")) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(path), std::string(words[2])};
}

std::optional<std::pair<std::string, std::string>> branch_with_head(TenantService& service, std::string_view repo,
                                                                    const std::filesystem::path& mirror,
                                                                    std::string_view branch) {
  auto head = branch_head_sha(service, repo, mirror, branch);
  // A failed lookup and a branch without a head both give none, so a caller cannot tell them
  // apart.
  if (!head || !*head) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(branch), **head};
}

// The result points into `moves`, so it holds only while that vector is alive and unchanged; null
// means no such move.
const MoveView* red_move_for(const forge::ForgeChange& change, const std::vector<MoveView>& moves) {
  for (const MoveView& m : moves) {
    // A move at an earlier head is passed over, so a red state from before a push does not stick
    // to the new commit.
    if (m.from != change.head || !m.head || *m.head != change.head_sha) continue;
    if (!detail_moot_predicates::has_head(change)) continue;
    if (m.state == "blocked" || m.state == "error") return &m;
  }
  return nullptr;
}

bool outside_stack(const forge::ForgeChange& change, std::string_view branch, std::string_view target,
                   const std::set<std::string>& roots, const StackRootOf& root_of) {
  if (!detail_moot_predicates::has_head(change) || change.head == branch) return false;
  const std::string root = root_of(change);
  // Tested before `roots`, since the target may be listed there too: with target "main" and roots
  // {"main", "rel"}, root "main" gives true, "rel" false and "dev" true.
  if (root == target) return true;
  return !roots.contains(root);
}

bool moot_candidate(const forge::ForgeChange& change, const std::vector<forge::ForgeChange>& all,
                    const AncestorTest& is_ancestor) {
  if (!detail_moot_predicates::has_head(change) || detail_moot_predicates::held_back(change)) return false;
  for (const forge::ForgeChange& r : all) {
    // The number check keeps a change from being measured against itself.
    if (r.number == change.number || !detail_moot_predicates::held_back(r)) continue;
    if (!detail_moot_predicates::has_head(r)) continue;
    if (is_ancestor(r.head_sha, change.head_sha)) return false;
  }
  return true;
}

std::map<uint64_t, std::pair<uint64_t, bool>> supersession_map(const std::vector<forge::ForgeChange>& changes,
                                                               const FindSuperseder& find,
                                                               const AncestorTest& is_ancestor) {
  // Pointers into `changes`, which outlives the call; nothing is copied.
  std::vector<const forge::ForgeChange*> held;
  held.reserve(changes.size());
  for (const forge::ForgeChange& c : changes) held.push_back(&c);
  return supersession_map(held, find, is_ancestor);
}

std::map<uint64_t, std::pair<uint64_t, bool>> supersession_map(const std::vector<const forge::ForgeChange*>& changes,
                                                               const FindSuperseder& find,
                                                               const AncestorTest& is_ancestor) {
  // The candidates as `moot_candidate` has them, the changes that hold
  // others back listed once.
  std::vector<const forge::ForgeChange*> holding;
  for (const forge::ForgeChange* r : changes)
    if (detail_moot_predicates::held_back(*r) && detail_moot_predicates::has_head(*r)) holding.push_back(r);
  // Every search gets this same vector, and the moot step's search indexes it once by its address,
  // so it must not change after the searches begin.
  std::vector<const forge::ForgeChange*> candidates;
  for (const forge::ForgeChange* at : changes) {
    const forge::ForgeChange& c = *at;
    if (!detail_moot_predicates::has_head(c) || detail_moot_predicates::held_back(c)) continue;
    if (std::none_of(holding.begin(), holding.end(), [&](const forge::ForgeChange* r) {
          return r->number != c.number && is_ancestor(r->head_sha, c.head_sha);
        }))
      candidates.push_back(&c);
  }
  std::map<uint64_t, std::pair<uint64_t, bool>> direct;
  for (const forge::ForgeChange* at : changes) {
    const forge::ForgeChange& c = *at;
    // A change labelled "hold" is still looked up here: it cannot supersede others, but it can be
    // superseded.
    if (c.cross_repo || c.draft || !detail_moot_predicates::has_head(c)) continue;
    // The second rule is asked only when the first finds nothing, and the flag remembers which one
    // answered.
    if (auto s = find(c, candidates, 1)) direct.emplace(c.number, std::pair{*s, false});
    else if (auto s2 = find(c, candidates, 2)) direct.emplace(c.number, std::pair{*s2, true});
  }
  std::map<uint64_t, std::pair<uint64_t, bool>> resolved;
  // Walks from each change to the last superseder. With 1 -> (2, false) and 2 -> (3, true), change
  // 1 ends at (3, true), as one step by the second rule sets the flag for the whole chain.
  for (const auto& [c, first] : direct) {
    uint64_t at = first.first;
    bool flag = first.second;
    std::set<uint64_t> passed{c};
    bool cycle = false;
    while (true) {
      auto next = direct.find(at);
      if (next == direct.end()) break;
      // Catches a change recorded as its own superseder; longer loops are caught after the step
      // below.
      if (!passed.insert(at).second) {
        cycle = true;
        break;
      }
      flag = flag || next->second.second;
      at = next->second.first;
      if (passed.contains(at)) {
        cycle = true;
        break;
      }
    }
    // A change that merely leads into a loop is dropped like those in it, since its chain has no
    // end.
    if (!cycle) resolved.emplace(c, std::pair{at, flag});
  }
  return resolved;
}

bool unrecorded_on_root(std::pair<uint64_t, bool> entry, const std::set<uint64_t>& numbers,
                        const std::vector<forge::ForgeChange>& changes, const StackRootOf& root_of,
                        const RootRecords& records_of) {
  if (!numbers.contains(entry.first)) return false;
  // With the flag off the records are never asked for.
  if (!entry.second) return true;
  auto it = std::find_if(changes.begin(), changes.end(),
                         [&](const forge::ForgeChange& c) { return c.number == entry.first; });
  if (it == changes.end()) return true;
  // The head commit is part of the entry, so a record made for an earlier head of the branch does
  // not count.
  const std::string wanted = it->head + "@" + it->head_sha;
  const std::vector<std::string> records = records_of(root_of(*it));
  return std::find(records.begin(), records.end(), wanted) == records.end();
}

std::optional<ChangeTargetDigest> change_target_digest(const forge::ForgeChange& change,
                                                       const TargetDigestContext& context) {
  const std::string root = context.root_of(change);
  // The file is looked up by this branch, which may differ from the root: with config branch "ci"
  // and root "main", the file read for "ci" must have `to` "main", and the result carries "ci".
  const std::string target = context.by_stack_root ? root : context.config_branch;
  const std::optional<FileInForce> file = context.file_of(change, target);
  if (!file || file->to != root || file->approve || !file->merges_on_green) return std::nullopt;
  if (!context.targets.empty() && std::find(context.targets.begin(), context.targets.end(), root) == context.targets.end())
    return std::nullopt;
  return ChangeTargetDigest{change.number, target, file->digest};
}

bool waits_on_unboarded(const std::string& key, const std::map<std::string, std::vector<std::string>>& waits,
                        const std::set<std::string>& boarded) {
  auto it = waits.find(key);
  if (it == waits.end()) return false;
  for (const std::string& dep : it->second) {
    // Only direct waits are looked at. If a waits on b and x, and x is no key, a waits until b has
    // boarded and x never matters.
    if (waits.contains(dep) && !boarded.contains(dep)) return true;
  }
  return false;
}

}  // namespace halvorix::daemon
