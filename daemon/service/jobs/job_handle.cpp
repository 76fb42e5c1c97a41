/*
 * Gives a check job its view of its own row in the service's job table, which each method finds
 * again by run id under the table's lock, so a row that has gone is an ordinary case. A check
 * enters the row through begin_check, which waits for its turn; open_run and open_run_with then
 * read the row's checks to build the run's identity and quiet limit, and end_check takes the check
 * out again. Lease holds and longest preparations are kept for the whole process, not per service.
 * Lease counts change inside the table's lock, while news and carried runs are handled after it is
 * let go.
 */
#include "daemon/service/jobs/job_handle.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <fmt/core.h>

#include "bound/deadlines.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/error_records.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/stall_records.hpp"
#include "daemon/service/service.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_job_handle {

using namespace std::chrono_literals;

// The number of holds on each lease. Its level, 1500, lets it be locked inside the job table's
// 1400. The map is never destroyed, so a thread still running at exit can use it.
bound::Guarded<std::map<std::string, uint64_t>>& holds() {
  static auto* h = new bound::Guarded<std::map<std::string, uint64_t>>(1500);
  return *h;
}

// The longest preparation seen per backend, the bound the pass's watchdog uses.
bound::Guarded<std::map<std::string, uint64_t>>& longest_preparation() {
  static auto* p = new bound::Guarded<std::map<std::string, uint64_t>>(65535);
  return *p;
}

std::atomic<uint64_t>& run_counter() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// Three times a figure in whole seconds; none when that is no duration.
std::optional<uint64_t> tripled_secs(double secs) {
  if (!std::isfinite(secs) || secs <= 0) return std::nullopt;
  // Rounded up after the tripling: 10.1 gives 30.3 and so 31.
  const double t = std::ceil(secs * 3);
  // Casting a double beyond the uint64_t range (about 1.84e19) is undefined, and a product that
  // overflowed to infinity is stopped here too.
  if (t >= 1.8e19) return std::nullopt;
  return static_cast<uint64_t>(t);
}

}  // namespace detail_job_handle

uint64_t run_quiet_secs(uint64_t floor, std::optional<double> expected, uint64_t min_quiet_secs,
                        std::optional<double> quiet_sample) {
  using detail_job_handle::tripled_secs;
  // With floor 30 and 100 seconds expected the limit is 300, and min_quiet_secs plays no part. It
  // counts only when there is no usable expectation, which includes zero and NaN.
  const std::optional<uint64_t> by_expected = expected ? tripled_secs(*expected) : std::nullopt;
  uint64_t limit = by_expected ? std::max(floor, *by_expected) : std::max(floor, min_quiet_secs);
  // A sample can only lower the limit, and not below the floor: from 300, a sample of 20 gives 60,
  // and one of 5 gives 30 rather than 15.
  if (quiet_sample)
    if (const std::optional<uint64_t> q = tripled_secs(*quiet_sample)) limit = std::min(limit, std::max(floor, *q));
  return limit;
}

void count_lease_up(std::string_view name) { ++(*detail_job_handle::holds().lock())[std::string(name)]; }

void count_lease_down(std::string_view name) {
  auto h = detail_job_handle::holds().lock();
  auto it = h->find(std::string(name));
  // A name with no holds is passed over, so the unsigned count cannot wrap below zero.
  if (it == h->end()) return;
  // Erased at zero, so lease_holds lists only leases that are held.
  if (--it->second == 0) h->erase(it);
}

std::map<std::string, uint64_t> lease_holds() { return *detail_job_handle::holds().lock(); }

void note_preparation_secs(std::string_view compute, uint64_t secs) {
  auto longest = detail_job_handle::longest_preparation().lock();
  // A backend seen for the first time starts at 0, so its first figure is kept.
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
  // Stops at the largest value instead of wrapping. A longest preparation of 400 seconds gives
  // 1200; one of 200 gives 600, which the least bound raises to 900.
  const uint64_t tripled = *longest > UINT64_MAX / 3 ? UINT64_MAX : *longest * 3;
  return std::max(kLeast, tripled);
}

LeaseHold hold_lease_for_work(std::string name) { return LeaseHold(std::move(name)); }

seam::Cancel JobHandle::cancel_flag() const {
  auto jobs = service_->jobs.read();
  auto it = jobs->find(run_id_);
  // For a job that has gone the caller gets a new flag that no table row shares, so a cancel
  // through the table does not reach it.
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
    // A later move to another lease keeps the first time, so the preparation that begin_check
    // measures covers all the placements before the check.
    if (!job.started_at) job.started_at = core::now_unix_secs();
    // The old lease is counted down and the new one up in one locked step; noting the same lease
    // again leaves its count as it was.
    old = std::exchange(job.lease, std::string(lease));
    // The lease holds are counted inside the job lock, as their level allows.
    if (old) count_lease_down(*old);
    count_lease_up(lease);
  }
}

void JobHandle::note_probe_lease(std::optional<std::string> lease) const {
  auto jobs = service_->jobs.lock();
  if (auto it = jobs->find(run_id_); it != jobs->end()) it->second.probe_lease = std::move(lease);
}

void JobHandle::note_progress(std::string_view text) const {
  auto jobs = service_->jobs.lock();
  auto it = jobs->find(run_id_);
  // Progress describes the time before a check runs; begin_check clears it, and this test keeps a
  // late note from bringing it back while checks are listed.
  if (it == jobs->end() || !it->second.checks.empty()) return;
  it->second.progress = std::pair{std::string(text), core::now_unix_secs()};
}

void JobHandle::give_up_unplaceable(std::string_view reason) const {
  auto jobs = service_->jobs.lock();
  auto it = jobs->find(run_id_);
  // A job already cancelled keeps its word, time and reason.
  if (it == jobs->end() || it->second.cancel.is_cancelled()) return;
  JobEntry& job = it->second;
  // A result set earlier stays, and it is then also the reason the flag carries, in place of the
  // one given here.
  if (!job.stop_text) job.stop_text = std::string(reason);
  job.word = kGivenUpWord;
  job.cancelled_at = std::chrono::system_clock::now();
  job.cancel.cancel(*job.stop_text);
}

void JobHandle::note_adopted() const {
  auto jobs = service_->jobs.lock();
  if (auto it = jobs->find(run_id_); it != jobs->end()) it->second.adopted = true;
}

// Tries again every 200 ms until one of three ends. True means the check was added to the job's
// list and may run. False means another job's check with the same served key stood in the way and
// no longer does; nothing was added, and the caller can look for that check's result before
// calling again. The error is Cancelled, when the job is gone, cancelled or stopped.
Result<bool> JobHandle::begin_check(JobCheck check) const {
  bool blocked_before = false;
  for (;;) {
    const uint64_t now = service_->now_secs();
    uint8_t kind = 0;
    std::optional<std::string> head;
    std::string repo;
    {
      // Only copies are taken here, so first_seen is locked with the table let go. The row may
      // change or vanish in between, which is why it is looked up again below.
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
    // After a false return the name is in unblocked, so the next call does not search for a
    // blocker and cannot wait behind one a second time.
    if (!job.unblocked.contains(check.name)) {
      for (const auto& [id, other] : *jobs) {
        // Cancelled jobs do not block, though their checks may still be listed.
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
    // A job with a result lets no new check start, but while one of its listed checks is still
    // needed the caller goes on waiting instead of failing.
    const bool goes_on = std::any_of(job.checks.begin(), job.checks.end(), [](const JobCheck& c) { return c.still_needed; });
    if (job.stop_text && !goes_on) return core::fail_with(core::Cancelled{*job.stop_text});
    // Tested before the start below, so a check that has waited behind another returns false even
    // when it could run at once.
    if (blocked_before && !blocker && !job.stop_text) {
      job.unblocked.insert(check.name);
      job.blocked_by.reset();
      return false;
    }
    // Without a first-seen time, as for a job that is not a move or has no head, there is no
    // debounce. First seen at 1000 with a debounce of 30, the check may start from 1030.
    const bool debounced = !first_seen || service_->reached(*first_seen + debounce);
    if (!job.stop_text && !blocker && debounced) {
      job.waiting_until.reset();
      job.progress.reset();
      job.blocked_by.reset();
      // The first check to begin ends the preparation. Clearing started_at keeps later checks from
      // noting it again, and a clock that went backwards counts as 0 seconds.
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
      // The news is raised with the table unlocked; job and it must not be used after this.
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
    // The time is shown only when the debounce alone holds the check back; behind a blocker,
    // blocked_by is shown instead.
    if (!debounced && !blocker) job.waiting_until = *first_seen + debounce;
    else job.waiting_until.reset();
    // Let go before the sleep, or no other job could end the check being waited for.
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
    // A check that ends in a job already given a result is not noted as carried. The names are
    // copied because the row may be gone once the lock is released.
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
  // The sizes are compared so that the caller learns whether a check was really taken out;
  // drop_checks_named does the same removal without asking whether the job is running.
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
  // A repeated text is moved to the end with its new flag, so each text stands once in the list.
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
    // Another job of the same move that was not adopted makes the answer false, whatever was
    // recorded as carried.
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
  // The count changes only when the job's own list does, so switching a lease on twice counts it
  // once, and switching off one not held changes nothing.
  if (on && at == leases.end()) {
    leases.emplace_back(name);
    count_lease_up(name);
  } else if (!on && at != leases.end()) {
    leases.erase(at);
    count_lease_down(name);
  }
}

namespace detail_job_handle {

Result<std::optional<RunRegistration>> open_run_of(TenantService& service, uint64_t run_id, std::string_view check,
                                                   uint64_t min_quiet_secs, const std::vector<RunRecord>& records,
                                                   bool single, bool registering) {
  // 1. Not registering: only wait out a fresh pause or drain marker.
  if (!registering) {
    while (pause_marker_fresh(service.home)) {
      {
        auto jobs = service.jobs.lock();
        auto it = jobs->find(run_id);
        // A job that is gone or cancelled stops waiting for the marker; the caller gets the same
        // empty registration as after a full wait.
        if (it == jobs->end() || it->second.cancel.is_cancelled()) break;
      }
      std::this_thread::sleep_for(1s);
    }
    return std::optional<RunRegistration>{};
  }
  // 2-3. The job, and the run's expected seconds.
  RunRegistration r;
  {
    auto jobs = service.jobs.lock();
    auto it = jobs->find(run_id);
    if (it == jobs->end()) return core::fail_with(core::Cancelled{"its check run is gone"});
    const JobEntry& job = it->second;
    r.tenant = service.tenant;
    r.repo = job.repo;
    r.move = job.move;
    r.kind = job.spec.kind;
    r.target = job.spec.target;
    r.head = job.spec.head;
    // A single run takes the expected time of the check its one record names. A joint run adds up
    // those of the checks its records name: 40 and 60 give 100, and a check without a figure adds
    // nothing.
    if (single) {
      for (const JobCheck& c : job.checks)
        if (!records.empty() && c.name == records.front().name) {
          r.expected_secs = c.expected_secs;
          break;
        }
    } else {
      double sum = 0;
      for (const JobCheck& c : job.checks)
        if (c.expected_secs && std::any_of(records.begin(), records.end(),
                                           [&](const RunRecord& rec) { return rec.name == c.name; }))
          sum += *c.expected_secs;
      // When no check has a figure the expectation stays absent, so run_quiet_secs falls back to
      // min_quiet_secs.
      if (sum > 0) r.expected_secs = sum;
    }
  }
  // 4. A unique id.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The counter tells apart runs opened by this process in the same nanosecond, and the process id
  // those of different processes.
  r.id = fmt::format("{}-{}-{}", nanos, ::getpid(), run_counter().fetch_add(1));
  r.check = std::string(check);
  r.engine = core::engine_stamp();
  r.at = core::now_unix_secs();
  // 6. The quiet limit; a move that stalled at this head keeps the longer one.
  const uint64_t floor = std::min<uint64_t>(bound::current_deadlines().quiet, 30);
  std::optional<double> sample;
  // Only a single run reads samples, since they are kept under one check's key.
  if (single && !records.empty() && records.front().quiet_key) {
    const bool stalled_here = stall_count(service, r.repo, r.move, r.head) > 0;
    if (!stalled_here) sample = store::read_quiet_samples(service.tenant_store(), *records.front().quiet_key);
  }
  r.quiet_secs = run_quiet_secs(floor, r.expected_secs, min_quiet_secs, sample);
  return std::optional<RunRegistration>(std::move(r));
}

}  // namespace detail_job_handle

Result<std::optional<RunRegistration>> JobHandle::open_run(std::string_view check, uint64_t min_quiet_secs,
                                                           const RunRecord& record, bool registering) const {
  // The record's name must match a check that begin_check has listed, or the run has no expected
  // time.
  return detail_job_handle::open_run_of(*service_, run_id_, check, min_quiet_secs, {record}, true, registering);
}

Result<std::optional<RunRegistration>> JobHandle::open_run_with(std::string_view check, uint64_t min_quiet_secs,
                                                                const std::vector<RunRecord>& records,
                                                                bool registering) const {
  return detail_job_handle::open_run_of(*service_, run_id_, check, min_quiet_secs, records, false, registering);
}

}  // namespace halvorix::daemon
