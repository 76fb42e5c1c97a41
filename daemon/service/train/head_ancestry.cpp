#include "daemon/service/train/head_ancestry.hpp"

#include <algorithm>
#include <optional>
#include <tuple>

#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/moves/lineage.hpp"
#include "daemon/service/service.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon {

namespace detail_head_ancestry {

// What `is_ancestor_cached` takes for a commit: 40 or 64 lower-case hex
// digits; anything else is nobody's ancestor.
bool is_object_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool same_heads(const std::vector<std::string>& kept, const std::vector<TrainEntry>& entries) {
  if (kept.size() != entries.size()) return false;
  for (size_t i = 0; i < kept.size(); ++i)
    if (kept[i] != entries[i].head) return false;
  return true;
}

// Every pair answered: from one walk of the heads above the tip, the rest
// pair by pair. `settled` is false when the walk failed, so the answer is
// not kept.
HeadsBelow find_heads_below(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                            std::string_view tip, const std::vector<TrainEntry>& entries, bool& settled) {
  const size_t n = entries.size();
  HeadsBelow out(n);
  settled = true;
  std::vector<std::string> ids;
  for (const TrainEntry& e : entries)
    if (is_object_id(e.head)) ids.push_back(e.head);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() < 2) return out;  // no two heads differ: nobody follows anybody

  // The commits above the tip, with their parents, and for each head above
  // it the set of heads it reaches. A head the walk does not list is in the
  // tip already.
  std::vector<std::string> tips;
  if (is_object_id(tip)) tips.emplace_back(tip);
  const Lineage walk = build_lineage(mirror, ids, tips);
  // An empty walk of distinct heads: git failed, or every head is in the
  // tip; either way each pair is asked on its own.
  const bool walked = !walk.index.empty();
  if (!walked) settled = false;

  std::vector<std::optional<uint64_t>> bit(n);
  std::vector<const std::vector<uint64_t>*> reach(n, nullptr);
  std::vector<bool> valid(n);
  for (size_t i = 0; i < n; ++i) {
    valid[i] = is_object_id(entries[i].head);
    if (!valid[i] || !walked) continue;
    if (auto it = walk.index.find(entries[i].head); it != walk.index.end()) bit[i] = it->second;
    if (auto it = walk.reach.find(entries[i].head); it != walk.reach.end()) reach[i] = &it->second;
  }

  std::vector<zazo::AncestryAnswer> learnt;
  for (size_t i = 0; i < n; ++i) {
    if (!valid[i]) continue;
    for (size_t j = 0; j < n; ++j) {
      if (j == i || !valid[j] || entries[j].head == entries[i].head) continue;
      bool yes = false;
      if (walked && bit[j]) {
        // j is above the tip. Below a head in the tip it cannot be; below a
        // head above the tip it is when that head's walk reaches it.
        if (reach[i]) {
          const uint64_t b = *bit[j];
          yes = ((*reach[i])[static_cast<size_t>(b / 64)] >> (b % 64)) & 1;
          if (yes) learnt.push_back(zazo::AncestryAnswer{entries[j].head, entries[i].head, true});
        }
      } else {
        yes = is_ancestor_cached(service, repo, mirror, entries[j].head, entries[i].head);
      }
      if (yes) out[i].push_back(j);
    }
  }
  // Whether each head is in the tip: what the chain asks first of every
  // move, and move judging of a head and its target.
  if (walked && !tips.empty())
    for (const std::string& id : ids) learnt.push_back(zazo::AncestryAnswer{id, tips.front(), !walk.index.contains(id)});
  zazo::record_ancestry(service.plans.zazo_store, service.tenant_store(),
                        zazo::PlansRepo{std::string(repo), repo_file_key(repo)}, mirror, learnt);
  return out;
}

}  // namespace detail_head_ancestry

std::shared_ptr<const HeadsBelow> heads_below(TenantService& service, std::string_view repo,
                                              const std::filesystem::path& mirror, std::string_view target,
                                              std::string_view train_key, std::string_view tip,
                                              const std::vector<TrainEntry>& entries) {
  using namespace detail_head_ancestry;
  // The relation is one of the heads alone (history does not change), so an
  // answer found for the same heads in the same order stands, whatever the
  // tip.
  auto key = std::tuple{std::string(repo), std::string(target), std::string(train_key)};
  {
    auto kept = service.kept_heads_below.lock();
    if (const KeptHeadsBelow* found = kept->find(key); found && found->below && same_heads(found->heads, entries))
      return found->below;
  }
  bool settled = true;
  auto below = std::make_shared<const HeadsBelow>(find_heads_below(service, repo, mirror, tip, entries, settled));
  if (settled) {
    KeptHeadsBelow record;
    record.heads.reserve(entries.size());
    for (const TrainEntry& e : entries) record.heads.push_back(e.head);
    record.below = below;
    service.kept_heads_below.lock()->assign(key, std::move(record));
  }
  return below;
}

}  // namespace halvorix::daemon
