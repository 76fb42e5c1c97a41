#include "daemon/service/pass/plans_step.hpp"
#include "daemon/service/pass/pass_routines.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "daemon/service/jobs/planner.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/jobs/stale_zazo.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/pass/small_tests.hpp"
#include "daemon/service/pass/width_limit.hpp"
#include "daemon/tokens.hpp"
#include "zazo/zazo_store.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::daemon {

namespace detail_plans_step {

bool is_commit_id(std::string_view s) {
  if (s.size() != 40) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The merge bases of every change on the head of its stack's root, one
// remembered question per root; the repo's bases table is replaced whole.
void find_bases(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                const std::map<std::string, std::vector<std::string>>& heads_by_root_head) {
  // The table is made from the answers alone: answers as the last table's
  // leave that table standing.
  std::map<std::string, std::string> answers;
  for (const auto& [root_head, heads] : heads_by_root_head)
    if (auto answer = zazo::cached_bases(service.plans.zazo_store, service.tenant_store(), plans_repo(repo.repo),
                                         mirror, bases_key(root_head, heads), root_head, heads))
      answers.emplace(root_head, std::move(*answer));
  const std::shared_ptr<const BasesTable> current = bases_table_of(service, repo.repo);
  {
    auto read = service.plans.bases_read.read();
    if (auto it = read->find(repo.repo);
        it != read->end() && current && it->second.second == current && it->second.first == answers)
      return;
  }
  auto table = std::make_shared<BasesTable>();
  // A head's one merge base on its root's head is the judging's answer of
  // `git merge-base` for the pair too.
  std::vector<std::array<std::string, 3>> single;
  for (const auto& [root_head, answer] : answers) {
    for (zazo::HeadBases& row : zazo::read_bases_answer(answer)) {
      if (row.bases.size() == 1) single.push_back({root_head, row.head, row.bases.front()});
      (*table)[{root_head, std::move(row.head)}] = std::move(row.bases);
    }
  }
  keep_merge_bases(single);
  set_bases_table(service, repo.repo, table);
  (*service.plans.bases_read.lock())[repo.repo] = {std::move(answers), std::move(table)};
}

// What each target changed since the tip a move's zazo was made onto, read
// once per (onto, tip now) pair through the zazo store, so that carrying a
// zazo over finds the listing at hand.
void read_target_moves(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                       const PlannerInput& in) {
  const seam::TenantStore ts = service.tenant_store();
  const zazo::PlansRepo key = plans_repo(repo.repo);
  std::set<ZazoPair> pairs;
  for (size_t i = 0; i < in.moves.size(); ++i)
    if (auto pair = stale_zazo_pair(service.plans.zazo_store, ts, key, mirror, in.moves[i].from, in.moves[i].head,
                                    in.bases[i]))
      pairs.insert(std::move(*pair));
  for (const auto& [onto, tip] : pairs)
    (void)zazo_store_query(service, repo, mirror, {"diff", "--name-status", "--no-renames", onto, tip});
}

}  // namespace detail_plans_step

std::string stack_root_branch(std::string_view start, const std::vector<OpenChange>& changes,
                              const std::set<std::string>& targets) {
  std::string at(start);
  for (size_t step = 0; step < changes.size(); ++step) {
    if (targets.contains(at)) return at;
    auto it = std::find_if(changes.begin(), changes.end(), [&](const OpenChange& c) { return c.from() == at; });
    if (it == changes.end()) return at;
    at = it->to();
  }
  return at;
}

std::string stack_target_branch(const OpenChange& change, const std::vector<OpenChange>& changes,
                                const std::set<std::string>& targets) {
  return change.stacked ? stack_root_branch(change.to(), changes, targets) : change.to();
}

std::vector<std::string> bases_key(std::string_view root_head, const std::vector<std::string>& heads) {
  return {"bases", std::string(root_head), base::sha256_hex(zazo::join_args(heads))};
}

void plan_repo_changes(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                       const std::vector<OpenChange>& own, const std::map<uint64_t, OpenChange>& parent_of,
                       const std::set<std::string>& targets, const std::shared_ptr<PassProgress>& progress) {
  using namespace detail_plans_step;
  if (repo.shadow) return;
  const std::shared_ptr<PassProgress> pass = progress ? progress : std::make_shared<PassProgress>();

  // The moves and each one's base: the head of its stack's root.
  PlannerInput in;
  in.service = &service;
  in.repo = &repo;
  in.mirror = mirror;
  in.progress = pass;
  std::map<std::string, std::set<std::string>> heads_by_root_head;
  std::vector<OpenChange> with_heads;
  for (const OpenChange& c : own)
    if (!c.head().empty()) with_heads.push_back(c);
  const auto roots = stack_roots_and_heads(service, repo.repo, mirror, with_heads, own, targets);
  for (size_t i = 0; i < with_heads.size(); ++i) {
    const OpenChange& c = with_heads[i];
    const std::optional<std::string>& root_head = roots[i].second;
    in.moves.push_back(PlannerMove{c.from(), c.to(), c.head(), c.number()});
    in.bases.push_back(root_head);
    if (root_head && is_commit_id(*root_head)) heads_by_root_head[*root_head].insert(c.head());
  }
  for (const auto& [number, parent] : parent_of) in.stacked_on[number] = parent.number();

  std::map<std::string, std::vector<std::string>> asked;
  for (const auto& [root_head, heads] : heads_by_root_head)
    asked[root_head] = std::vector<std::string>(heads.begin(), heads.end());
  find_bases(service, repo, mirror, asked);
  read_target_moves(service, repo, mirror, in);

  // The trial merges the plans make, made together first.
  make_plan_merges_together(in);

  // The files each change touches, and its plan, one change a job.
  const auto pressed = [] { return machine_under_pressure(); };
  fan_out(in.moves.size(), process_width_pool(), pressed, [&](size_t i) {
    if (in.bases[i]) (void)move_changes(service, repo, mirror, *in.bases[i], in.moves[i].head);
    zazo_move(in, i);
  });

  // The wanted list's branches that no listed change carries.
  if (repo.config != ConfigSource::branch) return;
  std::vector<std::string> branches;
  if (auto wanted = read_wanted(service.tenant_store(), repo.repo))
    for (const std::string& b : *wanted)
      if (std::none_of(own.begin(), own.end(), [&](const OpenChange& c) { return c.from() == b; }))
        branches.push_back(b);
  fan_out(branches.size(), process_width_pool(), pressed,
          [&](size_t i) { warm_branch_plans(service, repo, mirror, *pass, branches[i]); });
}

}  // namespace halvorix::daemon
