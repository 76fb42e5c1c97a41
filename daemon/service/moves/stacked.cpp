/*
 * Works out which open change is stacked on which, remembers the branch each was stacked on, and
 * moves a change to a new target once its old one has landed. Edges come from three rules tried in
 * turn for each change, with ancestry answered by the lineage where it can and by git otherwise.
 * The records that update_stacked_records writes are what retarget_orphans later demands before it
 * moves a change, so a change that was never recorded stays where it is.
 */
#include "daemon/service/moves/stacked.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/judging/move_judging.hpp"
#include "daemon/service/moves/lineage.hpp"

namespace halvorix::daemon {

std::string stacked_key(std::string_view repo) {
  return fmt::format("state/stacked/{}.json", repo_file_key(repo));
}

Result<std::map<uint64_t, std::string>> stacked_records(const seam::TenantStore& store, std::string_view repo) {
  const std::string key = stacked_key(repo);
  HX_ASSIGN(std::optional<std::string> bytes, seam::store_read(store, key));
  std::map<uint64_t, std::string> out;
  if (!bytes) return out;
  auto doc = base::from_json_bytes<std::map<uint64_t, std::string>>(*bytes);
  // A file that does not parse is an error carrying its key, not an empty map; otherwise
  // update_stacked_records would take it for no records and write over it.
  if (!doc) return fail(std::move(doc).error().context(key));
  out = std::move(*doc);
  return out;
}

// Folding errors into an empty map suits retarget_orphans: without a record it moves nothing, so a
// failed read only delays a move.
std::map<uint64_t, std::string> read_stacked(const seam::TenantStore& store, std::string_view repo) {
  auto read = stacked_records(store, repo);
  if (!read) return {};
  return std::move(*read);
}

std::optional<uint64_t> stacked_on_number(std::string_view body) {
  constexpr std::string_view prefix = "stacked_on:";
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                          s.front() == '\f' || s.front() == '\v'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                          s.back() == '\f' || s.back() == '\v'))
      s.remove_suffix(1);
    return s;
  };
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    // The prefix must match exactly, in lower case and with the colon directly after it; only the
    // space around it is free.
    if (!line.starts_with(prefix)) continue;
    std::string_view rest = trim(line.substr(prefix.size()));
    while (rest.starts_with('#')) rest.remove_prefix(1);
    // One plus sign is dropped, after the "#" signs, so "stacked_on: #+12" gives 12 while "++12"
    // and "+#12" are passed over by the digit check below.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty() || std::any_of(rest.begin(), rest.end(), [](char ch) { return ch < '0' || ch > '9'; }))
      continue;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // Digits too large for 64 bits end here, and the search goes on with the next line.
    if (ec != std::errc{} || end != rest.data() + rest.size()) continue;
    return n;
  }
  return std::nullopt;
}

StackEdges stack_edges(const std::vector<OpenChange>& changes, const std::set<std::string>& targets,
                       const std::function<bool(std::string_view, std::string_view)>& is_ancestor,
                       const std::function<bool(const OpenChange&)>& merged) {
  StackEdges edges;
  std::map<uint64_t, bool> merged_of;
  const auto is_merged = [&](const OpenChange& p) {
    // The answer is remembered by change number, because one change can be a possible parent of
    // many others and asking may cost a git call.
    auto [it, fresh] = merged_of.try_emplace(p.number(), false);
    if (fresh) it->second = merged(p);
    return it->second;
  };
  for (const OpenChange& c : changes) {
    // 1. By branch: never into a target, never on a draft.
    if (!targets.contains(c.to())) {
      // When several open changes share the branch, the first in list order becomes the parent.
      // The number check keeps a change whose source and target branch are the same from becoming
      // its own parent.
      auto p = std::find_if(changes.begin(), changes.end(), [&](const OpenChange& o) {
        return o.number() != c.number() && o.from() == c.to() && !o.change.draft;
      });
      if (p != changes.end()) {
        edges.emplace(c.number(), p->number());
        continue;
      }
    }
    // 2. By description.
    if (const std::optional<uint64_t> named = stacked_on_number(c.change.body);
        named && *named != c.number() &&
        std::any_of(changes.begin(), changes.end(), [&](const OpenChange& o) { return o.number() == *named; })) {
      // A named parent is taken even if it is a draft or goes into another target; it only has to
      // be listed and not be the change itself.
      edges.emplace(c.number(), *named);
      continue;
    }
    // 3. By ancestry: the nearest unmerged change into the same target that
    // the head contains. The ancestry answers come first: most changes
    // contain no other, and are never asked whether they merged.
    if (c.head().empty()) continue;
    std::vector<const OpenChange*> candidates;
    for (const OpenChange& p : changes) {
      // Equal heads are left out because a commit counts as its own ancestor, which would make two
      // changes with the same head each other's parent.
      if (p.number() == c.number() || p.to() != c.to() || p.head().empty() || p.head() == c.head() ||
          p.change.draft)
        continue;
      if (is_ancestor(p.head(), c.head()) && !is_merged(p)) candidates.push_back(&p);
    }
    for (const OpenChange* p : candidates) {
      // A candidate is nearest when no other candidate with a different head contains it. If C
      // contains B and B contains A, both are candidates for C, but A is inside B, so B is chosen.
      // Candidates with the same head do not rule each other out, and the first listed wins.
      const bool nearest = std::none_of(candidates.begin(), candidates.end(), [&](const OpenChange* q) {
        return q->head() != p->head() && is_ancestor(p->head(), q->head());
      });
      if (nearest) {
        edges.emplace(c.number(), p->number());
        break;
      }
    }
  }
  return edges;
}

namespace detail_stacked {

// The comparison goes position by position, so a reordered list counts as changed. That matters
// because list order settles ties between parents.
bool same_changes(const std::vector<StackEdgesKept::Change>& kept, const std::vector<OpenChange>& changes) {
  if (kept.size() != changes.size()) return false;
  for (size_t i = 0; i < kept.size(); ++i) {
    const StackEdgesKept::Change& k = kept[i];
    const OpenChange& c = changes[i];
    if (k.number != c.number() || k.draft != c.change.draft || k.head != c.head() || k.from != c.from() ||
        k.to != c.to() || k.body != c.change.body)
      return false;
  }
  return true;
}

}  // namespace detail_stacked

StackEdges lineage_stack_edges(const Lineage& lineage, const std::vector<OpenChange>& changes,
                               const std::set<std::string>& targets,
                               const std::function<std::optional<std::string>(const std::string&)>& tip_of,
                               const std::function<bool(std::string_view, std::string_view)>& git_ancestor) {
  StackEdgesKept* kept = lineage.stack_edges.get();
  if (kept) {
    std::optional<StackEdges> edges;
    std::map<std::string, std::optional<std::string>> tips;
    {
      auto found = kept->found.lock();
      if (*found && (*found)->targets == targets && detail_stacked::same_changes((*found)->changes, changes)) {
        // Edges and tips are copied out so that the lock can be released before the tips are
        // checked.
        edges = (*found)->edges;
        tips = (*found)->tips;
      }
    }
    // The tips are read again without the lock held (a read may ask git).
    if (edges && std::all_of(tips.begin(), tips.end(), [&](const auto& t) { return tip_of(t.first) == t.second; }))
      return std::move(*edges);
  }
  // Set once git has been asked anything. Such edges rest on more than the lineage's own answers,
  // so they are returned but not kept.
  bool asked_git = false;
  std::map<std::string, std::optional<std::string>> tips;
  const auto ancestor = [&](std::string_view a, std::string_view b) {
    switch (lineage_is_ancestor(lineage, a, b)) {
      case Ancestry::yes: return true;
      case Ancestry::no: return false;
      case Ancestry::undecided: break;
    }
    asked_git = true;
    return git_ancestor(a, b);
  };
  const auto merged = [&](const OpenChange& c) {
    // Each target's tip is read once and noted, so all changes into it are compared with the same
    // commit. A tip that cannot be read is noted as none and its changes count as not merged.
    auto [at, fresh] = tips.try_emplace(c.to());
    if (fresh) at->second = tip_of(c.to());
    return at->second && ancestor(c.head(), *at->second);
  };
  StackEdges edges = stack_edges(changes, targets, ancestor, merged);
  if (kept && !asked_git) {
    StackEdgesKept::Found found;
    found.changes.reserve(changes.size());
    for (const OpenChange& c : changes)
      found.changes.push_back({c.number(), c.from(), c.to(), c.head(), c.change.body, c.change.draft});
    found.targets = targets;
    // The merged callback fills this map while stack_edges runs, so it may be moved from only
    // after that call has returned.
    found.tips = std::move(tips);
    found.edges = edges;
    *kept->found.lock() = std::move(found);
  }
  return edges;
}

Status update_stacked_records(const seam::TenantStore& store, std::string_view repo,
                              const std::vector<OpenChange>& changes, const std::map<uint64_t, OpenChange>& parent_of) {
  using Records = std::map<uint64_t, std::string>;
  HX_ASSIGN(const Records before, stacked_records(store, repo));
  Records after = before;
  // Records of changes no longer listed go first. A listed change keeps its old record even when
  // it has no parent now, which is what lets it be retargeted after the parent has landed and left
  // the list.
  std::erase_if(after, [&](const auto& kv) {
    return std::none_of(changes.begin(), changes.end(), [&](const OpenChange& c) { return c.number() == kv.first; });
  });
  for (const OpenChange& c : changes)
    if (auto it = parent_of.find(c.number()); it != parent_of.end() && it->second.from() == c.to())
      after[c.number()] = c.to();
  if (after == before) return ok();
  // Keys in ascending number order, as written numbers: an ordered JSON
  // object would sort "10" before "9".
  std::string text = "{";
  for (const auto& [number, branch] : after) {
    if (text.size() > 1) text += ',';
    // A number needs no escaping as a key, but a branch name may, so it goes through the JSON
    // writer. The result looks like {"9":"a","10":"b"}.
    text += fmt::format("\"{}\":{}", number, nlohmann::json(branch).dump());
  }
  text += '}';
  HX_TRY(with_context(seam::store_write(store, stacked_key(repo), text),
                      fmt::format("writing the stacked records of {}", repo)));
  return ok();
}

Status retarget_orphans(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                        forge::Forge& forge, const std::vector<OpenChange>& changes,
                        const std::set<std::string>& targets, BranchFileCache& files) {
  // Read at most once, and only when a change gets past the cheaper checks below.
  std::optional<std::map<uint64_t, std::string>> stacked;
  for (const OpenChange& c : changes) {
    if (targets.contains(c.to())) continue;
    // While a listed change still has this branch as its source, the parent is open and the child
    // stays on it.
    if (std::any_of(changes.begin(), changes.end(), [&](const OpenChange& o) { return o.from() == c.to(); })) continue;
    auto file = branch_file_for(mirror, c.from(), repo.config_branch, files);
    if (!file || !*file) continue;
    const std::string& to = (*file)->file.to;
    if (to.empty() || to == c.to()) continue;
    auto new_head = branch_head_sha(service, repo.repo, mirror, to);
    auto old_head = branch_head_sha(service, repo.repo, mirror, c.to());
    if (!stacked) stacked = read_stacked(service.tenant_store(), repo.repo);
    auto recorded = stacked->find(c.number());
    // The record must name the present target; one that names another branch does not justify a
    // move.
    if (recorded == stacked->end() || recorded->second != c.to()) continue;
    if (!new_head || !*new_head || !old_head || !*old_head) continue;
    // The old target's head being contained in the new target shows that its work has landed
    // there. If it has not, moving the change would add the parent's commits to its own.
    if (!is_ancestor_cached(service, repo.repo, mirror, **old_head, **new_head)) continue;
    if (repo.shadow) {
      HX_TRY(append_shadow_record(service.tenant_store(), repo.repo,
                                  nlohmann::json{{"at", service.now_secs()},
                                                 {"from", c.to()},
                                                 {"number", c.number()},
                                                 {"to", to},
                                                 {"would", "retarget"}}));
    } else {
      // A failed edit ends the loop, leaving later changes for another call; moves already made
      // stand.
      HX_TRY(with_context(forge.edit_change(repo.repo, c.number(), to),
                          fmt::format("moving #{} onto {}", c.number(), to)));
      events::mark_repo_due(service, repo.repo, "mark");
    }
  }
  return ok();
}

}  // namespace halvorix::daemon
