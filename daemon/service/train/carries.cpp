/*
 * Decides which open changes already contain another's work, asking the cheapest question first.
 * File sets against each change's root tip come from the zazo store where it has them, an index
 * from file to changes narrows the pairs, and only a pair whose sets nest goes on to remembered
 * answers, a trial merge and a git test. The warm-up derives roots and tips, then runs the pairs
 * on a fan-out; its yes and no answers reach later callers only through the store. Changes, roots
 * and tips are parallel vectors, so one index must name the same change in each.
 */
#include "daemon/service/train/carries.hpp"

#include <algorithm>
#include <map>

#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/pass/plans_step.hpp"
#include "daemon/service/pass/small_tests.hpp"
#include "daemon/service/pass/width_limit.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon {

namespace detail_carries {

// The commit a trial merge gives, when it gives one.
std::optional<std::string> merged_commit(const zazo::Joined& joined) {
  // A fast-forward and a real merge both leave a commit to test against. Any other outcome, such
  // as a conflict, gives none, which the last step of change_carries turns into a no.
  if (const auto* ff = std::get_if<zazo::JoinedFf>(&joined)) return ff->at;
  if (const auto* m = std::get_if<zazo::JoinedMerged>(&joined)) return m->at;
  return std::nullopt;
}

bool within(const std::set<std::string>& inner, const std::set<std::string>& outer) {
  // std::includes needs both ranges sorted alike, which std::set provides. {a, c} is within {a, b,
  // c}; an empty inner set is within every outer one, so callers that mind must test for it first.
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

std::set<std::string> file_set_of(std::string_view status) {
  MovePaths paths = move_paths_from_status(status);
  return {std::make_move_iterator(paths.paths.begin()), std::make_move_iterator(paths.paths.end())};
}

// The file sets of the changes at `asked` against their tips, into `sets`:
// the answers the zazo store remembers are read under one hold of it, by
// the keys `changed_paths_status` asks them under (`changed_paths_key`; each
// counts as used); the rest are asked as `change_file_set` asks them.
void read_file_sets(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                    const std::vector<OpenChange>& changes, const std::vector<std::optional<std::string>>& tips,
                    const std::vector<size_t>& asked, std::vector<std::optional<std::set<std::string>>>& sets) {
  if (asked.empty()) return;
  const std::shared_ptr<const BasesTable> table = bases_table_of(service, repo.repo);
  std::string range;  // each key's words are read before the next are made
  // Misses are only marked in the callback and asked after read_outputs returns, because
  // change_file_set goes back to the same store that is held during the read.
  std::vector<char> missed(asked.size(), 0);
  zazo::read_outputs(
      service.plans.zazo_store, service.tenant_store(), plans_repo(repo.repo), mirror, asked.size(),
      [&](size_t k, std::vector<std::string_view>& words) {
        // k counts within `asked`, and asked[k] is the position in `changes`: with asked {0, 3}, k
        // = 1 names change 3. Each asked position must have a tip, as it is dereferenced
        // unchecked.
        changed_paths_key(table.get(), *tips[asked[k]], changes[asked[k]].head(), words, range);
      },
      [&](size_t k, const std::string* output) {
        if (output) sets[asked[k]] = file_set_of(*output);
        else missed[k] = 1;
      });
  for (size_t k = 0; k < asked.size(); ++k)
    if (missed[k]) sets[asked[k]] = change_file_set(service, repo, mirror, *tips[asked[k]], changes[asked[k]].head());
}

}  // namespace detail_carries

std::set<std::string> change_file_set(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                      std::string_view base, std::string_view head) {
  const MovePaths paths = move_paths_from_status(move_changes(service, repo, mirror, base, head));
  return {paths.paths.begin(), paths.paths.end()};
}

bool change_carries(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                    std::string_view base, const OpenChange& a, const OpenChange& b) {
  using namespace detail_carries;
  if (base.empty() || a.head().empty() || b.head().empty()) return false;
  // 1. Nothing of B outside A.
  const std::set<std::string> of_b = change_file_set(service, repo, mirror, base, b.head());
  // An empty set would pass the subset test, so it is refused first; A's file set is then not
  // asked for at all.
  if (of_b.empty() || !within(of_b, change_file_set(service, repo, mirror, base, a.head()))) return false;
  zazo::ZazoStore& store = service.plans.zazo_store;
  const seam::TenantStore ts = service.tenant_store();
  const zazo::PlansRepo plans = plans_repo(repo.repo);
  // The key names commits rather than branches, so a push to either change or a moved base makes a
  // new key, and old answers need no clearing.
  const zazo::OutputKey key{"carries", std::string(base), a.head(), b.head()};
  // 2. Asked before on this base.
  if (auto known = zazo::lookup_output(store, ts, plans, mirror, key)) return *known == "true";
  // 3. Asked before on the merge both plans made of this base.
  const auto plan_a = zazo::lookup_zazo(store, ts, plans, mirror, a.from());
  // Plans are looked up by branch and may describe an older head or another base, hence the four
  // comparisons before their merges are used.
  const auto plan_b = zazo::lookup_zazo(store, ts, plans, mirror, b.from());
  if (plan_a && plan_b && plan_a->head == a.head() && plan_b->head == b.head() && plan_a->onto == base &&
      plan_b->onto == base) {
    const auto merge_a = zazo::lookup_merge(store, ts, plans, mirror, base, a.head(), repo.identity);
    const auto merge_b = zazo::lookup_merge(store, ts, plans, mirror, base, b.head(), repo.identity);
    const auto commit_a = merge_a ? merged_commit(*merge_a) : std::nullopt;
    // commit_a is tested first because two empty optionals compare equal, and two merges without a
    // commit must not count as the same one.
    if (commit_a && merge_b && commit_a == merged_commit(*merge_b)) {
      if (auto known = zazo::lookup_output(store, ts, plans, mirror, {"carries", *commit_a, a.head(), b.head()})) {
        // The answer found under the shared merge commit is copied to this base's key, so the next
        // ask ends at step 2.
        zazo::record_output(store, ts, plans, mirror, key, *known);
        return *known == "true";
      }
    }
  }
  // 4. A merged onto the base; B merged into that changes nothing.
  auto joined = zazo_trial_merge(service, repo, mirror, base, a.head(), repo.identity);
  // A failed or conflicting merge answers no without recording it under the key, so the pair is
  // tried again on the next ask.
  if (!joined) return false;
  const auto merged = merged_commit(*joined);
  if (!merged) return false;
  return zazo::cached_carries(store, ts, plans, mirror, key, *merged, b.head()) == std::optional<std::string>("true");
}

std::vector<std::pair<size_t, size_t>> carries_candidates(TenantService& service, const Repo& repo,
                                                          const std::filesystem::path& mirror,
                                                          const std::vector<OpenChange>& changes,
                                                          const std::vector<std::string>& roots,
                                                          const std::vector<std::optional<std::string>>& tips) {
  // One slot a change, at the change's own position. A slot left empty keeps that change out of
  // both sides of every pair.
  std::vector<std::optional<std::set<std::string>>> sets(changes.size());
  {
    std::vector<size_t> asked;
    asked.reserve(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) {
      const OpenChange& c = changes[i];
      if (c.change.draft || c.fork() || c.head().empty() || !tips[i]) continue;
      asked.push_back(i);
    }
    detail_carries::read_file_sets(service, repo, mirror, changes, tips, asked, sets);
  }
  // A carrier of B holds B's first file: only the changes holding it are
  // asked (every change with a set, for a B that touches no file).
  std::map<std::string_view, std::vector<size_t>> holding;
  std::vector<size_t> with_set;
  for (size_t a = 0; a < changes.size(); ++a) {
    if (!sets[a]) continue;
    with_set.push_back(a);
    // The map's keys are views of the strings inside `sets`, so `sets` must not change while
    // `holding` is in use.
    for (const std::string& f : *sets[a]) holding[f].push_back(a);
  }
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t b = 0; b < changes.size(); ++b) {
    if (!sets[b]) continue;
    const std::vector<size_t>* asked = &with_set;
    if (!sets[b]->empty()) {
      // A carrier must hold all of B's files, so testing the holders of one is enough. For B {b,
      // d}, changes {a, b} and {b, c, d} are both looked at, and only the second passes within().
      auto it = holding.find(*sets[b]->begin());
      if (it == holding.end()) continue;
      asked = &it->second;
    }
    // B is listed under its own first file, hence a != b. Two changes on one root with equal file
    // sets give both (a, b) and (b, a).
    for (size_t a : *asked)
      if (a != b && roots[a] == roots[b] && detail_carries::within(*sets[b], *sets[a])) out.emplace_back(a, b);
  }
  // Pairs were found in order of B; sorting puts them in order of A, then B, so (2, 0), (0, 1)
  // becomes (0, 1), (2, 0).
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<size_t, size_t>> carries_candidates_of(TenantService& service, const Repo& repo,
                                                             const std::filesystem::path& mirror,
                                                             const std::vector<OpenChange>& changes,
                                                             const std::vector<std::string>& roots,
                                                             const std::vector<std::optional<std::string>>& tips,
                                                             const CarriesAsked* asked) {
  // The changes are compared by address, so the vector must be the same object and unaltered since
  // the search; a head edited in place would go unnoticed. Roots and tips are compared by value,
  // so a moved tip forces a new search.
  if (asked && asked->changes == &changes && asked->roots == roots && asked->tips == tips) return asked->pairs;
  return carries_candidates(service, repo, mirror, changes, roots, tips);
}

void warm_carries_pair(const CarriesContext& ctx, size_t a, size_t b) {
  if (pass_progress_flag(ctx.progress) != kNoStop) return;
  // A's tip serves as the base for both changes, since the two of a candidate pair share a stack
  // root.
  const std::optional<std::string>& tip = ctx.tips.at(a);
  if (!tip) return;
  (void)change_carries(ctx.service, ctx.repo, ctx.mirror, *tip, ctx.changes.at(a), ctx.changes.at(b));
  touch_pass_progress(ctx.progress);
}

void warm_repo_carries(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                       const std::vector<OpenChange>& changes, const std::set<std::string>& targets,
                       const std::shared_ptr<PassProgress>& progress, CarriesAsked* asked) {
  // Fewer than two changes can form no pair. `asked` is left untouched here, and a default one
  // matches no vector, so a later step searches for itself.
  if (repo.shadow || repo.paused || changes.size() < 2) return;
  std::vector<std::string> roots;
  std::vector<std::optional<std::string>> tips;
  std::map<std::string, std::optional<std::string>> tip_of_root;
  for (const OpenChange& c : changes) {
    roots.push_back(stack_target_branch(c, changes, targets));
    // Each root's tip is looked up once: five changes on two roots make two lookups. A failed
    // lookup or a missing head is remembered as none, and the root's changes then drop out of the
    // search.
    auto [it, fresh] = tip_of_root.try_emplace(roots.back());
    if (fresh)
      if (auto head = branch_head_sha(service, repo.repo, mirror, roots.back()); head && *head) it->second = **head;
    tips.push_back(it->second);
  }
  const auto pairs = carries_candidates(service, repo, mirror, changes, roots, tips);
  // Filled before the return for no pairs, so that an empty result also spares a later search. It
  // keeps the address of `changes`, not a copy.
  if (asked) *asked = CarriesAsked{&changes, roots, tips, pairs};
  if (pairs.empty()) return;
  // Callers may pass no progress; a fresh one then gives the jobs something to read and stamp.
  // This pointer keeps it alive while the context refers to it.
  const std::shared_ptr<PassProgress> pass = progress ? progress : std::make_shared<PassProgress>();
  const CarriesContext ctx{service, repo, mirror, *pass, changes, tips};
  const auto pressed = [] { return machine_under_pressure(); };
  (void)fan_out(pairs.size(), process_width_pool(), pressed,
                [&](size_t i) { warm_carries_pair(ctx, pairs[i].first, pairs[i].second); });
}

}  // namespace halvorix::daemon
