#include "daemon/service/jobs/job_small_ops.hpp"
#include "daemon/service/jobs/job_table.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <exception>
#include <future>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/outbound.hpp"
#include "bound/side_thread.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/asked_runs.hpp"
#include "daemon/service/jobs/cancelled_usage.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/train/train_jobs.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/upkeep/kept.hpp"
#include "seam/durable.hpp"
#include "seam/unreadable.hpp"
#include "seam/warn_once.hpp"
#include "zazo/hardened.hpp"
#include "zazo/housekeeping.hpp"
#include "daemon/service/judging/judged_refs.hpp"

namespace halvorix::daemon {

namespace detail_job_table {

// Whether a clone's refs may hold pins under refs/halvorix/c/: false only
// when its ref files say for sure that none is there (no loose ref under
// the prefix and no packed one); a ref store of another kind, or files that
// cannot be read, may hold some.
bool may_hold_pins(const std::filesystem::path& git_dir) {
  std::error_code ec;
  if (std::filesystem::exists(git_dir / "reftable", ec) || ec) return true;
  const std::filesystem::path loose = git_dir / "refs" / "halvorix" / "c";
  if (std::filesystem::exists(loose, ec) || ec) {
    for (auto it = std::filesystem::recursive_directory_iterator(loose, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_directory(ec)) return true;
    if (ec) return true;
  }
  auto packed = base::read_file_if_exists(git_dir / "packed-refs");
  if (!packed) return true;
  return *packed && (*packed)->find(" refs/halvorix/c/") != std::string::npos;
}

using namespace std::chrono_literals;
constexpr std::string_view kRunIdsKey = "jobs/run-ids.txt";
constexpr uint64_t kRunIdBlock = 100;
constexpr auto kStartPoll = 200ms;
constexpr uint64_t kCarryKeepSecs = 86400;

RepoBranch key_of(std::string_view repo, std::string_view move) { return {std::string(repo), std::string(move)}; }

// The backend an environment failure happened on, from a wait's `why`:
// "environment: {check} on {backend} was {note}..." with a note that tells a
// stall, a starved run, a deadline, an inconclusive run or a compiler cache.
std::optional<std::string> backend_of_environment_text(std::string_view why) {
  constexpr std::string_view head = "environment: ";
  if (!why.starts_with(head)) return std::nullopt;
  const std::string_view rest = why.substr(head.size());
  const size_t was = rest.find(" was ");
  if (was == std::string_view::npos) return std::nullopt;
  const std::string_view note = rest.substr(was + 5);
  bool known = false;
  for (std::string_view n : {"stalled", "starved", "killed at the deadline", "inconclusive",
                             "failed by its compiler cache, not its code"})
    if (note.starts_with(n)) known = true;
  if (!known) return std::nullopt;
  const std::string_view part = rest.substr(0, was);
  const size_t on = part.find(" on ");
  if (on == std::string_view::npos) return std::nullopt;
  return std::string(part.substr(on + 4));
}

// Books a stall of the move on the backend a wait names.
void book_stall(TenantService& service, const JobEntry& job, const core::Waiting& w) {
  const auto backend = backend_of_environment_text(w.why);
  if (!backend) return;
  const uint64_t now = service.now_secs();
  (*service.stalls.lock())[*backend] = {now, fmt::format("{} {}: {}", job.repo, job.move, w.why)};
  {
    auto counts = service.stops.lock();
    StallCount& c = (*counts)[key_of(job.repo, job.move)];
    if (c.tree != job.spec.head) c = StallCount{job.spec.head, 0, ""};
    c.count += 1;
    c.text = w.why;
  }
  save_kept_tallies(service);
  if (w.why.find(" was stalled") != std::string::npos)
    service_heal(service, "check.hung", fmt::format("{} {}", job.repo, job.move), w.why);
}

void set_wait_note(TenantService& service, std::string_view repo, std::string_view move, core::Waiting w) {
  (*service.wait_notes.lock())[key_of(repo, move)] = std::move(w);
}

// The worker of one job, on its own thread.
void job_thread_main(ServiceHandle service, Repo repo, std::string label, std::string move, uint64_t run_id,
                     JobBody body, CloneFetch fetch) {
  TenantService& svc = *service;
  bound::ThreadLabelScope label_scope(label);

  // A clone slot of its own: the smallest number no running job of the repo holds.
  uint64_t slot = 0;
  {
    auto slots = svc.clone_slots.lock();
    std::set<uint64_t>& used = (*slots)[repo.repo];
    while (used.contains(slot)) ++slot;
    used.insert(slot);
  }
  // The move's trail starts over, with the note a carried run left.
  std::optional<std::string> carried;
  {
    auto notes = svc.carried_notes.lock();
    if (auto it = notes->find(key_of(repo.repo, move)); it != notes->end()) {
      carried = std::move(it->second);
      notes->erase(it);
    }
  }
  {
    std::vector<std::string> lines;
    if (carried) lines.push_back(fmt::format("{} {}", svc.now_secs(), *carried));
    (*svc.trails.lock())[key_of(repo.repo, move)] = std::move(lines);
  }

  JobContext context{repo, label, move};
  const TrailSink trail = trail_sink(service, repo.repo, move);
  Status result = ok();
  // The clone fetched beside the body: on a thread of its own under the
  // job's label (run by the first wait for it, when no thread can be
  // started), waited for by the body and, in any case, before the job ends.
  std::shared_future<Status> beside;
  try {
    result = wait_for_job_start(svc, run_id);
    if (result && fetch == CloneFetch::beside_body) {
      beside = bound::on_side_thread([&svc, repo = repo.repo, slot] {
                 auto clone = job_work_clone(svc, repo, slot);
                 return clone ? ok() : Status(fail(std::move(clone.error())));
               }).share();
      JobHandle handle(service, run_id);
      handle.wait_for_clone_with([beside] { return beside.get(); },
                                 [beside] {
                                   // A fetch left for its first wait (no thread of its own) has not run.
                                   if (beside.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                                     return false;
                                   try {
                                     return !beside.get();
                                   } catch (...) {
                                     return true;
                                   }
                                 });
      JobBody run = std::move(body);
      body = nullptr;
      result = run(service, context, job_clone_path(svc, repo.repo, slot), handle, trail);
    } else if (result) {
      auto clone = job_work_clone(svc, repo.repo, slot);
      if (!clone) {
        result = fail(std::move(clone.error()));
      } else {
        JobBody run = std::move(body);
        body = nullptr;
        result = run(service, context, std::move(*clone), JobHandle(service, run_id), trail);
      }
    }
  } catch (...) {
    const std::string message = service_caught_panic(svc, std::current_exception());
    service_heal(svc, "run.lost", fmt::format("{} {}", repo.repo, move),
                 fmt::format("its check run panicked ({}); the run is freed and the change's checks run again",
                             message));
    result = fail("the check run panicked: {}", message);
  }
  body = nullptr;
  if (beside.valid()) {
    try {
      if (Status fetched = beside.get(); !fetched) result = fetched;
    } catch (...) {
      result = fail("preparing its working clone panicked: {}", service_caught_panic(svc, std::current_exception()));
    }
  }
  finish_job(svc, run_id, context, move, result, trail);

  {
    auto slots = svc.clone_slots.lock();
    if (auto it = slots->find(repo.repo); it != slots->end()) {
      it->second.erase(slot);
      if (it->second.empty()) slots->erase(it);
    }
  }
  // The asked-for runs waiting for room are offered it (not the parked
  // ones: the pass retries those). The slot given back goes at once to the
  // work queued for a machine whose asked-for job still stands (a move's own
  // job or the merge train's), in queue order; the others wait for their
  // repo's step.
  start_asked_runs(svc, false);
  start_queued_moves_or_say(svc);
}

}  // namespace detail_job_table

void raise_job_news(TenantService& service) {
  events::TenantEvents& ev = events::events_of(service);
  ev.news.fetch_add(1);
  ev.feed_cv.notify_all();
}

namespace detail_job_table {

// The stored limit: an optional "+" and decimal digits, surrounding white
// space aside; anything else (a sign "-", a letter, a number past 64 bits,
// nothing) reads as 1.
uint64_t stored_run_id_limit(std::string_view text) {
  const std::string_view t = base::trim_unicode_space(text);
  std::string_view digits = t.starts_with('+') ? t.substr(1) : t;
  if (digits.empty()) return 1;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 1;
  return n;
}

}  // namespace detail_job_table

uint64_t reserve_run_id(TenantService& service) {
  using namespace detail_job_table;
  RunIds& ids = service.run_ids;
  std::lock_guard held(ids.mu);
  if (ids.next >= ids.limit) {
    uint64_t stored = 1;
    if (auto bytes = seam::store_read(service.tenant_store(), kRunIdsKey); bytes && *bytes)
      stored = stored_run_id_limit(**bytes);
    // Never 0: a run id of 0 stands for no run.
    ids.next = std::max({ids.next, stored, uint64_t{1}});
    ids.limit = ids.next + kRunIdBlock;
    if (auto written = seam::store_write(service.tenant_store(), kRunIdsKey, fmt::format("{}", ids.limit)); !written)
      std::fputs(fmt::format("halvorix: {}: keeping the run ids reserved: {}\n", service.tenant,
                             written.error().to_string())
                     .c_str(),
                 stderr);
  }
  return ids.next++;
}

namespace detail_job_table {

// Asked before each job thread starts; tests make it throw.
std::function<void()>& job_spawn_probe() {
  static std::function<void()> probe;
  return probe;
}

}  // namespace detail_job_table

uint64_t start_job_worker(const ServiceHandle& service, const Repo& repo, std::string_view move, JobSpec spec,
                          JobBody body, CloneFetch fetch) {
  using namespace detail_job_table;
  TenantService& svc = *service;
  const uint64_t run_id = reserve_run_id(svc);
  const uint64_t now = svc.now_secs();

  uint64_t queued_since = now;
  {
    auto asked = svc.first_asked.lock();
    if (auto it = asked->find(key_of(repo.repo, move)); it != asked->end()) {
      if (it->second.first == spec.head) queued_since = std::min(it->second.second, now);
      asked->erase(it);
    }
  }
  {
    JobEntry job;
    if (!svc.reached(spec.not_before)) job.waiting_until = spec.not_before;
    job.repo = repo.repo;
    job.move = std::string(move);
    job.spec = std::move(spec);
    job.run_id = run_id;
    job.created_at = now;
    job.admitted_at = now;
    job.queued_since = queued_since;
    auto jobs = svc.jobs.lock();
    (*jobs)[run_id] = std::move(job);
  }
  {
    auto queue = svc.waiting_queue.lock();
    drop_jobs_for(*queue, repo.repo, move);
  }
  const std::string thread = fmt::format("{} job {}", repo.repo, run_id);
  std::string label = fmt::format("{} {}", svc.tenant, thread);
  try {
    if (auto& probe = detail_job_table::job_spawn_probe(); probe) probe();
    std::thread([service, repo, label = std::move(label), move = std::string(move), run_id, thread,
                 body = std::move(body), fetch]() mutable {
      name_this_thread(thread);
      job_thread_main(std::move(service), std::move(repo), std::move(label), std::move(move), run_id,
                      std::move(body), fetch);
    }).detach();
  } catch (const std::system_error&) {
    // No worker will ever finish the job: it leaves the table, or its move
    // would count as running for good and never be judged again.
    svc.jobs.lock()->erase(run_id);
    raise_job_news(svc);
    break_quiet_repo(svc, repo.repo);
    throw std::runtime_error("failed to spawn thread");
  }
  return run_id;
}

void set_job_spawn_probe(std::function<void()> probe) { detail_job_table::job_spawn_probe() = std::move(probe); }

uint64_t running_job_count(TenantService& service) { return service.jobs.lock()->size(); }

bool jobs_quiet(TenantService& service) {
  auto jobs = service.jobs.lock();
  return std::none_of(jobs->begin(), jobs->end(), [](const auto& kv) { return kv.second.running(); });
}

bool job_running_for(TenantService& service, std::string_view repo, std::string_view move) {
  auto jobs = service.jobs.read();
  for (const auto& [id, job] : *jobs)
    if (job.repo == repo && job.move == move && job.spec.kind != kJobKindTrain && job.running()) return true;
  return false;
}

std::set<std::string, std::less<>> moves_with_jobs_running(TenantService& service, std::string_view repo) {
  // The moves with a job in the table, each then asked: a few, however many
  // moves ask.
  std::set<std::string, std::less<>> moves;
  {
    auto jobs = service.jobs.read();
    for (const auto& [id, job] : *jobs)
      if (job.repo == repo && job.running()) moves.insert(job.move);
  }
  std::erase_if(moves, [&](const std::string& move) { return !job_running_for(service, repo, move); });
  return moves;
}

Status wait_for_job_start(TenantService& service, uint64_t run_id) {
  for (;;) {
    {
      auto jobs = service.jobs.lock();
      auto it = jobs->find(run_id);
      if (it == jobs->end()) return core::fail_with(core::Cancelled{"its check run is gone"});
      JobEntry& job = it->second;
      if (auto reason = job.cancel.reason()) return core::fail_with(core::Cancelled{*reason});
      if (job.stop_text) return core::fail_with(core::Cancelled{*job.stop_text});
      if (service.reached(job.spec.not_before)) {
        job.waiting_until.reset();
        return ok();
      }
      job.waiting_until = job.spec.not_before;
    }
    std::this_thread::sleep_for(detail_job_table::kStartPoll);
  }
}

void finish_job(TenantService& service, uint64_t run_id, const JobContext& context, std::string_view move,
                const Status& result, const TrailSink& trail) {
  using namespace detail_job_table;
  const std::string& repo = context.repo.repo;
  std::optional<JobEntry> job;
  {
    auto jobs = service.jobs.lock();
    if (auto it = jobs->find(run_id); it != jobs->end()) {
      job = std::move(it->second);
      jobs->erase(it);
    }
  }
  raise_job_news(service);
  if (job) {
    if (job->lease) count_lease_down(*job->lease);
    for (const std::string& l : job->leases) count_lease_down(l);
  }
  {
    bound::CheckedGuard held = service.carry_file.lock();
    std::vector<CarryEntry> entries = read_carry_file(service);
    const size_t before = entries.size();
    std::erase_if(entries, [&](const CarryEntry& e) { return e.repo == repo && e.move == move; });
    if (entries.size() != before) write_carry_file(service, entries);
  }
  // On-demand runs (kind 5) are closed by their own job body; a measurement
  // (kind 4) and a triggered run (kind 6) keep their outcomes in their own
  // records. None is a move with a wait or a stall.
  const bool on_demand = job && (job->spec.kind == kJobKindOnDemand || job->spec.kind == kJobKindMeasure ||
                                 job->spec.kind == kJobKindTriggered);

  const core::Waiting* waiting = result ? nullptr : result.error().payload_as<core::Waiting>();
  if (result) {
    if (job && !job->stop_text) service.wait_notes.lock()->erase(key_of(repo, move));
  } else if (waiting) {
    if (job && !on_demand) book_stall(service, *job, *waiting);
    core::Waiting note{waiting->why, waiting->shown, {}};
    // A job no backend can take ends given up; its move waits, saying why.
    const bool given_up = job && job->stop_text && std::string_view(job->word) == kGivenUpWord;
    trail(given_up ? fmt::format("{}: {}", kGivenUpWord, note.shown) : note.shown);
    if (given_up)
      service.given_up.lock()->insert_or_assign(key_of(repo, move),
                                                std::pair{job->spec.head.value_or(""), job->spec.config});
    if (!on_demand) set_wait_note(service, repo, move, std::move(note));
    // The move waits to run again: the next pass takes its repo up, though
    // the repo looked quiet when the job started, and though the pass that
    // started the job ends after it and finds the repo quiet.
    break_quiet_repo(service, repo);
  } else if (const auto* cancelled = result.error().payload_as<core::Cancelled>()) {
    const char* word = job && job->stop_text ? "superseded" : "cancelled";
    std::string line = fmt::format("{}: {}", word, cancelled->text);
    if (job) line += book_cancelled_usage(service, *job, repo);
    // A replay cancelled stays queued: the replay step starts it again.
    trail(line);
  } else {
    core::Waiting note =
        judgement_error_result(result.error(), fmt::format("{} {} {}", service.tenant, repo, move));
    trail(note.shown);
    if (!on_demand) set_wait_note(service, repo, move, std::move(note));
  }
  if (!on_demand) service.hold_notes.lock()->erase(key_of(repo, move));

  if (!waiting) {
    std::set<std::string> waiting_repos;
    {
      auto queue = service.waiting_queue.lock();
      for (const WaitEntry& e : *queue) waiting_repos.insert(e.repo);
    }
    waiting_repos.erase(repo);
    // A step of the repo running now acts on it before its other moves.
    const bool batch_ran = result && job && train_job_look(*job).batch;
    {
      auto ended = service.ended_moves.lock();
      auto [at, fresh] = (*ended)[repo].try_emplace(std::string(move), batch_ran);
      if (!fresh) at->second = at->second && batch_ran;
    }
    events::mark_repo_due(service, repo, "check");
    for (const std::string& other : waiting_repos) events::mark_repo_due(service, other, "compute");
  }
}

TrailSink trail_sink(const ServiceHandle& service, std::string_view repo, std::string_view move) {
  std::weak_ptr<TenantService> weak = service;
  return [weak, key = detail_job_table::key_of(repo, move)](std::string_view text) {
    auto svc = weak.lock();
    if (!svc) return;
    // A move whose trail went (its job ended and the move was pruned, or its
    // run was put away) gets no new one from a sink still held.
    auto trails = svc->trails.lock();
    if (auto it = trails->find(key); it != trails->end())
      it->second.push_back(fmt::format("{} {}", svc->now_secs(), text));
  };
}

std::vector<std::string> move_trail(TenantService& service, std::string_view repo, std::string_view move) {
  auto trails = service.trails.lock();
  auto it = trails->find(detail_job_table::key_of(repo, move));
  return it == trails->end() ? std::vector<std::string>{} : it->second;
}

std::filesystem::path job_clone_path(const TenantService& service, std::string_view repo, uint64_t slot) {
  const std::string key = repo_file_key(repo);
  return service.home / "jobs" / service.tenant / (slot == 0 ? key : fmt::format("{}~{}", key, slot + 1));
}

Result<std::filesystem::path> job_work_clone(TenantService& service, std::string_view repo, uint64_t slot) {
  const std::filesystem::path clone = job_clone_path(service, repo, slot);
  HX_TRY(mirror_clone_origin(service, repo, clone));
  // One fetch serves the job and its judging: the pins and change refs, and
  // the branches the origin remote follows (what a plain `fetch origin` of
  // the clone takes), so the judging need not fetch again.
  // The fetch's own start of git's housekeeping (a setting an older git
  // passes over) is left to the clone's measure: started only when there may
  // be work for it.
  HX_TRY(zazo::hardened_git_text(clone, {"-c", "maintenance.auto=false", "fetch", "-q", "--prune", "origin",
                                         "+refs/heads/*:refs/remotes/origin/*", "+refs/halvorix/b/*:refs/halvorix/b/*",
                                         "+refs/halvorix/pr/*:refs/halvorix/pr/*"}));
  if (zazo::housekeeping_may_be_due(clone / ".git"))
    (void)zazo::hardened_git_text(clone, {"maintenance", "run", "--auto", "--quiet"});
  // Pins earlier jobs left in the clone; a clone whose ref files show none
  // is not asked.
  if (!detail_job_table::may_hold_pins(clone / ".git")) return clone;
  if (auto reaped = git_update_refs(clone); !reaped)
    service_failed_heal(service, "reaped.pins", clone.string(), reaped.error().to_string());
  return clone;
}

// ---- the carry file ----------------------------------------------------------------

std::filesystem::path carry_file_path(const TenantService& service) {
  return service.home / "runs" / fmt::format("carry-{}.json", service.tenant);
}

std::vector<CarryEntry> read_carry_file(TenantService& service) {
  std::vector<CarryEntry> out;
  const std::filesystem::path path = carry_file_path(service);
  auto bytes = base::read_file_if_exists(path);
  if (!bytes || !*bytes) return out;
  // One that does not read counts as empty and is written over by the next
  // finished check: its bytes are kept first.
  auto refuse = [&](std::string why) {
    seam::report_unreadable_home_file(service.home, path, **bytes, Error(std::move(why)),
                                      "no check counts as carried across the update and it is written again");
    return std::vector<CarryEntry>{};
  };
  auto parsed =
      base::from_json_bytes<std::vector<std::tuple<std::string, std::string, std::string, uint64_t>>>(**bytes);
  if (!parsed) return refuse(parsed.error().to_string());
  for (auto& [repo, move, key, at] : *parsed)
    out.push_back(CarryEntry{std::move(repo), std::move(move), std::move(key), at});
  return out;
}

void write_carry_file(TenantService& service, const std::vector<CarryEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const CarryEntry& e : entries) out.push_back(nlohmann::json::array({e.repo, e.move, e.key, e.at}));
  std::error_code ec;
  std::filesystem::create_directories(carry_file_path(service).parent_path(), ec);
  (void)seam::write_file_atomic(carry_file_path(service), out.dump());
}

void note_carried_run(TenantService& service, std::string_view repo, std::string_view move, std::string_view key) {
  bound::CheckedGuard held = service.carry_file.lock();
  const uint64_t now = service.now_secs();
  std::vector<CarryEntry> entries = read_carry_file(service);
  std::erase_if(entries, [&](const CarryEntry& e) {
    const uint64_t age = e.at > now ? 0 : now - e.at;
    return age >= detail_job_table::kCarryKeepSecs || (e.repo == repo && e.move == move && e.key == key);
  });
  entries.push_back(CarryEntry{std::string(repo), std::string(move), std::string(key), now});
  write_carry_file(service, entries);
}

bool find_carried_run(TenantService& service, std::string_view repo, std::string_view move, std::string_view key) {
  bound::CheckedGuard held = service.carry_file.lock();
  for (const CarryEntry& e : read_carry_file(service))
    if (e.repo == repo && e.move == move && e.key == key) return true;
  return false;
}

}  // namespace halvorix::daemon

namespace halvorix::daemon {

HALVORIX_MEMBERS_DEFAULTED(JobEntry)

}  // namespace halvorix::daemon
