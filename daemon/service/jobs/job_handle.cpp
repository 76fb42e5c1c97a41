#include "daemon/service/jobs/job_handle.hpp"

#include <thread>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_job_handle {

using namespace std::chrono_literals;

bound::Guarded<std::map<std::string, uint64_t>>& holds() {
  static auto* h = new bound::Guarded<std::map<std::string, uint64_t>>(1500);
  return *h;
}

// The longest preparation seen per backend, the bound the pass's watchdog uses.
bound::Guarded<std::map<std::string, uint64_t>>& longest_preparation() {
  static auto* p = new bound::Guarded<std::map<std::string, uint64_t>>(65535);
  return *p;
}

}  // namespace detail_job_handle

void count_lease_up(std::string_view name) { ++(*detail_job_handle::holds().lock())[std::string(name)]; }

void count_lease_down(std::string_view name) {
  auto h = detail_job_handle::holds().lock();
  auto it = h->find(std::string(name));
  if (it == h->end()) return;
  if (--it->second == 0) h->erase(it);
}

std::map<std::string, uint64_t> lease_holds() { return *detail_job_handle::holds().lock(); }

void note_preparation_secs(std::string_view compute, uint64_t secs) {
  auto longest = detail_job_handle::longest_preparation().lock();
  uint64_t& most = (*longest)[std::string(compute)];
  most = std::max(most, secs);
}

uint64_t prepare_bound_secs(std::string_view compute) {
  constexpr uint64_t kLeast = 900;
  std::optional<uint64_t> longest;
  {
    auto table = detail_job_handle::longest_preparation().lock();
    if (auto it = table->find(std::string(compute)); it != table->end()) longest = it->second;
  }
  if (!longest) return kLeast;
  const uint64_t tripled = *longest > UINT64_MAX / 3 ? UINT64_MAX : *longest * 3;
  return std::max(kLeast, tripled);
}

LeaseHold hold_lease_for_work(std::string name) { return LeaseHold(std::move(name)); }

seam::Cancel JobHandle::cancel_flag() const {
  auto jobs = service_->jobs.lock();
  auto it = jobs->find(run_id_);
  return it == jobs->end() ? seam::new_cancel() : it->second.cancel;
}

void JobHandle::note_runs_on(std::string_view where, std::string_view lease) const {
  std::optional<std::string> old;
  {
    auto jobs = service_->jobs.lock();
    auto it = jobs->find(run_id_);
    if (it == jobs->end()) return;
    JobEntry& job = it->second;
    job.runs_on = std::string(where);
    if (!job.started_at) job.started_at = core::now_unix_secs();
    old = std::exchange(job.lease, std::string(lease));
    // The lease holds are counted inside the job lock, as their level allows.
    if (old) count_lease_down(*old);
    count_lease_up(lease);
  }
}

void JobHandle::note_progress(std::string_view text) const {
  auto jobs = service_->jobs.lock();
  auto it = jobs->find(run_id_);
  if (it == jobs->end() || !it->second.checks.empty()) return;
  it->second.progress = std::pair{std::string(text), core::now_unix_secs()};
}

Result<bool> JobHandle::begin_check(JobCheck check) const {
  bool blocked_before = false;
  for (;;) {
    const uint64_t now = core::now_unix_secs();
    uint8_t kind = 0;
    std::optional<std::string> head;
    std::string repo;
    {
      auto jobs = service_->jobs.lock();
      auto it = jobs->find(run_id_);
      if (it != jobs->end()) {
        kind = it->second.spec.kind;
        head = it->second.spec.head;
        repo = it->second.repo;
      }
    }
    std::optional<uint64_t> first_seen;
    if (kind == kJobKindMove && head) {
      auto seen = service_->first_seen.lock();
      auto it = seen->find({repo, *head});
      first_seen = it == seen->end() ? now : it->second;
    }
    const uint64_t debounce = check.debounce.value_or(service_->default_debounce);

    auto jobs = service_->jobs.lock();
    auto it = jobs->find(run_id_);
    if (it == jobs->end()) return core::fail_with(core::Cancelled{"its check run is gone"});
    JobEntry& job = it->second;
    std::optional<std::string> blocker;
    if (!job.unblocked.contains(check.name)) {
      for (const auto& [id, other] : *jobs) {
        if (id == run_id_ || other.cancel.is_cancelled()) continue;
        for (const JobCheck& c : other.checks)
          if (c.served_key == check.served_key) {
            blocker = fmt::format("{}→{}", other.move, other.spec.target);
            break;
          }
        if (blocker) break;
      }
    }
    if (auto reason = job.cancel.reason()) return core::fail_with(core::Cancelled{*reason});
    const bool goes_on = std::any_of(job.checks.begin(), job.checks.end(), [](const JobCheck& c) { return c.still_needed; });
    if (job.stop_text && !goes_on) return core::fail_with(core::Cancelled{*job.stop_text});
    if (blocked_before && !blocker && !job.stop_text) {
      job.unblocked.insert(check.name);
      job.blocked_by.reset();
      return false;
    }
    const bool debounced = !first_seen || now >= *first_seen + debounce;
    if (!job.stop_text && !blocker && debounced) {
      job.waiting_until.reset();
      job.progress.reset();
      job.blocked_by.reset();
      if (job.started_at) {
        const uint64_t took = now > *job.started_at ? now - *job.started_at : 0;
        note_preparation_secs(check.backend, took);
        job.started_at.reset();
      }
      const auto at = std::chrono::system_clock::now();
      check.began = at;
      check.began_secs = core::unix_secs_at(at);
      check.still_needed = false;
      job.checks.push_back(std::move(check));
      jobs.guard().unlock();
      raise_job_news(*service_);
      return true;
    }
    if (blocker) {
      blocked_before = true;
      job.blocked_by = fmt::format("{} in {}", check.name, *blocker);
    } else {
      job.blocked_by.reset();
    }
    if (!debounced && !blocker) job.waiting_until = *first_seen + debounce;
    else job.waiting_until.reset();
    jobs.guard().unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void JobHandle::end_check(std::string_view name) const {
  std::optional<CarryEntry> carried;
  {
    auto jobs = service_->jobs.lock();
    auto it = jobs->find(run_id_);
    if (it == jobs->end()) return;
    JobEntry& job = it->second;
    auto c = std::find_if(job.checks.begin(), job.checks.end(), [&](const JobCheck& x) { return x.name == name; });
    if (c == job.checks.end()) return;
    if (!job.stop_text) carried = CarryEntry{job.repo, job.move, c->served_key, 0};
    job.checks.erase(c);
  }
  if (carried) note_carried_run(*service_, carried->repo, carried->move, carried->key);
  raise_job_news(*service_);
}

std::optional<std::pair<uint64_t, uint64_t>> JobHandle::job_times() const {
  auto jobs = service_->jobs.lock();
  auto it = jobs->find(run_id_);
  if (it == jobs->end()) return std::nullopt;
  return std::pair{it->second.queued_since, it->second.admitted_at};
}

bool JobHandle::drop_check_if_live(std::string_view name) const {
  auto jobs = service_->jobs.lock();
  auto it = jobs->find(run_id_);
  if (it == jobs->end() || !it->second.running()) return false;
  const size_t before = it->second.checks.size();
  std::erase_if(it->second.checks, [&](const JobCheck& c) { return c.name == name; });
  return it->second.checks.size() != before;
}

void JobHandle::drop_checks_named(std::string_view name) const {
  auto jobs = service_->jobs.lock();
  auto it = jobs->find(run_id_);
  if (it == jobs->end()) return;
  std::erase_if(it->second.checks, [&](const JobCheck& c) { return c.name == name; });
}

void JobHandle::raise_note(std::string_view text, std::optional<std::string_view>, bool flag) const {
  // The boarding step that also hears of a job's notes comes with the train.
  auto jobs = service_->jobs.lock();
  auto it = jobs->find(run_id_);
  if (it == jobs->end() || it->second.stop_text) return;
  auto& notes = it->second.notes;
  std::erase_if(notes, [&](const auto& n) { return n.first == text; });
  notes.emplace_back(std::string(text), flag);
}

bool JobHandle::was_carried(std::string_view served_key) const {
  std::string repo, move;
  {
    auto jobs = service_->jobs.lock();
    auto it = jobs->find(run_id_);
    if (it == jobs->end()) return false;
    repo = it->second.repo;
    move = it->second.move;
    for (const auto& [id, other] : *jobs)
      if (id != run_id_ && other.repo == repo && other.move == move && !other.adopted) return false;
  }
  return find_carried_run(*service_, repo, move, served_key);
}

void JobHandle::hold_lease(std::string_view name, bool on) const {
  auto jobs = service_->jobs.lock();
  auto it = jobs->find(run_id_);
  if (it == jobs->end()) return;
  auto& leases = it->second.leases;
  const auto at = std::find(leases.begin(), leases.end(), name);
  if (on && at == leases.end()) {
    leases.emplace_back(name);
    count_lease_up(name);
  } else if (!on && at != leases.end()) {
    leases.erase(at);
    count_lease_down(name);
  }
}

}  // namespace halvorix::daemon
