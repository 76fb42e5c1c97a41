#include "daemon/service/judging/move_judging.hpp"
#include "daemon/service/judging/move_waits.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ranges>
#include <set>

#include <fmt/core.h>

#include "base/record.hpp"
#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/judged_checks.hpp"
#include "core/move_verdict.hpp"
#include "core/text_helpers.hpp"
#include "core/verdict_text.hpp"
#include "base/json_write.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/feed.hpp"
#include "forge/forge.hpp"
#include "store/record_files.hpp"
#include "daemon/service/booking/push_deliveries.hpp"
#include "daemon/service/conflicts/attempt.hpp"
#include "daemon/service/forge/forge_backoff.hpp"
#include "daemon/service/conflicts/settle_conflicts.hpp"
#include "daemon/service/conflicts/settled_files.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/service/jobs/job_cancel.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/train/boarding.hpp"
#include "daemon/service/train/landing.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "zazo/git_runner.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/queue_eta.hpp"
#include "daemon/service/judging/move_turn.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/judged_commit.hpp"
#include "daemon/service/judging/event_runs.hpp"
#include "daemon/service/judging/known_holds.hpp"
#include "daemon/service/judging/move_dispatch.hpp"
#include "daemon/service/judging/owner_approval.hpp"
#include "daemon/service/moves/guard.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "daemon/service/moves/move_parts.hpp"
#include "daemon/service/moves/touches.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/moves/push_log.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/moves/priority_budget.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/judging/promotion_step.hpp"
#include "daemon/service/judging/shadow_compare.hpp"
#include "daemon/service/judging/wait_texts.hpp"
#include "daemon/service/train/carried_changes.hpp"
#include "daemon/service/train/promotion_judging.hpp"
#include "daemon/service/train/flips.hpp"
#include "daemon/service/train/queue_texts.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/train/train_records.hpp"
#include "daemon/service/upkeep/unreadable_files.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "daemon/service/work/followed_branches.hpp"
#include "daemon/service/work/raise.hpp"
#include "store/series.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "seam/why.hpp"
#include "zazo/object_names.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::daemon {

namespace detail_move_judging {

// A text fitted into a status description: at most 140 characters, a longer
// one keeping its first 139 and "…".
std::string fit_status(std::string_view text) {
  if (core::char_count(text) <= core::kStatusChars) return std::string(text);
  return core::first_chars(text, core::kStatusChars - 1) + "…";
}

// Whether a status text is one of the merge train's own, which the second
// decision of a merged head never replaces.
bool is_train_text(std::string_view text) {
  for (std::string_view own : {"In the merge queue for ", "Checks passed in the merge queue for ",
                               "in the merge queue into ", "judged green in the train into "})
    if (text.starts_with(own)) return true;
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The branch at the root of a stack of the repo's changes: the target of
// the change whose source is `branch`, followed as long as one is listed.
// The changes are the step's: where each source branch leads is found once
// for them (the first change from it), not by a walk of the list a branch.
std::string stack_root(MoveStepContext& ctx, std::string branch) {
  if (!ctx.targets_by_source) {
    ctx.targets_by_source.emplace();
    for (const OpenChange& c : ctx.changes)
      if (!c.fork()) ctx.targets_by_source->try_emplace(c.from(), c.to());
  }
  // Most changes go straight into a branch no change comes from.
  auto it = ctx.targets_by_source->find(branch);
  if (it == ctx.targets_by_source->end()) return branch;
  std::set<std::string> seen{branch};
  for (;;) {
    if (!seen.insert(it->second).second) return branch;
    branch = it->second;
    it = ctx.targets_by_source->find(branch);
    if (it == ctx.targets_by_source->end()) return branch;
  }
}

// The branch whose branch files govern the move.
std::string governing_branch(const Repo& repo, const std::optional<OpenChange>& change,
                             const std::optional<OpenChange>& parent, MoveStepContext& ctx) {
  if (repo.config == ConfigSource::branch) return repo.config_branch;
  if (parent && change && parent->from() == change->to()) return stack_root(ctx, parent->to());
  return change ? stack_root(ctx, change->to()) : std::string();
}

// The targets a change must have checks for, in a repo reading each
// target's own files: the repo's targets, or, when it lists none, the
// targets its branch files name (the step's); and those it had before its
// configuration branch retired.
bool is_repo_target(const Repo& repo, const std::set<std::string>* step_targets, std::string_view target) {
  if (repo.targets.empty() ? step_targets && step_targets->contains(std::string(target)) : contains(repo.targets, target))
    return true;
  return repo.retired && contains(repo.retired->targets, target);
}

// The base the forge reported for a change of a repo in shadow mode, when
// the mirror has it: the move is judged on it as the forge judged it. A
// commit found once stays found.
std::optional<std::string> shadow_base_of(const std::filesystem::path& mirror, const OpenChange& change) {
  static bound::Guarded<std::set<std::pair<std::string, std::string>>> found{bound::leaf_lock_level};
  const std::string& sha = change.change.base_sha;
  if (sha.empty()) return std::nullopt;
  const std::pair<std::string, std::string> key{mirror.string(), sha};
  if (found.lock()->contains(key)) return sha;
  if (!zazo::resolve_name(mirror, sha)) return std::nullopt;
  auto kept = found.lock();
  if (kept->size() > 10000) kept->clear();
  kept->insert(key);
  return sha;
}

// The branch file at the point where a move judged on another base than its
// target's tip (a stacked move, a shadow base) forked off the target: the
// target's file as it stood there, when it is one for the same target.
// Anything that cannot be read leaves the file of the target's tip.
const MoveBranchFile* file_at_fork_point(TenantService& service, MoveStepContext& ctx, std::string_view branch,
                                         const MoveBranchFile* file, const std::string& base, const std::string& head) {
  const std::string& to = file->file.to;
  auto tip = branch_head_sha(service, ctx.repo.repo, ctx.mirror, to);
  if (!tip || !*tip || **tip == base) return file;
  // A head that holds its base forks where the head does.
  auto printed = is_ancestor_cached(service, ctx.repo.repo, ctx.mirror, base, head)
                     ? cached_merge_base(ctx.mirror, **tip, head)
                     : cached_fork_point(ctx.mirror, **tip, base, head);
  const std::string fork = printed ? std::string(zazo::trim_zazo_text(*printed)) : std::string();
  if (fork.empty() || fork == **tip) return file;
  auto at = branch_file_at_commit(ctx.mirror, branch, fork, fmt::format("{}@{}", branch, core::first_chars(fork, 10)),
                                  ctx.files);
  if (!at || !*at || (*at)->file.to != to) return file;
  return *at;
}

MoveView view_of_change(const Repo& repo, std::string_view branch, const OpenChange& change) {
  MoveView v;
  v.repo = repo.repo;
  v.from = std::string(branch);
  v.to = change.to();
  v.head = change.head();
  v.change = change.number();
  v.url = change.change.url;
  v.author = change.change.author;
  return v;
}

bool reds_all_config(const MoveVerdict& v) {
  if (v.reds.empty()) return false;
  for (const std::string& red : v.reds) {
    auto it = std::find_if(v.checks.begin(), v.checks.end(), [&](const auto& c) { return c.first == red; });
    if (it == v.checks.end() || it->second != "config") return false;
  }
  return true;
}

// The parent's text: its own view blocks this move, or this move fails
// (`failing`: its current verdict, not passed) on top of a parent whose
// head has no current result yet.
Result<std::optional<std::string>> parent_text(TenantService& service, const seam::TenantStore& store,
                                               const Repo& repo, const OpenChange& parent,
                                               const MoveVerdict* failing) {
  std::optional<std::string> parent_state;
  {
    auto moves = service.moves.read();
    if (auto it = moves->find(repo.repo); it != moves->end()) {
      for (const MoveView& v : it->second) {
        if (v.from != parent.from() || v.head != std::optional<std::string>(parent.head())) continue;
        if (v.state == "red" || v.state == "blocked" || v.state == "conflict") {
          const std::string note = v.why.empty() ? std::string() : fmt::format(" ({})", v.why);
          return std::optional<std::string>(fmt::format("blocked on PR #{}: it is {}{}", parent.number(), v.state, note));
        }
        if (v.state == "green") return std::optional<std::string>();
        parent_state = v.state;
        break;
      }
    }
  }
  if (!failing) return std::optional<std::string>();
  HX_ASSIGN(const std::optional<MoveVerdict> decided, read_head_state(store, repo.repo, parent.head()));
  if (decided && decided->from == parent.from() && core::engine_is_current(decided->engine, decided->green))
    return std::optional<std::string>();
  const std::string failing_names = core::joined(core::failing_checks_of_verdict("red", &failing->checks), ", ");
  return std::optional<std::string>(core::fails_on_top_text(parent.number(), failing_names, "", parent_state));
}

// Step 3 of the branch-file road: a change into a target without checks.
MoveView no_checks_view(TenantService& service, const Repo& repo, std::string_view branch, const OpenChange& change) {
  MoveView v = view_of_change(repo, branch, change);
  v.state = "red";
  v.why = fmt::format(
      "no checks defined for {}: it has no .ci/{}.yaml or .ci/{}.yaml with `to: {}` (branch files are read from "
      "the target, never from the change)",
      change.to(), change.from(), "default", change.to());
  if (!repo.paused && !repo.shadow && !change.change.draft) {
    const std::string description = fit_status(fmt::format("no checks defined for {}", change.to()));
    auto said = said_status_for(service, repo.repo, change.head());
    if (!said || said->text != description)
      queue_move_status(service, repo.repo, MoveStatus{change.head(), core::StatusState::red, description});
  }
  return v;
}

// The first sighting of a head: the first-seen time kept in the store, and
// the set of (repo, branch, head) judged; a branch head judged for the first
// time is a push seen by polling. Failures are dropped.
void note_first_sighting(TenantService& service, const seam::TenantStore& store, const Repo& repo,
                         const std::filesystem::path& mirror, std::string_view branch, const std::string& head,
                         std::string_view to, std::string_view base) {
  const RepoBranch key{repo.repo, head};
  std::optional<uint64_t> first;
  {
    auto seen = service.first_seen.read();
    if (auto it = seen->find(key); it != seen->end()) first = it->second;
  }
  if (!first) {
    auto unreadable = [&](std::string_view file, std::string_view bytes, const Error& error) {
      report_unreadable(service, "seen.unreadable", repo.repo, file, bytes, error,
                        "the head counts as first seen now and it is written again");
    };
    if (auto at = first_seen_at(store, repo.repo, head, service.now_secs(), unreadable)) {
      first = *at;
      auto seen = service.first_seen.lock();
      if (seen->size() > 10000) seen->clear();
      seen->try_emplace(key, *at);
    }
  }
  // Looked at first, taken for writing only for a head not seen before.
  std::tuple<std::string, std::string, std::string> sighting{repo.repo, std::string(branch), head};
  bool fresh = !service.sightings.read()->contains(sighting);
  if (fresh) {
    auto sightings = service.sightings.lock();
    if (sightings->size() > 10000) sightings->clear();
    fresh = sightings->insert(std::move(sighting)).second;
  }
  if (fresh)
    record_push_seen(store, repo.repo, branch, head, first ? *first : service.now_secs(),
                     [&] { return poll_push_data(mirror, branch, to, base, head); });
}

// The priority step's notes of a change: why it goes first, who put it
// first and when, and what holds it back. A priorities file that does not
// read gives no choice.
// Each table is read once for all three. Gives the fix lane's text for the
// change, when it has one.
std::optional<std::string> note_priority(TenantService& service, const Repo& repo, const OpenChange& change,
                                         MoveView& view) {
  const std::shared_ptr<const OrderHooks> hooks = order_hooks(service);
  const std::optional<std::string> forward =
      hooks->forward_text ? hooks->forward_text(service, repo.repo, change.from()) : std::nullopt;
  view.held = held_text(service, repo.repo, change.number());
  const Result<Priorities> chosen = priorities_now(service, repo.repo);
  view.first = why_first_from(forward, change.change.labels, view.held.has_value(), chosen, change.number());
  if (chosen)
    if (auto it = chosen->find(change.number()); it != chosen->end())
      view.prioritized = Prioritized{it->second.by, it->second.at};
  return forward;
}

// Why the change lands alone: a label that says so (in the change's order),
// else the first file it changes since its base that the branch file's
// `alone` paths match; a diff git cannot give lists no files.
std::optional<std::string> alone_note(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                      const config::Alone& alone, const std::vector<std::string>& labels,
                                      std::string_view base, std::string_view head) {
  if (auto labelled = config::alone_reason(alone, labels, {})) return labelled;
  if (alone.paths.empty()) return std::nullopt;
  std::vector<std::string> touched;
  if (auto listed = zazo_store_query(service, repo, mirror,
                                     {"diff", "--name-only", "--no-renames", "-z", fmt::format("{}...{}", base, head)}))
    for (auto part : std::views::split(std::string_view(*listed), '\0'))
      if (!part.empty()) touched.emplace_back(part.begin(), part.end());
  return config::alone_reason(alone, labels, touched);
}

// Step 14: open work that a newer head resolves is withdrawn.
Status withdraw_resolved_work(TenantService& service, const seam::TenantStore& store, const Repo& repo,
                              std::string_view branch, const std::string& head,
                              const std::optional<MoveVerdict>& verdict, bool has_merge_commit) {
  HX_ASSIGN(std::optional<Work> work, read_open_work(store, repo.repo, branch));
  if (!work || work->claimed_by || work->head == head) return ok();
  const bool resolved = (work->kind == core::WorkKind::fix && verdict && verdict->green) || (work->kind == core::WorkKind::rebase && has_merge_commit);
  if (!resolved) return ok();
  HX_TRY(close_open_work(store, repo.repo, branch));
  events::publish_event(service, "work_item", repo.repo, branch, "withdrawn",
                        fmt::format("a newer push ({}) resolved it", core::first_chars(head, 10)), std::nullopt,
                        nlohmann::json{{"head", head}, {"was", work->head}});
  return ok();
}

// The head's approval: the guard's (a person's) when the move changes
// guarded paths or a person approved this head; else, when the branch file
// asks for review approval, the forge's, asked once the checks passed and
// cached per change (the cache alone answers before that).
Result<bool> head_approval(TenantService& service, MoveStepContext& ctx, const Repo& repo, std::string_view branch,
                           const std::string& head, const std::optional<OpenChange>& change, bool review,
                           const Guard& guard, bool guard_approved, bool passed) {
  if (!guard.guarded.empty()) return guard_approved;
  if (head_approved(ctx.store, repo.repo, branch, head)) return true;
  if (!review || !change) return false;
  const std::pair<std::string, uint64_t> key{repo.repo, change->number()};
  if (passed && ctx.forge) {
    HX_ASSIGN(const bool yes, ctx.forge->approvals(repo.repo, change->number()));
    auto cache = repo_tables(service).approval_cache.lock();
    if (yes) (*cache)[key] = head;
    else cache->erase(key);
    return yes;
  }
  auto cache = repo_tables(service).approval_cache.lock();
  auto it = cache->find(key);
  return it != cache->end() && it->second == head;
}

// Drops every status the decision made for the move; `instead`, when given,
// is said in their place unless it is what was said last for the head.
void say_instead(std::vector<MoveAction>& actions, std::optional<MoveStatus> instead,
                 const std::optional<SaidEntry>& said) {
  std::erase_if(actions, [](const MoveAction& a) { return a.kind == MoveAction::Kind::Status; });
  if (!instead || (said && said->text == instead->description)) return;
  MoveAction a;
  a.kind = MoveAction::Kind::Status;
  a.status = std::move(*instead);
  actions.push_back(std::move(a));
}

// The change's own branch file (`.ci/<branch>.yaml`, else
// `.ci/default.yaml`) at the commit judged, when it does not parse there:
// its path and "your {path} doesn't parse: {error}". Asked once per commit.
std::optional<std::pair<std::string, std::string>> own_file_error(TenantService& service, std::string_view repo,
                                                                  const std::filesystem::path& mirror,
                                                                  std::string_view commit, std::string_view branch) {
  const std::tuple<std::string, std::string, std::string> key{std::string(repo), std::string(commit),
                                                              std::string(branch)};
  {
    auto seen = service.own_file_errors.read();
    if (auto it = seen->find(key); it != seen->end()) return it->second;
  }
  auto found = branch_file_parse_error_at(mirror, commit, branch);
  auto seen = service.own_file_errors.lock();
  if (seen->size() > 10000) seen->clear();
  (*seen)[key] = found;
  return found;
}

}  // namespace detail_move_judging

MoveView config_waiting_view(TenantService& service, const Repo& repo, const OpenChange& change,
                             std::string_view problem) {
  MoveView v = detail_move_judging::view_of_change(repo, change.from(), change);
  v.author_id = change.change.author_id;
  v.state = repo.paused ? "paused" : "waiting";
  v.why = repo.paused ? std::string("the repo is paused") : std::string(problem);
  if (repo.paused) return v;
  Wait w;
  w.on = "config";
  w.detail = v.why;
  v.wait = std::move(w);
  if (repo.shadow || change.change.draft || change.head().empty()) return v;
  const std::string description = detail_move_judging::fit_status(
      repo.config == ConfigSource::branch
          ? fmt::format("waiting: its configuration branch `{}` is not on the forge", repo.config_branch)
          : std::string(problem));
  MoveAction a;
  a.kind = MoveAction::Kind::Status;
  a.status = MoveStatus{change.head(), core::StatusState::pending, description};
  v.actions.push_back(a);
  auto said = said_status_for(service, repo.repo, change.head());
  if (!said || said->text != description) queue_move_status(service, repo.repo, a.status);
  return v;
}

std::optional<SaidEntry> said_status_for(TenantService& service, std::string_view repo, std::string_view sha) {
  auto said = status_tables(service).said.read();
  auto it = said->find(HeadKey{std::string(repo), std::string(sha)});
  if (it == said->end()) return std::nullopt;
  return it->second;
}

forge::StatusState forge_status_state(core::StatusState state) {
  switch (state) {
    case core::StatusState::green:
      return forge::StatusState::success;
    case core::StatusState::red:
      return forge::StatusState::failure;
    default:
      return forge::StatusState::pending;
  }
}

core::StatusState verdict_status_state(forge::StatusState state) {
  switch (state) {
    case forge::StatusState::success:
      return core::StatusState::green;
    case forge::StatusState::failure:
      return core::StatusState::red;
    default:
      return core::StatusState::pending;
  }
}

void queue_move_status(TenantService& service, std::string_view repo, const MoveStatus& status) {
  queue_status(service, repo, status.sha, forge_status_state(status.state), status.description, status.description,
               std::nullopt);
}

Result<bool> carry_out_land(TenantService& service, const seam::TenantStore& store, const Repo& repo,
                            forge::Forge* forge, std::string_view from, std::string_view to,
                            const std::optional<OpenChange>& change, const std::optional<core::MoveVerdict>& verdict,
                            const MoveAction& action) {
  seam::WhyGuard why = seam::push_why("land", from, "");
  if (repo.shadow) {
    HX_TRY(seam::store_write(store, shadow_landed_key(repo.repo, action.head), base::json_compact(nlohmann::json(true))));
    HX_TRY(append_shadow_record(store, repo.repo,
                                nlohmann::json{{"at", service.now_secs()},
                                               {"from", std::string(from)},
                                               {"to", std::string(to)},
                                               {"would", "land"},
                                               {"head", action.head},
                                               {"how", action.how}}));
    return false;
  }
  if (!change || !verdict || verdict->head != action.head) return false;
  if (!forge) return fail("{}: no forge client", repo.repo);
  return land_passed_change(service, repo, *forge, change->change, action.head, *verdict, to);
}

bool job_queued_for(TenantService& service, std::string_view repo, std::string_view branch) {
  auto queue = service.waiting_queue.read();
  for (const auto& q : *queue)
    if (q.from == branch && q.repo == repo) return true;
  return false;
}

Result<std::optional<MoveView>> judge_moves(TenantService& service, MoveStepContext& ctx, std::string_view branch,
                                            const std::optional<OpenChange>& change,
                                            const std::optional<OpenChange>& stacked_on, bool wanted) {
  using namespace detail_move_judging;
  std::optional<OpenChange> parent = stacked_on;
  seam::WhyGuard why_guard = seam::push_why("pass", branch, "");
  const Repo& repo = ctx.repo;

  // The branch file.
  if (repo.config == ConfigSource::target && !change) return std::optional<MoveView>{};
  const std::string governing = governing_branch(repo, change, parent, ctx);
  // Read where the step's cache holds it, valid while the step lasts.
  auto found_file = branch_file_in_cache(ctx.mirror, branch, governing, ctx.files);
  // A branch file of the target that does not parse: an open change waits
  // on it, and its status says the parse error.
  if (!found_file && found_file.error().payload_as<core::Config>() && change && !parent)
    return std::optional<MoveView>(config_waiting_view(
        service, repo, *change, fmt::format("waiting for its branch file to parse: {}", found_file.error().to_string())));
  HX_ASSIGN(const MoveBranchFile* file, std::move(found_file));
  if (repo.config == ConfigSource::target && change && !parent && !change->fork()) {
    const bool for_target = file && file->file.to == change->to();
    if (!for_target && is_repo_target(repo, ctx.targets, change->to()))
      return std::optional<MoveView>(no_checks_view(service, repo, branch, *change));
  }
  if (!file) return std::optional<MoveView>{};
  const std::string& to = file->file.to;

  // The targets: a move into a branch the repo does not list is judged only
  // when its own branch is one of the repo's promotion branches.
  if (!repo.targets.empty() && !contains(repo.targets, to) && !promotion_has(service, repo.repo, branch))
    return std::optional<MoveView>{};

  // Head and base. A parent whose head the moot step found moot stacks
  // nothing: the move is judged on its target.
  if (parent && moot_record_for(service, repo.repo, parent->from(), parent->head())) parent.reset();
  const std::optional<std::string> shadow_base =
      repo.shadow && change && !parent ? shadow_base_of(ctx.mirror, *change) : std::nullopt;
  HX_ASSIGN(std::optional<std::string> head, branch_head_sha(service, repo.repo, ctx.mirror, branch));
  std::string base;
  if (parent) {
    base = parent->head();
  } else if (shadow_base) {
    base = *shadow_base;
  } else {
    HX_ASSIGN(std::optional<std::string> target_head, branch_head_sha(service, repo.repo, ctx.mirror, to));
    if (!target_head) return fail("`refs/heads/{}` names no commit", to);
    base = *target_head;
  }
  const std::string on = parent ? fmt::format("{}@{} (stacked on #{})", parent->from(),
                                              core::first_chars(parent->head(), 10), parent->number())
                                : fmt::format("{}@{}", to, core::first_chars(base, 10));

  MoveView view;
  std::optional<std::string> forward;
  view.repo = repo.repo;
  view.from = std::string(branch);
  view.to = to;
  view.head = head;
  view.on = on;
  if (change) {
    view.change = change->number();
    view.url = change->change.url;
    view.author = change->change.author;
    view.author_id = change->change.author_id;
    forward = note_priority(service, repo, *change, view);
  }
  if (head) note_first_sighting(service, ctx.store, repo, ctx.mirror, branch, *head, to, base);

  // A branch the mirror does not have.
  if (!head) {
    view.state = "gone";
    if (wanted) {
      HX_ASSIGN(bool stays, mark_change_wanted(service, repo.repo, branch));
      if (stays) {
        view.state = "waiting";
        view.why = "asked for after this pass read the forge: its branch is read next";
      }
    }
    return std::optional<MoveView>(std::move(view));
  }

  // Promotion: a promotion with debt judges the commit before its culprit,
  // one whose branch moved on keeps testing its started commit.
  const bool promotes = change && !parent && !repo.shadow && promotion_has(service, repo.repo, branch);
  const PromotionHead promotion =
      promotion_head(service, repo, ctx.mirror, ctx.forge, branch, to, *head, base, promotes);
  if (promotion.debt) head = promotion.debt;
  else if (promotion.kept) head = promotion.kept;

  // Configuration at the base.
  if (governing == to) file = file_at_fork_point(service, ctx, branch, file, base, *head);

  // Landed already: its want is served; a pushed branch asked for and taken
  // off the wanted list is followed from its merge.
  if ((!change || !promotion.debt) && is_ancestor_cached(service, repo.repo, ctx.mirror, *head, base)) {
    if (wanted || change) {
      HX_ASSIGN(const bool stays, mark_change_wanted(service, repo.repo, branch));
      if (wanted && !change && !stays)
        HX_TRY(set_followed(ctx.store, repo.repo, branch,
                            Followed{std::string(branch), to, 0, *head, service.now_secs()}));
    }
    view.state = "landed";
    return std::optional<MoveView>(std::move(view));
  }

  // A change whose work another change does is not judged on its own.
  const std::optional<Moot> moot = change ? moot_record_for(service, repo.repo, branch, *view.head) : std::nullopt;

  // The trial merge.
  const bool running = job_running_for(service, repo.repo, branch);
  // A person's cancel holds the move at this head: it is not judged again
  // until a new head or a rejudge (a hold at an older head ends here).
  const std::optional<std::string> operator_text =
      held_at_head(service, repo.repo, branch, *head)
          ? std::optional<std::string>(op_answers("rejudge")
                                           ? "cancelled by an operator at this head: push again or `rejudge`"
                                           : "cancelled by an operator at this head: push again")
          : std::nullopt;
  std::optional<MergeProbe> merge;
  if (change && !parent && !shadow_base && !running && !promotion.debt) {
    HX_ASSIGN(merge, trial_merge(service, repo.repo, ctx.mirror, *head, base, repo.identity));
  }
  bool own_merge = false;
  // A conflict settled by rule, where the target lets it be tested on the
  // program's own ref and merged from there: the settled merge is the move's
  // merge, and the change's branch stays untouched.
  if (merge && !merge->commit && change && !repo.shadow && repo.conflicts.off_branch && ctx.forge) {
    if (auto resolved = conflicts::resolved_commit(*service.conflict_table, repo.repo, branch, *head, base)) {
      const TargetRules rules = forge_target_rules(service, repo, *ctx.forge, to);
      if (!rules.merge_queue && !rules_force_forge(rules)) {
        HX_TRY(zazo::run_git(ctx.mirror, {"update-ref",
                                          "refs/halvorix/b/" + conflicts::attempt_job_name(repo.repo, branch, *head, base),
                                          *resolved}));
        merge->commit = *resolved;
        own_merge = true;
      }
    }
  }
  const bool conflict = merge && !merge->commit;
  // The commit the checks judge: the merge commit, or the head itself when
  // no trial merge was made.
  std::optional<std::string> judged = merge ? merge->commit : head;
  const std::string& digest = file->digest;
  // The move's job planned under another branch file than the one in force
  // now is given up; what the new file still needs of it finishes.
  if (running && change && !parent && !repo.shadow && !promotion.debt)
    (void)supersede_for_branch_file(service, repo, ctx.mirror, branch, file->file, digest, *head, base);

  // A change whose own branch file does not parse at the commit judged is
  // red by its own doing, as its job finds it: the status says the parse
  // error at once, the job books the red with its work item under the key
  // it judges such a change by, and no approval is asked of a file that
  // nothing can read.
  // While the change's job runs no trial merge is made this time, but the
  // one kept for the pair still says whether its own file parses there:
  // the status keeps saying the parse error rather than the text of the
  // verdict that job books meanwhile.
  std::optional<MergeProbe> kept_merge;
  if (!merge && running && change && !parent && !promotion.debt)
    kept_merge = kept_trial_merge(service, repo.repo, *head, base);
  const std::optional<MergeProbe>& looked = merge ? merge : kept_merge;
  const bool default_is_target =
      looked && looked->commit && change && !parent && move_default_branch(service, repo, ctx.mirror, to) == to;

  // What the clean trial merge showed when the move was last judged stands
  // while the head, the target's tip, the merge, the branch file and the
  // governing branch's tip stand (the rules are read at that tip only when
  // the governing branch is the target).
  const std::optional<std::string> governing_tip =
      merge && merge->commit && change && !parent && !own_merge && governing == to
          ? snapshot_tip(ctx.files.refs.get(), governing)
          : std::nullopt;
  const RepoBranch facts_key{repo.repo, std::string(branch)};
  std::optional<JudgingState::MergeFacts> kept_facts;
  if (governing_tip) {
    auto kept = service.merge_facts.read();
    if (auto it = kept->find(facts_key); it != kept->end() && it->second.head == *head && it->second.base == base &&
                                         it->second.merge == *merge->commit && it->second.digest == file->digest &&
                                         it->second.governing_tip == *governing_tip &&
                                         it->second.default_is_target == default_is_target)
      kept_facts = it->second;
  }

  std::optional<std::pair<std::string, std::string>> own_broken_said;
  if (kept_facts) own_broken_said = kept_facts->own_broken;
  else if (default_is_target) own_broken_said = own_file_error(service, repo.repo, ctx.mirror, *looked->commit, branch);
  const std::optional<std::pair<std::string, std::string>> own_broken = merge ? own_broken_said : std::nullopt;

  // A change's `.ci/` edit: a person's approval becomes the code owners'
  // approval of that content, and the key its results are kept under is
  // the one its job books them under.
  std::optional<OwnerApprovalView> owners;
  std::string config_key = digest;
  Guard guard;
  bool guard_approved = true;
  bool rules_approved = false;
  // Only a trial merge's commit has guarded paths, rule files and owners to
  // ask; without one the branch file's digest stands.
  OwnerApprovalInput oin;
  if (!kept_facts && merge && merge->commit && change && !parent) {
    oin.mirror = ctx.mirror;
    oin.repo = repo.repo;
    oin.from = std::string(branch);
    oin.to = std::string(to);
    oin.base = base;
    oin.head = *head;
    oin.judged = *judged;
    oin.now = service.now_secs();
    HX_ASSIGN(oin.rules, move_rules_for(ctx.mirror, branch, repo.repo, governing, to, *head,
                                        governing_tip ? governing_tip : snapshot_tip(ctx.files.refs.get(), governing)));
  }
  if (kept_facts) {
    guard.rules = kept_facts->rules;
    rules_approved = !guard.rules.empty();
    config_key = kept_facts->config_key;
  } else if (own_broken) {
    HX_ASSIGN(config_key, judged_config_key(ctx.mirror, oin.rules.file, digest, base, *judged, false, false));
  } else if (merge && merge->commit && change && !parent) {
    HX_ASSIGN(owners, owner_approval_step(ctx.store, oin));
    // The guard: guarded paths land only with a person's approval of this
    // head, and approved rule files are judged as the change has them.
    // (The change's own branch file names its guarded paths; one that its
    // change leaves as the target has it is read as the target's.)
    const std::string own_text =
        owners ? zazo::git_show_file(ctx.mirror, *judged, oin.rules.path).value_or("") : oin.rules.text;
    HX_ASSIGN(guard, guard_check(service, repo, ctx.mirror, oin.rules.file, own_text, base, *judged, {}));
    if (!guard.guarded.empty()) guard_approved = guard_passed(service, repo.repo, branch, *head);
    rules_approved = !guard.rules.empty() && guard_approved;
    HX_ASSIGN(config_key, judged_config_key(ctx.mirror, oin.rules.file, digest, base, *judged, rules_approved,
                                            owners && ci_change_withholds(owners->change)));
  }
  // Kept when git's commits alone gave them: no `.ci/` edit whose approval
  // the store holds, no guarded path waiting for a person's approval.
  if (governing_tip && !kept_facts && (own_broken || (!owners && guard.guarded.empty()))) {
    JudgingState::MergeFacts facts;
    facts.head = *head;
    facts.base = base;
    facts.merge = *merge->commit;
    facts.digest = file->digest;
    facts.governing_tip = *governing_tip;
    facts.default_is_target = default_is_target;
    facts.own_broken = own_broken_said;
    facts.rules = guard.rules;
    facts.config_key = config_key;
    auto kept = service.merge_facts.lock();
    if (kept->size() > 10000) kept->clear();
    kept->insert_or_assign(facts_key, std::move(facts));
  }

  // The lines the move touches on its target's tip, once per landing commit.
  if (merge && merge->commit && change)
    note_touch(service, ctx.mirror, repo.repo, branch, to, base, *head, *merge->commit, change->change.title);

  // The booked verdict, and the head's stored state when it was judged under
  // other rules.
  std::optional<MoveVerdict> verdict;
  std::optional<MoveVerdict> other_rules;
  if (judged) {
    HX_ASSIGN(verdict, verdict_of_head(ctx.store, repo.repo, *judged, config_key));
    // Written only when it moved: an unchanged move leaves the table alone.
    const RepoBranch judged_key{repo.repo, std::string(branch)};
    const RepoBranch judged_at{*head, base};
    const auto kept_at = [&] {
      auto kept = service.judged_heads.read();
      auto it = kept->find(judged_key);
      return it != kept->end() && it->second == judged_at;
    };
    if (!kept_at()) (*service.judged_heads.lock())[judged_key] = judged_at;
    if (!verdict && merge && change && !parent && !repo.shadow) {
      HX_ASSIGN(verdict, verdict_of_head(ctx.store, repo.repo, *head, config_key));
      // Else the head's stored state: the verdict last booked for the head
      // (on an earlier merge of it), taken only when judged under the rules
      // in force now.
      if (!verdict) {
        HX_ASSIGN(std::optional<MoveVerdict> state, read_head_state(ctx.store, repo.repo, *head));
        if (state && state->config == config_key) verdict = std::move(state);
        else other_rules = std::move(state);
      }
    }
  }
  // Promotion judging: a red promotion runs again up to its budget (its
  // verdict is then forgotten), or is held as new or as debt; either way
  // the move says so.
  std::optional<std::string> promotion_text;
  if (promotes && !promotion.debt && !promotion.kept) {
    PromotionInputs in;
    in.repo = &repo;
    in.mirror = ctx.mirror;
    in.forge = ctx.forge;
    in.from = std::string(branch);
    in.to = to;
    in.tip = *head;
    in.target_tip = base;
    in.change = change->number();
    in.latest = verdict;
    if (verdict && verdict->green) in.green = verdict;
    HX_ASSIGN(const PromotionAnswer answer, judge_promotion(service, in));
    if (const auto* rerun = std::get_if<PromotionRerun>(&answer)) {
      promotion_text = rerun->text;
      verdict.reset();
    } else if (const auto* held = std::get_if<PromotionHeld>(&answer)) {
      promotion_text = held->text;
    }
  }
  const bool current = verdict && core::engine_is_current(verdict->engine, verdict->green);
  const bool passed = current && verdict->green;
  // An earlier red of the head's own, judged by an engine that no longer
  // counts or under other rules: its checks run again on their own.
  const MoveVerdict* earlier = verdict && !current ? &*verdict : other_rules ? &*other_rules : nullptr;
  if (earlier && (earlier->green || earlier->reds.empty())) earlier = nullptr;
  const std::vector<std::string> by_target = verdict ? core::names_paired_with(verdict->checks, "blocked by target")
                                                     : std::vector<std::string>{};

  // A known hold on the head (cleared here when the author pushed or its
  // fix is live).
  const std::optional<Hold> hold = current_hold(service, repo.repo, branch, *head);

  // Open work a newer head resolves.
  HX_TRY(withdraw_resolved_work(service, ctx.store, repo, branch, *head, verdict, merge && merge->commit));

  // Job facts: whether a job runs or waits for the move, and the job
  // table's note on it.
  // The queue's estimate for the move: none while it is not queued.
  const std::optional<QueueEta> queue_at = queue_line(service, repo.repo, branch, false, 0);
  const bool queued = queue_at.has_value() && ctx.asked_again != branch && !operator_text;
  const std::optional<CountDown> job_text = running ? job_status_line(service, repo.repo, branch) : std::nullopt;

  // Parent, merge on green.
  std::optional<std::string> parent_says;
  if (parent) {
    HX_ASSIGN(parent_says, parent_text(service, ctx.store, repo, *parent, current && !passed ? &*verdict : nullptr));
  }
  const bool hold_label = change && contains(change->change.labels, "hold");
  // A red, blocking event run on the target holds the change unless its own
  // checks passed where the run failed.
  std::optional<std::string> hold_text;
  if (change) {
    auto [seen, fresh] = ctx.event_holds.try_emplace(to, false);
    if (fresh) seen->second = event_block_text(ctx.store, repo.repo, to, std::nullopt).has_value();
    if (seen->second) {
      std::optional<MoveOutcomes> outcomes;
      if (current) outcomes = MoveOutcomes{verdict->checks, true};
      hold_text = event_block_text(ctx.store, repo.repo, to, outcomes);
    }
  }
  const bool merges_on_green =
      file->file.on_green == config::OnGreen::merge && !parent && !hold_label && !hold && !hold_text;
  const bool draft = change && change->change.draft;

  // Approvals: the head's approval (a person's through the guard, else the
  // forge's review approval when the branch file asks for one), and whether
  // the move is approved as far as it needs.
  HX_ASSIGN(const bool head_ok, head_approval(service, ctx, repo, branch, *head, change, file->file.approve, guard,
                                              guard_approved, passed));
  const bool owners_required = owners && owners->needed;
  const bool owners_given = owners && owners->found;
  const bool approved =
      (!guard.guarded.empty() || file->file.approve) ? head_ok : (!owners_required || owners_given);
  const std::optional<std::string> approval_text =
      owners ? std::optional<std::string>(owners->text) : std::nullopt;
  // A green that waits for the approval its branch file asks for.
  const bool guard_waits = !guard.guarded.empty() && !guard_approved;
  const bool waits_approval = passed && !guard_waits && file->file.approve && !approved;

  // The state word.
  std::string state;
  if (!change && !repo.paused) state = "opening";
  else if (repo.paused) state = "paused";
  else if (draft) state = "draft";
  else if (moot) state = "superseded";
  else if (conflict) state = "conflict";
  else if (parent_says) state = "blocked";
  else if (passed) state = "green";
  else if (current && core::counts_as_red_verdict(*verdict)) state = "red";
  else if (current) state = "blocked";
  else if (running) state = "judging";
  else if (queued) state = "queued";
  else state = "waiting";

  // The actions.
  std::vector<MoveAction> actions;
  if (!change) {
    if (!repo.paused) {
      MoveAction a;
      a.kind = MoveAction::Kind::Open;
      actions.push_back(std::move(a));
    }
  } else if (!repo.paused) {
    core::StatusInputs in;
    in.context = std::string("ci");  // the forge client's one status context
    in.draft = draft;
    const auto said = said_status_for(service, repo.repo, *head);
    if (said) {
      in.said = verdict_status_state(said->state);
      in.last_description = said->text;
    }
    in.job_running = running;
    // Judging paused by infra incidents on every backend the move may use:
    // its status says so and why, not that it waits for a machine.
    if (!current && !running) in.pending_text = incident_pause_status(service, repo);
    // The place in line the decision is told: the previous view's, else the
    // estimate's.
    {
      auto moves = service.moves.read();
      const MoveView* previous = nullptr;
      if (auto it = moves->find(repo.repo); it != moves->end())
        if (const size_t at = view_at(service, repo.repo, it->second, moves.take_number(), branch);
            at != it->second.size())
          previous = &it->second[at];
      in.turn = expected_turn(previous, queue_at, *service.clock);
    }
    in.target = to;
    in.on = on;
    in.merge_commit = conflict ? std::nullopt : judged;
    in.kept_verdict = verdict.has_value();
    if (verdict) {
      in.failed = verdict->reds;
      in.blocked = verdict->blocked;
      in.target_red = by_target;
      in.green = verdict->green;
      in.same_engine = current;
      in.target_moved = verdict->to_sha != base && !merge;
      in.config_error = reds_all_config(*verdict);
      // A verdict that stands says the base it was judged on, not the
      // target's tip of the moment: a red is posted once, for that base,
      // until the change or its verdict changes.
      if (current && !in.target_moved && !verdict->on.empty()) in.on = verdict->on;
    }
    bool says_status = false;
    for (const core::StatusAction& sa : core::move_statuses(in)) {
      const auto* post = std::get_if<core::StatusAction::Post>(&sa.what);
      if (!post) continue;
      MoveAction a;
      a.kind = MoveAction::Kind::Status;
      a.status = MoveStatus{*head, post->state, post->description};
      actions.push_back(std::move(a));
      says_status = true;
    }
    // The second decision for a merged head: a status keeps its state while
    // its text moves on (the target moved, so its checks run elsewhere), and
    // its text follows the move, asked as if nothing were known of the head.
    // A head whose checks run now was given no trial merge this time: its
    // text follows the move too, so a pending status says the checks run
    // rather than the wait for a machine it said before.
    if (!says_status && ((merge && merge->commit) || (running && change && !parent))) {
      core::StatusInputs afresh = in;
      afresh.said = core::StatusState::nothing;
      const auto again = core::move_statuses(afresh);
      const auto* post = again.empty() ? nullptr : std::get_if<core::StatusAction::Post>(&again.front().what);
      if (post && (!said || (said->text != post->description && !is_train_text(said->text)))) {
        MoveAction a;
        a.kind = MoveAction::Kind::Status;
        a.status = MoveStatus{*head, post->state, post->description};
        actions.push_back(std::move(a));
      }
    }
    // A known hold on a red: the red is Halvorix's, so no other status goes
    // out; the hold's label is said red once.
    if (hold && current && !passed) {
      say_instead(actions,
                  draft ? std::nullopt
                        : std::optional<MoveStatus>(MoveStatus{*head, core::StatusState::red, known_fix_label(*hold)}),
                  said);
    }
    if (!(hold && current && !passed)) {
      if (owners_required && !owners_given && passed && !hold && !parent_says) {
        // The code owners' approval is still missing: the head waits for it.
        say_instead(actions,
                    MoveStatus{*head, core::StatusState::pending,
                               fit_status(fmt::format("waiting for approval: {}", owners->text))},
                    said);
      } else if (approval_text) {
        for (MoveAction& a : actions)
          if (a.kind == MoveAction::Kind::Status && a.status.state == core::StatusState::green)
            a.status.description = core::first_chars(fmt::format("green · {}", *approval_text), 140);
        if (change->head_state == kHeadGreen)
          std::erase_if(actions, [&](const MoveAction& a) {
            return a.kind == MoveAction::Kind::Status && a.status.state == core::StatusState::green && said &&
                   said->text == a.status.description;
          });
      }
    }
    // A branch file of its own that does not parse: said red with its parse
    // error from the first look, whatever its verdict says yet.
    if (own_broken_said && !draft)
      say_instead(actions,
                  MoveStatus{*head, core::StatusState::red,
                             fit_status(fmt::format("config: {}", own_broken_said->second))},
                  said);
    // The moot step said the superseder on the head.
    if (moot) std::erase_if(actions, [](const MoveAction& a) { return a.kind == MoveAction::Kind::Status; });
    // Held by a person's cancel: the status says so, and nothing is judged.
    if (operator_text && !moot && !draft && !conflict && !parent_says && !running && !current)
      say_instead(actions, MoveStatus{*head, core::StatusState::pending, fit_status(*operator_text)}, said);
    if (!operator_text && !moot && !draft && !conflict && !parent_says && !running && !queued && !current && judged) {
      MoveAction a;
      a.kind = MoveAction::Kind::Judge;
      a.commit = *judged;
      actions.push_back(std::move(a));
    }
    // A red of its own gets its work item: not while a known hold speaks
    // for the red, a newer head supersedes it, or rule files it changes
    // wait for a person's approval of this head.
    DispatchFacts facts;
    facts.paused = repo.paused;
    facts.current = current;
    facts.passed = passed;
    facts.has_items = verdict && !verdict->items.empty();
    facts.hold = hold.has_value();
    facts.superseded = moot.has_value();
    facts.rules_wait = !guard.rules.empty() && !guard_approved;
    if (dispatches_fix(facts)) {
      MoveAction a;
      a.kind = MoveAction::Kind::Dispatch;
      a.item = "Fix";
      a.head = *head;
      actions.push_back(std::move(a));
    }
  }

  // The conflict step: what the status says and what is done about the
  // conflict.
  std::optional<std::string> conflict_text;
  if (conflict && change && !draft && !repo.paused && ctx.forge) {
    conflicts::ChangeRecord record;
    record.number = change->number();
    record.author = change->change.author;
    record.author_id = change->change.author_id;
    record.fork = change->fork();
    record.head = change->head();
    if (const auto said = said_status_for(service, repo.repo, *head))
      record.status_mark = static_cast<uint8_t>(verdict_status_state(said->state));
    std::vector<std::string> files;
    for (const std::string& f : merge->conflicts)
      if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
    HX_ASSIGN(conflicts::SettleAnswer settled,
              conflicts::settle_conflicts(service, repo, ctx.mirror, *ctx.forge, ctx.store, branch, to, record,
                                          *head, base, files));
    conflict_text = settled.text;
    std::erase_if(actions, [](const MoveAction& a) { return a.kind == MoveAction::Kind::Status; });
    for (const conflicts::StatusNote& note : settled.notes) {
      MoveAction a;
      a.kind = MoveAction::Kind::Status;
      a.status = MoveStatus{note.head, note.mark, note.line};
      actions.push_back(std::move(a));
    }
  }

  // A settled merge tested on the program's own ref: what a merge policy
  // dropped is said on every status, and the settlement told once.
  std::optional<std::string> settled_note;
  if (own_merge && change) {
    if (conflicts::dropped_hunks(*service.conflict_table, repo.repo, branch, *head))
      for (MoveAction& a : actions)
        if (a.kind == MoveAction::Kind::Status)
          a.status.description =
              core::first_chars(a.status.description + " · merge_policy dropped hunks (see why)", 140);
    settled_note = conflicts::settled_note(*service.conflict_table, repo.repo, branch, *head);
    if (settled_note)
      conflicts::announce_policy_settled(service, repo.repo, branch, *head, *merge->commit, change->number(),
                                         change->change.author, *settled_note);
  }

  // Beside the other CI: its result on the head, and the comparison with it.
  std::optional<std::string> shadow_text;
  if (repo.shadow && change) {
    HX_ASSIGN(shadow_text, shadow_head_actions(service,
                                               ShadowHead{repo, ctx.forge, ctx.store, std::string(branch), to,
                                                          change->number(), *head, current ? &*verdict : nullptr},
                                               actions));
    if (shadow_text && state == "queued") state = "waiting";
  }

  // Priority notes: whether the move goes first, rides first in its target's
  // train, lands alone or failed on its own before; a move that does not join
  // the merge queue as it stands says why in front of its sentence.
  // A move tested on the program's own merge is placed as that merge (the
  // train holds it by that commit).
  const std::string placed_head = own_merge ? *merge->commit : *head;
  const bool rides = change && in_train_list(service, repo.repo, to, branch, placed_head);
  const bool put_first = change && is_put_first(service, repo.repo, branch);
  std::optional<PriorityText> priority;
  std::optional<std::string> alone;
  bool joins = false;
  if (change && !repo.shadow && merges_on_green && !moot && !parent_says && !conflict && !draft) {
    PriorityFacts facts;
    facts.target = to;
    facts.put_first = put_first;
    facts.first_in_train = rides;
    facts.passed = passed;
    facts.forward = forward;
    if (earlier)
      facts.earlier = EarlierRed{core::engine_is_current(earlier->engine, earlier->green), earlier->engine,
                                 earlier->reds};
    // Only a move that neither passed nor rides may be kept out by its alone note.
    else if (!passed && !rides)
      facts.alone = alone_note(service, repo, ctx.mirror, file->file.alone, change->change.labels, base, *head);
    joins = joins_normally(facts);
    priority = priority_text(facts);
    alone = facts.alone;
  }

  // The sentence.
  std::string why;
  const std::string failing = verdict ? core::joined(verdict->reds, "; ") : std::string();
  if (moot) {
    why = superseded_reason(*moot);
  } else if (parent_says) {
    why = *parent_says;
  } else if (hold) {
    why = known_fix_label(*hold);
  } else if (conflict) {
    why = conflict_text ? *conflict_text : fmt::format("does not merge onto {}", to);
  } else if (promotion_text) {
    why = *promotion_text;
  } else if (own_broken_said) {
    // As its status says it: the parse error, also while the pass has only
    // the trial merge kept for its running job.
    why = fmt::format("config: {}; it is judged again on a push that fixes it", own_broken_said->second);
  } else if (current && passed) {
    if (guard_waits)
      why = fmt::format("waiting for a person's approval of this head (`approve`): it changes guarded paths {}",
                        core::joined(guard.guarded, ", "));
    else if (waits_approval)
      why = approval_text && owners_required && !owners_given ? fmt::format("waiting for approval: {}", *approval_text)
                                                              : std::string("waiting for approval");
    else if (hold_text) why = *hold_text;
    else if (hold_label) why = "held: labelled `hold` (checks passed; not merged while the label is on)";
    else if (parent) why = fmt::format("waiting for PR #{} (this one is stacked on it) to merge first", parent->number());
  } else if (current) {
    if (verdict->reds.empty() && !by_target.empty())
      why = fmt::format("blocked by target: {} is red on {}; this PR's checks run again once {} is fixed", to,
                        core::joined(by_target, ", "), to);
    else if (reds_all_config(*verdict))
      why = fmt::format("config: {}; it is judged again on a push that fixes it", failing);
    else if (!guard.rules.empty() && !guard_approved)
      why = fmt::format(
          "{} under {}'s rules; it changes rule files ({}): a person's approval of this head (`approve`) accepts "
          "them, and it is judged again with them",
          failing, to, core::joined(guard.rules, ", "));
    else if (!merges_on_green)
      why = failing;
    else
      why = fmt::format("Failed on its own: {}. It rejoins the merge queue after a new push or a re-run", failing);
  }
  if (why.empty() && shadow_text) why = *shadow_text;
  if (why.empty() && operator_text && !running) why = *operator_text;
  bool why_from_note = false;
  {
    // The move's wait note speaks for a move still to be judged; a current
    // verdict retires it.
    const RepoBranch key{repo.repo, std::string(branch)};
    bool retire = false;
    {
      auto notes = service.wait_notes.read();
      auto it = notes->find(key);
      if (it != notes->end() && current) retire = true;
      else if (it != notes->end() && why.empty() && !running) {
        why = it->second.shown;
        why_from_note = true;
      }
    }
    if (retire) service.wait_notes.lock()->erase(key);
  }
  if (why.empty() && job_text) {
    why = job_text->neutral;
    keep_count_down(view, *job_text);
  }
  if (why.empty()) {
    if (state == "draft")
      why = "a draft: checks run once it is marked ready for review";
    else if (state == "green" && !merges_on_green)
      why = fmt::format("checks passed; its branch's CI config does not merge on green ({})",
                        base::to_word(file->file.on_green));
    else if (state == "opening") why = fmt::format("opening its change request into {}", to);
    else if (state == "paused") why = "the repo is paused";
  }
  add_turn_to_why(why, queue_at, view);
  // A draft the train dropped, outside it now, says so.
  if (draft && !rides)
    if (auto flipped = flip_drop_text(service, repo.repo, branch, change->head())) why = *flipped;
  // Boarding: a plain member of the merge queue that neither goes first nor
  // rides first in its train joins it once its early checks passed on its
  // own head; while they have not, a move still on its way says why first.
  const bool own_red = current && core::counts_as_red_verdict(*verdict);
  const bool asks_work = running || queued || std::any_of(actions.begin(), actions.end(), [](const MoveAction& a) {
                           return a.kind == MoveAction::Kind::Judge || a.kind == MoveAction::Kind::Land;
                         });
  const bool plain_member = change && !repo.shadow && !repo.paused && !earlier && merges_on_green && joins &&
                            !guard_waits && !waits_approval && !(owners_required && !owners_given) && !moot &&
                            !parent_says && !conflict && !own_red && !draft && asks_work;
  std::optional<std::string> boarding;
  if (!priority && plain_member && !put_first && !rides) {
    HX_ASSIGN(boarding, boarding_text(service, repo.repo, ctx.store, file->file, *head, branch));
    if (boarding && (state == "queued" || state == "waiting" || state == "judging")) {
      why = why.empty() ? *boarding : fmt::format("{}: {}", *boarding, why);
      why_from_note = false;
    }
  }
  // Kept outside its target's train for now (tested on its own first, or
  // its early checks still to pass): its `first` text says where it stands.
  if ((priority && !rides) || boarding) view.first = flow_first_note(view.first, to, alone, put_first);
  // The move is tested on the program's own merge, which settled a conflict:
  // the sentence says how first.
  if (settled_note && !settled_note->empty())
    why = base::utf8_lossy(why.empty() ? *settled_note : fmt::format("{}. {}", *settled_note, why));
  // The branch's head is a merge the program pushed to it: its author pulls
  // before pushing again.
  {
    if (!ctx.push_log) {
      HX_ASSIGN(std::vector<Push> log, read_pushes(ctx.store, repo.repo));
      ctx.push_log = std::move(log);
    }
    if (const Push* pushed = last_pushed_event(*ctx.push_log, branch, *view.head)) {
      const std::string& merged = pushed->to;
      const std::string& commit = pushed->new_;
      why = base::utf8_lossy(fmt::format("Halvorix merged {} into your branch at {}: pull before pushing.{}{}", merged,
                                         core::first_chars(commit, 12), why.empty() ? "" : " ", why));
    }
  }

  // Guarded paths wait for a person's approval of this head; the question
  // is asked once per head, before the actions, so a failing one cannot skip it.
  if (guard_waits && !repo.shadow && !repo.paused && change && !draft && (!guard.rules.empty() || (current && passed)))
    HX_TRY(ask_guard_approval(ctx.store, repo.repo, branch, to, *head, guard, service.now_secs()));

  // A shadow repo's head written down as landed once is not landed again.
  const auto is_land = [](const MoveAction& a) { return a.kind == MoveAction::Kind::Land; };
  if (repo.shadow && change && std::any_of(actions.begin(), actions.end(), is_land)) {
    HX_ASSIGN(const bool shadow_done, shadow_landed(ctx.store, repo.repo, *head));
    if (shadow_done) std::erase_if(actions, is_land);
  }

  // Carrying the actions out. A status or a change request of a move whose
  // forge writes back off after a failure waits for its time: the sentence
  // says so once.
  bool landed_now = false;
  bool writes_held = false;
  std::optional<CountDown> backing_off;
  if (const std::optional<ForgeBackoffEntry> entry = backoff_entry(service, repo.repo, branch)) {
    backing_off = backoff_count_down(*entry);
  }
  for (const MoveAction& a : actions) {
    if (a.kind == MoveAction::Kind::Status || a.kind == MoveAction::Kind::Open) {
      if (backing_off) {
        writes_held = true;
        MoveAction held = a;
        held.held = true;
        view.actions.push_back(std::move(held));
        if (why.find(backing_off->neutral) == std::string::npos) {
          why = why.empty() ? backing_off->neutral : fmt::format("{}; {}", why, backing_off->neutral);
          keep_count_down(view, *backing_off);
        }
        continue;
      }
    }
    view.actions.push_back(a);
    switch (a.kind) {
      case MoveAction::Kind::Status: {
        seam::WhyGuard status_why = seam::push_why("status", branch, "");
        if (repo.shadow) {
          const std::string word(a.status.state == core::StatusState::green ? "green"
                                 : a.status.state == core::StatusState::red ? "red"
                                                                             : "pending");
          HX_TRY(write_shadow_status(ctx.store, repo.repo, a.status.sha, word));
          HX_TRY(append_shadow_record(ctx.store, repo.repo,
                                      nlohmann::json{{"at", service.now_secs()},
                                                     {"from", std::string(branch)},
                                                     {"to", to},
                                                     {"would", "status"},
                                                     {"sha", a.status.sha},
                                                     {"status", word},
                                                     {"description", a.status.description}}));
          // Said, as far as the next judging of the head goes.
          note_status_said(service, repo.repo, a.status.sha, forge_status_state(a.status.state),
                           a.status.description);
        } else {
          queue_move_status(service, repo.repo, a.status);
        }
        break;
      }
      case MoveAction::Kind::Judge: {
        MoveJobRequest request;
        request.change = change ? std::optional<uint64_t>(change->number()) : std::nullopt;
        request.head = *head;
        if (merge && merge->commit) request.base = base;
        request.judged = a.commit;
        request.target = to;
        request.on = on;
        request.config = digest;
        request.rules_approved = rules_approved;
        if (start_move_judging(service, repo, branch, request)) {
          state = "judging";
          // Asked again after a try that waited on compute (a spent budget
          // waits so each pass), the move still waits on that until a job runs.
          if (why.empty() || (why_from_note && !is_compute_wait(why))) why = "its checks were requested just now";
        } else {
          const std::optional<QueueEta> placed = queue_line(service, repo.repo, branch, false, 0);
          if (placed) state = "queued";
          auto notes = service.wait_notes.read();
          if (auto it = notes->find({repo.repo, std::string(branch)});
              it != notes->end() && (why.empty() || why_from_note)) {
            why = it->second.shown;
            if (is_compute_wait(why)) {
              notes.guard().unlock();
              add_turn_to_why(why, placed, view);
            }
          }
        }
        break;
      }
      case MoveAction::Kind::Open: {
        seam::WhyGuard open_why = seam::push_why("open", branch, "");
        if (repo.shadow) {
          HX_TRY(append_shadow_record(ctx.store, repo.repo,
                                      nlohmann::json{{"at", service.now_secs()},
                                                     {"from", std::string(branch)},
                                                     {"to", to},
                                                     {"would", "open"}}));
        } else {
          if (!ctx.forge) return fail("{}: no forge client", repo.repo);
          // The words `done` left for the change, else the default ones.
          HX_ASSIGN(const std::optional<AskText> words, read_ask_text(ctx.store, repo.repo, branch));
          const std::string title =
              words && words->title ? *words->title : fmt::format("{} → {}", branch, to);
          const std::string body = words && words->body ? *words->body : std::string("Opened by Halvorix.");
          HX_TRY(ctx.forge->open_change(repo.repo, branch, to, title, body));
          events::mark_repo_due(service, repo.repo, "mark");
        }
        break;
      }
      case MoveAction::Kind::Dispatch:
        HX_TRY(carry_out_dispatch(service, ctx.store, repo, branch, to, change, verdict, a));
        break;
      case MoveAction::Kind::Land: {
        HX_ASSIGN(const bool went, carry_out_land(service, ctx.store, repo, ctx.forge, branch, to, change, verdict, a));
        landed_now = landed_now || went;
        break;
      }
    }
  }
  // The priority text goes in front of the sentence.
  if (priority && !repo.paused) why = why.empty() ? priority->text : fmt::format("{}: {}", priority->text, why);
  // The job's note about disk goes in front.
  {
    auto notes = service.wait_notes.read();
    if (auto it = notes->find({repo.repo, std::string(branch)}); it != notes->end())
      why = disk_note(it->second.shown, why);
  }
  // A passed change that landed here has landed, and its want is served;
  // a landing that did not go says why.
  if (passed && change && landed_now) {
    state = "landed";
    HX_TRY(mark_change_wanted(service, repo.repo, branch));
  } else if (std::any_of(actions.begin(), actions.end(), is_land)) {
    if (const std::optional<LandingNote> note = landing_note_for(service, repo.repo, to); note && !note->said.empty())
      why = why.empty() ? note->said : fmt::format("{}; {}", why, note->said);
  }
  // Nothing held: the move's back-off is over.
  if (!writes_held) clear_forge_backoff(service, repo.repo, branch);
  // The code owners' approval still missing, or given, said once.
  if (owners && why.find(owners->text) == std::string::npos)
    why = why.empty() ? owners->text : fmt::format("{}; {}", why, owners->text);
  view.state = state;
  view.why = why;

  // The merge train: a move whose checks passed and that merges on green
  // rides in its target's train; a change turned draft keeps its place there
  // while the train says so.
  if (change && !repo.paused && !repo.shadow) {
    note_draft_state(service, repo.repo, branch, change->head(), draft, rides);
    const bool ready = passed && merges_on_green && !conflict && !parent_says && !change->fork() && !guard_waits &&
                 !waits_approval && !(owners_required && !owners_given) && (state == "green" || (draft && rides));
    // Kept out by boarding, it is not placed.
    if (ready && !boarding) {
      TrainEntry entry;
      entry.from = std::string(branch);
      entry.to = to;
      entry.train_key = verdict->config;
      entry.head = placed_head;
      if (own_merge) entry.lone_merge = placed_head;
      entry.config_branch = governing;
      entry.change = change->change;
      entry.eta_secs = static_cast<double>(verdict->secs);
      entry.prioritized = view.prioritized.has_value();
      ctx.train.push_back(std::move(entry));
    }
  }

  // The wait and the causes.
  WaitFlags flags;
  if (parent) flags.parent = parent->number();
  if (priority) flags.waiting_on = std::string(priority->on);
  else if (boarding) flags.waiting_on = "early";
  // A person's approval of guarded paths is a wait on approval like the
  // branch file's own: the pages offer its approval from it.
  flags.approval = waits_approval || guard_waits;
  flags.event = hold_text.has_value();
  flags.hold = hold_label;
  std::optional<Wait> made = state == "superseded" ? superseded_wait(moot) : default_wait(view, flags);
  if (made) {
    Wait w = std::move(*made);
    const std::string wait_on = w.on;
    if (verdict && wait_on == "red") w.failing = core::failing_checks_of_verdict("red", &verdict->checks);
    // When a judging or queued move's result is expected, from its checks'
    // recorded durations: what is left of a running job's, or the queue's
    // estimate.
    if (!w.eta && (state == "judging" || state == "queued")) {
      std::set<std::string> names;
      for (const auto& [name, check] : file->file.checks) names.insert(name);
      if (const auto [known, secs] = zazo_duration_estimate(service, repo.repo, to, names); known && !names.empty()) {
        const uint64_t own = static_cast<uint64_t>(std::ceil(std::clamp(secs, 0.0, 1e12)));
        // Instants, not now plus what is left: the job's own end while it is
        // to come; once it passed (or with no job), now.
        if (state == "judging") {
          const std::optional<uint64_t> made = job_created_secs(service, repo.repo, branch);
          const uint64_t ends = made ? (*made > UINT64_MAX - own ? UINT64_MAX : *made + own) : 0;
          w.eta = made && !service.clock->reached(ends) ? ends : service.now_secs();
        } else {
          w.eta = queued_eta_at(service, repo.repo, branch, own);
        }
      }
    }
    if (wait_on == "approval") {
      Ask ask;
      ask.head = *head;
      ask.guarded = guard.guarded;
      ask.rules = guard.rules;
      if (owners) {
        ask.ci = owners->change.paths;
        ask.owners = owners->owners;
      }
      ask.review = file->file.approve;
      // Since when the approval of this head has been awaited.
      ask.since = approval_asked_at(ctx.store, repo.repo, branch, *head, service.now_secs());
      if (auto rejected = read_rejection(ctx.store, repo.repo, branch, *head); rejected && *rejected) {
        const std::string note = fmt::format("; rejected at this head by {}: {}", (*rejected)->by, (*rejected)->note);
        view.why += note;
        w.detail += note;
        ask.rejected = **rejected;
      }
      w.approval = std::move(ask);
    }
    view.wait = std::move(w);
  }
  {
    auto notes = service.wait_notes.read();
    auto it = notes->find({repo.repo, std::string(branch)});
    if (it != notes->end())
      for (const auto& c : it->second.causes) view.causes.push_back(MoveCause{c.cause, c.checks});
  }
  return std::optional<MoveView>(std::move(view));
}

}  // namespace halvorix::daemon
