#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/judging/judging_routines.hpp"
#include "core/text_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/clock.hpp"
#include "core/fact.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/give_up.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/jobs/staged_update.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "daemon/service/judging/check_keys.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/train/landing_records.hpp"
#include "daemon/service/train/merge_lookups.hpp"
#include "daemon/service/train/train_jobs.hpp"
#include "seam/warn_once.hpp"
#include "store/series.hpp"
#include "zazo/ref_files.hpp"

namespace halvorix::daemon {

namespace detail_move_jobs {

// Keeps the commits the job reads in the mirror under refs/halvorix/b/
// (wanted for this pass), so the job's working clone fetches them.
Status pin_job_commits(TenantService& service, const Repo& repo, std::initializer_list<std::string_view> commits) {
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  std::vector<std::string> ids;
  for (std::string_view c : commits) {
    if (c.empty()) continue;
    if (!base::is_full_hex_id(c)) return fail("`{}` is not a commit id", c);
    ids.emplace_back(c);
  }
  return pin_commits(service, repo, mirror, ids);
}


// Whether the repo is still in the registry, neither paused nor shadowed:
// one paused or taken out since its work was queued starts nothing from a
// slot given back.
bool repo_stands_as_queued(TenantService& service, const Repo& queued) {
  if (queued.paused || queued.shadow) return false;
  auto repos = load_shared_repos(service.tenant_store());
  if (!repos || !*repos) return false;
  return std::any_of((*repos)->begin(), (*repos)->end(),
                     [&](const Repo& r) { return r.repo == queued.repo && !r.paused && !r.shadow; });
}

// Whether the train's job a queued entry keeps is still the one the train
// would ask for: the target's tip where the train formed its chain on, each
// move the commit holds at the head the train merged, none of them held by a
// person's cancel, and no landing on the way to the target. A request asked
// behind a landing batch stays current across that batch's own landing: from
// the push on, while that landing is the pending one, and once the target is
// at the batch's commit, since the train's next chain on it makes the same
// commit for the prefix. Anything it cannot tell for sure says no: the next
// train step asks again.
bool queued_train_start_current(TenantService& service, const QueuedStart& start) {
  const TrainJobRequest& r = *start.train;
  const std::string tip = r.onto.value_or(r.made_onto);
  if (tip.empty() || r.riders.empty() || !repo_stands_as_queued(service, start.repo)) return false;
  const std::filesystem::path mirror = repo_mirror_path(service, start.repo.repo);
  const std::string target_ref = fmt::format("refs/heads/{}", r.to);
  const bool at_tip = zazo::ref_file_points_at(mirror, target_ref, tip);
  const bool at_batch = !at_tip && r.behind && !r.behind->empty() && *r.behind != tip &&
                        zazo::ref_file_points_at(mirror, target_ref, *r.behind);
  if (!at_tip && !at_batch) return false;
  for (const auto& [branch, head] : r.riders)
    if (!zazo::ref_file_points_at(mirror, fmt::format("refs/heads/{}", branch), head)) return false;
  {
    auto held = service.held.lock();
    for (const auto& rider : r.riders)
      if (held->contains({start.repo.repo, rider.first})) return false;
  }
  auto landing = read_pending_landing(service.tenant_store(), start.repo.repo, r.to);
  if (!landing) return false;
  if (!*landing) return true;
  // The landing on the way is the batch's own push, from the tip it was
  // asked on (a merge through the forge puts other commits on the target).
  const PendingLanding& pending = **landing;
  return r.behind && pending.how == "push" && !pending.entries.empty() && pending.base == tip &&
         pending.entries.back().commit == *r.behind;
}

}  // namespace detail_move_jobs

// Whether the job a queued move's judging asked for is still the one its
// next judging would ask for: a move's own checks on its target's tip,
// with the head and the tip where the mirror's ref files still say they
// are, no landing on the way to the target and no person's cancel holding
// the move. Anything it cannot tell for sure says no: the step judges the
// move again.
bool queued_start_current(TenantService& service, const QueuedStart& start) {
  using namespace detail_move_jobs;
  if (start.train) return queued_train_start_current(service, start);
  const MoveJobRequest& r = start.request;
  if (r.kind != kJobKindMove || !r.base || !repo_stands_as_queued(service, start.repo)) return false;
  const std::filesystem::path mirror = repo_mirror_path(service, start.repo.repo);
  if (!zazo::ref_file_points_at(mirror, fmt::format("refs/heads/{}", start.branch), r.head)) return false;
  if (!zazo::ref_file_points_at(mirror, fmt::format("refs/heads/{}", r.target), *r.base)) return false;
  if (service.held.lock()->contains({start.repo.repo, start.branch})) return false;
  auto landing = read_pending_landing(service.tenant_store(), start.repo.repo, r.target);
  return landing && !*landing;
}

namespace detail_move_jobs {

// At most this many queued moves are started for one slot given back (each
// that is no longer current is passed over).
constexpr size_t kQueuedStartsMost = 16;

}  // namespace detail_move_jobs

uint64_t start_move_job(TenantService& service, const Repo& repo, std::string_view move, std::string_view check,
                        std::optional<std::string> to_sha, std::optional<std::string> head, JobSpec spec) {
  const uint8_t kind = spec.kind;
  const bool flag = spec.flag != 0;
  JobBody body = [move = std::string(move), check = std::string(check), on = spec.second, to_sha, head, kind, flag,
                  asked = spec.config](
                     const ServiceHandle& svc, const JobContext& context, std::filesystem::path clone,
                     const JobHandle& handle, const TrailSink&) -> Status {
    JobResultInput in;
    in.repo = context.repo;
    in.from = move;
    in.to = check;
    in.to_sha = to_sha;
    in.head = head;
    in.asked_config = asked;
    in.work_dir = std::move(clone);
    in.work_dir_fetched = true;  // job_work_clone fetches it beside the judging's first steps
    in.checkout_from_mirror = true;
    in.job = std::make_shared<JobHandle>(handle.clone_handle());
    in.on = on;
    in.culprit_allowed = kind == kJobKindMove;
    in.kind_one = kind == kJobKindOne;
    in.early_reds = kind == kJobKindMove && !head;
    in.judge_kind = kind == kJobKindOne ? 2 : 1;
    in.job_byte = flag;
    in.progress = [handle = handle.clone_handle()](std::string_view text) { handle.note_progress(text); };
    return job_result_callback(in, context.repo, *svc);
  };
  // The working clone is fetched while the judging settles the judged commit
  // and places the job: nothing of that reads the clone.
  return start_job_worker(service.shared_from_this(), repo, move, std::move(spec), std::move(body),
                          CloneFetch::beside_body);
}

bool place_move_job(TenantService& service, const Repo& repo, std::string_view branch,
                    const MoveJobRequest& request, bool asked_noted) {
  using namespace detail_move_jobs;
  WorkRequest work = work_request_of(move_work_request(service, repo, branch, request.target));
  // A queued move's entry keeps the job its judging asked for.
  if (!admit_or_queue(service, repo, branch, request.head, work, 0,
                      std::make_shared<const QueuedStart>(QueuedStart{repo, std::string(branch), request}),
                      asked_noted))
    return false;

  // The commits the job reads go into the mirror's pins before its clone is made.
  if (auto pinned = pin_job_commits(service, repo, {request.head, request.base.value_or(""), request.judged});
      !pinned) {
    (*service.wait_notes.lock())[{repo.repo, std::string(branch)}] =
        infra_failure_text(pinned.error(), "its check job", fmt::format("{} {} {}: its check job", service.tenant,
                                                                        repo.repo, branch));
    return false;
  }
  JobSpec spec;
  spec.target = request.target;
  spec.second = request.on;
  spec.head = request.head;
  spec.config = request.config;
  // The key the job works for: the commit its checks judge.
  if (!request.judged.empty()) spec.serves = request.judged;
  spec.kind = request.kind;
  spec.flag = request.rules_approved ? 1 : 0;
  // A head merged onto its target's tip: made again when the target moves.
  if (request.base && !request.base->empty() && !request.head.empty() && !request.judged.empty())
    spec.made_from = JobSpec::Candidate{request.head, *request.base, request.judged};
  start_move_job(service, repo, branch, request.target, request.base, request.head, std::move(spec));
  return true;
}

bool start_move_judging(TenantService& service, const Repo& repo, std::string_view branch,
                        const MoveJobRequest& request) {
  const RepoBranch key{repo.repo, std::string(branch)};
  // A live job of the kind for the move, as `live_job_of_kind` finds it in
  // the job table (looked at in place, not copied out).
  const auto live = [&] {
    auto jobs = service.jobs.read();
    return std::any_of(jobs->begin(), jobs->end(), [&](const auto& kv) {
      const JobEntry& j = kv.second;
      return j.repo == repo.repo && j.move == branch && j.spec.kind == request.kind &&
             (!j.stop_text || j.stop_text->empty()) && !j.cancel.is_cancelled();
    });
  };
  // Given up at this head under this branch file, no backend able to take
  // it: it waits, saying why, until the backends change.
  if (service.given_up.read()->contains(key)) {
    auto given_up = service.given_up.lock();
    if (auto it = given_up->find(key); it != given_up->end()) {
      if (it->second.first == request.head && it->second.second == request.config) return false;
      given_up->erase(it);
    }
  }
  const bool asked_noted = !live();
  if (asked_noted) note_first_asked(service, repo.repo, branch, request.head);
  // The repo's jobs held back until a time: none starts before it.
  {
    auto held = service.hold_jobs_until.read();
    if (auto it = held->find(repo.repo); it != held->end() && !service.reached(it->second)) return false;
  }
  // Jobs held back for a while by the jobs themselves come with the runs
  // carried across an update.
  if (pause_marker_fresh(service.home, *service.clock)) {
    const std::string text = "paused for a few seconds: an update is swapping the daemon";
    (*service.wait_notes.lock())[key] = core::Waiting{text, text, {}};
    return false;
  }
  // A newer engine staged to swap in would run these checks again.
  if (auto staged = staged_update_version(service)) {
    const std::string text =
        fmt::format("Halvorix {} is staged and would run these checks again: they run after the update", *staged);
    (*service.wait_notes.lock())[key] = core::Waiting{text, text, {}};
    return false;
  }
  {
    // The step judging the move and a worker that gave its slot back may
    // both ask: one of them starts the job.
    bound::CheckedGuard starting = service.move_starts.lock();
    if (live()) return false;
    // A replay takes only a machine that live work leaves idle.
    if (request.kind == kJobKindReplay && !has_idle_capacity(service)) return false;
    // The admission's own note of the ask would find the one just made.
    if (!place_move_job(service, repo, branch, request, asked_noted)) {
      // Live work waits for a machine: a replay running gives way to it.
      if (request.kind != kJobKindReplay) preempt_replay(service);
      return false;
    }
  }

  // The placement text the move waited with, if any, is kept as its last.
  std::optional<core::Waiting> waited;
  {
    auto notes = service.wait_notes.lock();
    if (auto it = notes->find(key); it != notes->end()) {
      waited = std::move(it->second);
      notes->erase(it);
    }
  }
  {
    auto last = service.last_placement.lock();
    if (waited && waited->why.size() >= 11 && waited->why.starts_with("placement: ")) (*last)[key] = waited->why;
    else last->erase(key);
  }
  core::Fact fact = core::new_fact("judging", service.now_secs());
  fact = core::fact_with_repo(std::move(fact), repo.repo);
  fact = core::fact_with_change(std::move(fact), request.change ? fmt::format("{}", *request.change) : "");
  fact = core::fact_with_actor(std::move(fact), "engine");
  fact = core::fact_with_data(std::move(fact), nlohmann::json{{"branch", std::string(branch)}});
  service_note_fact(service, std::move(fact));
  return true;
}

void start_queued_moves(TenantService& service) {
  using namespace detail_move_jobs;
  std::set<RepoBranch> tried;
  for (size_t n = 0; n < kQueuedStartsMost; ++n) {
    // The first queued entry with the job its asker asked for: a move's own
    // job, or one the merge train asked for.
    // A train's job goes only where no move of its repo waits: the repo's
    // next step judges its moves before its train asks again.
    std::shared_ptr<const QueuedStart> next;
    {
      auto queue = service.waiting_queue.lock();
      std::set<std::string_view> moves_wait;
      for (const WaitEntry& e : *queue)
        if (e.start && !e.start->train) moves_wait.insert(e.repo);
      for (const WaitEntry& e : *queue)
        if (e.start && !tried.contains({e.repo, e.from}) && !(e.start->train && moves_wait.contains(e.repo))) {
          next = e.start;
          break;
        }
    }
    if (!next) return;
    tried.insert({next->repo.repo, next->branch});
    // One that is no longer current keeps its place: admission counts it
    // ahead of those behind it until the step judges it again.
    if (!queued_start_current(service, *next)) continue;
    if (next->train) {
      if (start_train_job(service, next->repo, *next->train) == TrainJobStart::queued) return;
      continue;
    }
    if (!start_move_judging(service, next->repo, next->branch, next->request)) return;
  }
}

void start_queued_moves_or_say(TenantService& service) {
  try {
    start_queued_moves(service);
  } catch (...) {
    const std::string message = service_caught_panic(service, std::current_exception());
    seam::say_counted(fmt::format("{} queued starts", service.tenant),
                      fmt::format("halvorix: {}: starting the queued checks panicked: {}", service.tenant, message));
  }
}

uint64_t checks_start_at(TenantService& service, const config::BranchFile& file, std::string_view head,
                         std::string_view repo) {
  const seam::TenantStore store = service.tenant_store();
  std::optional<uint64_t> soonest;
  std::vector<WaitingCheck> waits;
  for (const auto& [name, check] : file.checks) {
    WaitingCheck w;
    if (check.debounce) w.own = check.debounce->secs;
    else w.median = store::median_recent_duration(store, hashed_run_key(repo, file.to, name));
    waits.push_back(w);
  }
  soonest = shortest_wait(waits, soonest, file.debounce ? file.debounce->secs : service.default_debounce);
  uint64_t seen = service.now_secs();
  {
    auto first = service.first_seen.lock();
    if (auto it = first->find({std::string(repo), std::string(head)}); it != first->end()) seen = it->second;
  }
  const uint64_t wait = soonest.value_or(0);
  return seen > UINT64_MAX - wait ? UINT64_MAX : seen + wait;
}

namespace detail_move_jobs {

// A running check's expected seconds (300 without an estimate).
uint64_t check_expected_secs(const JobCheck& c) {
  if (!c.expected_secs) return 300;
  return std::isfinite(*c.expected_secs) ? uint64_t(std::clamp(*c.expected_secs, 0.0, 1e15)) : 0;
}

// The share of the wait a queued move has behind the moves ahead of it in
// the queue (its own seconds at the front, none when not queued): its own
// seconds and the moves ahead's, spread over the jobs running.
uint64_t queued_share_secs(TenantService& service, std::string_view repo, std::string_view move, uint64_t own,
                           uint64_t jobs_running) {
  uint64_t ahead = 0;
  {
    auto queue = service.waiting_queue.read();
    for (size_t at = 0; at < queue->size(); ++at)
      if ((*queue)[at].repo == repo && (*queue)[at].from == move) {
        ahead = at;
        break;
      }
  }
  return own + (ahead * own) / std::max<uint64_t>(jobs_running, 1);
}

}  // namespace detail_move_jobs

std::optional<CountDown> job_status_line(TenantService& service, std::string_view repo, std::string_view move) {
  using Kind = CountDown::Piece::Kind;
  std::optional<JobEntry> job;
  {
    auto jobs = service.jobs.read();
    for (const auto& [id, j] : *jobs)
      if (j.repo == repo && j.move == move && !j.cancel.is_cancelled()) {
        job = j;
        break;
      }
  }
  if (!job) return std::nullopt;
  CountDown line;
  line.slot = CountDown::Slot::job;
  const auto plain = [&line](std::string text) {
    line.neutral = text;
    line.pieces.push_back(text_piece(std::move(text)));
    return line;
  };
  if (job->waiting_until) {
    line.neutral = "checks start soon (waiting for more pushes to settle)";
    line.pieces = {text_piece("checks start in "), clock_piece(Kind::secs_until, *job->waiting_until),
                   text_piece(" s (waiting for more pushes to settle)")};
    return line;
  }
  if (job->checks.empty() && !job->runs_on) return plain("waiting for a machine to take it");
  if (job->checks.empty())
    return plain(fmt::format("preparing the commit to test on {}", tenant_backend_label(service, *job->runs_on)));
  if (job->checks.size() == 1) {
    const JobCheck& c = job->checks.front();
    const std::string head =
        fmt::format("checks running: {} on {}, ", c.name, tenant_backend_label(service, c.backend));
    const std::string expected = c.expected_secs ? fmt::format("{}", std::llround(*c.expected_secs)) : "?";
    line.neutral = fmt::format("{}~{} s", head, expected);
    line.pieces = {text_piece(head), clock_piece(Kind::secs_since, c.began_secs),
                   text_piece(fmt::format(" s of ~{} s", expected))};
    return line;
  }
  // "checks running: {} at once ({})", each check "{} on {}, {} s", joined
  // with "; " (as running_job_lines words them).
  std::vector<std::string> names;
  line.pieces.push_back(text_piece(fmt::format("checks running: {} at once (", job->checks.size())));
  for (size_t i = 0; i < job->checks.size(); ++i) {
    const JobCheck& c = job->checks[i];
    std::string name = fmt::format("{} on {}", c.name, tenant_backend_label(service, c.backend));
    line.pieces.push_back(text_piece(fmt::format("{}{}, ", i ? "; " : "", name)));
    line.pieces.push_back(clock_piece(Kind::secs_since, c.began_secs));
    line.pieces.push_back(text_piece(" s"));
    names.push_back(std::move(name));
  }
  line.pieces.push_back(text_piece(")"));
  line.neutral = fmt::format("checks running: {} at once ({})", job->checks.size(), core::joined(names, "; "));
  return line;
}

uint64_t queued_eta_at(TenantService& service, std::string_view repo, std::string_view move, uint64_t own) {
  std::optional<uint64_t> soonest_end;
  uint64_t jobs_running = 0;
  {
    auto jobs = service.jobs.read();
    jobs_running = jobs->size();
    for (const auto& [id, j] : *jobs)
      for (const JobCheck& c : j.checks) {
        const uint64_t expected = detail_move_jobs::check_expected_secs(c);
        const uint64_t end = c.began_secs > UINT64_MAX - expected ? UINT64_MAX : c.began_secs + expected;
        soonest_end = std::min(soonest_end.value_or(end), end);
      }
  }
  const uint64_t then = detail_move_jobs::queued_share_secs(service, repo, move, own, jobs_running);
  if (soonest_end && !service.clock->reached(*soonest_end)) return *soonest_end + then;
  return service.now_secs() + then;
}

std::optional<uint64_t> job_created_secs(TenantService& service, std::string_view repo, std::string_view move) {
  auto jobs = service.jobs.read();
  for (const auto& [id, j] : *jobs)
    if (j.repo == repo && j.move == move && !j.cancel.is_cancelled()) return j.created_at;
  return std::nullopt;
}

void reconcile_repo_jobs(TenantService& service, const Repo& repo, const std::filesystem::path& mirror) {
  using namespace detail_move_jobs;
  if (repo.shadow) return;
  struct Look {
    uint64_t id = 0;
    std::string move;
    std::optional<std::string> head;
    std::string target;
    // The commits it judges: their kept workspace data may stand for the
    // new state's.
    std::vector<std::string> judged;
  };
  std::vector<Look> looks;
  {
    auto jobs = service.jobs.read();
    for (const auto& [id, job] : *jobs)
      if (job.repo == repo.repo && job.spec.kind == kJobKindMove && job.running() && job.spec.head)
        looks.push_back(Look{id, job.move, job.spec.head, job.spec.target,
                             job.spec.made_from ? std::vector<std::string>{job.spec.made_from->candidate, *job.spec.head}
                                                : std::vector<std::string>{*job.spec.head}});
  }
  if (looks.empty()) return;
  const auto at = std::chrono::system_clock::now();
  for (const Look& look : looks) {
    auto now_head = branch_head_sha(service, repo.repo, mirror, look.move);
    if (!now_head) continue;  // git could not say: nothing is settled on a guess
    if (*now_head && **now_head == *look.head) continue;
    if (!*now_head) {
      settle_moot_jobs(service, repo.repo, look.move, "moot: its branch is gone", std::nullopt, at, std::nullopt);
      continue;
    }
    // A new head: the branch file in force says whether the job is cut, runs
    // its checks out or waits its turn (one that cannot be read cuts it).
    config::BranchFile file;
    const std::string governing = repo.config == ConfigSource::target ? look.target : repo.config_branch;
    if (!governing.empty())
      if (auto in_force = branch_file_for(service, repo, mirror, look.move, governing); in_force && in_force->file)
        file = *in_force->file;
    // The new state: the new head merged onto the target's tip (none when
    // the two do not merge), and the content keys of its checks there; a
    // check in flight whose key is among them is still needed.
    NewMoveState state;
    state.head = **now_head;
    if (auto tip = branch_head_sha(service, repo.repo, mirror, look.target); tip && *tip) {
      state.tip = **tip;
      if (auto merged = counted_trial_merge(service, repo, mirror, state.tip, *state.head); merged && *merged)
        state.serves = **merged;
    }
    const NeededKeys needed = [&](const std::optional<std::string>&) -> std::set<std::string> {
      auto keyed =
          check_keys_of_item(service.tenant_store(), CheckKeysItem{mirror, *state.serves, file, state.tip, look.judged});
      return keyed ? key_set(*keyed) : std::set<std::string>{};
    };
    supersede_move_jobs(service, repo.repo, look.move, file, state, needed);
  }
}

std::vector<uint64_t> supersede_for_branch_file(TenantService& service, const Repo& repo,
                                                const std::filesystem::path& mirror, std::string_view move,
                                                const config::BranchFile& file, std::string_view config,
                                                std::string_view head, std::string_view tip) {
  std::optional<std::string> serves;
  std::vector<std::string> judged;
  {
    auto jobs = service.jobs.read();
    for (const auto& [id, job] : *jobs) {
      if (job.repo != repo.repo || job.move != move || job.spec.kind != kJobKindMove || !job.running()) continue;
      if (job.spec.head != std::optional<std::string>(head) || !job.spec.serves || !job.spec.made_from ||
          job.spec.made_from->onto != tip)
        continue;
      if (!job.spec.config || *job.spec.config == config) return {};
      serves = job.spec.serves;
      judged = {job.spec.made_from->candidate, std::string(head)};
      break;
    }
  }
  if (!serves) return {};
  NewMoveState state;
  state.config = std::string(config);
  state.serves = serves;
  state.tip = std::string(tip);
  state.head = std::string(head);
  const NeededKeys needed = [&](const std::optional<std::string>&) -> std::set<std::string> {
    auto keyed = check_keys_of_item(service.tenant_store(), CheckKeysItem{mirror, *serves, file, state.tip, judged});
    return keyed ? key_set(*keyed) : std::set<std::string>{};
  };
  return supersede_move_jobs(service, repo.repo, move, file, state, needed);
}

}  // namespace halvorix::daemon
