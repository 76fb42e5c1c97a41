/*
 * Cancels jobs on request and keeps a hold on the head they ran for. Cancelling by run id or by
 * move goes through one helper under the job table's lock, and the kept tallies are saved once
 * that lock is released. A hold is keyed by repo and move and lasts until the move is asked about
 * at another head.
 */
#include "daemon/service/jobs/job_cancel.hpp"

#include <chrono>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/error_records.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/upkeep/kept.hpp"

namespace halvorix::daemon {

void cancel_job(TenantService& service, JobEntry& job, std::string_view who, bool hold) {
  // A job cancelled before keeps its first word, time and reason, but the hold below is still set.
  if (!job.cancel.is_cancelled()) {
    job.word = "cancelled";
    job.waste = core::Waste::cancelled;
    job.cancelled_at = std::chrono::system_clock::now();
    job.cancel.cancel(fmt::format("cancelled by {}", who));
  }
  // Both callers here hold the job table's lock at this point, so code that holds `held` must not
  // wait for that table.
  if (hold && job.spec.head) (*service.held.lock())[RepoBranch{job.repo, job.move}] = *job.spec.head;
}

Result<nlohmann::json> cancel_job_by_id(TenantService& service, uint64_t run_id, std::string_view who) {
  nlohmann::json answer;
  {
    auto jobs = service.jobs.lock();
    auto it = jobs->find(run_id);
    if (it == jobs->end())
      return fail(op_invalid(fmt::format("no job {} running", run_id)));
    // Cancelling by id always asks for a hold, unlike a drain of the move.
    cancel_job(service, it->second, who, true);
    // Built under the lock, as the entry may be gone once it is released.
    answer = nlohmann::json{
        {"cancelled", nlohmann::json::array({run_id})}, {"repo", it->second.repo}, {"move", it->second.move}};
  }
  save_kept_tallies(service);
  return answer;
}

nlohmann::json cancel_move_jobs(TenantService& service, std::string_view repo, std::string_view move, bool drain,
                                std::string_view who) {
  std::vector<uint64_t> cancelled;
  {
    auto jobs = service.jobs.lock();
    for (auto& [id, job] : *jobs)
      if (job.repo == repo && job.move == move) {
        // A drain sets no hold, which the answer reports as "resumes".
        cancel_job(service, job, who, !drain);
        // Includes jobs that were cancelled already.
        cancelled.push_back(id);
      }
  }
  {
    auto queue = service.waiting_queue.lock();
    drop_jobs_for(*queue, repo, move);
  }
  save_kept_tallies(service);
  return nlohmann::json{{"cancelled", cancelled}, {"repo", repo}, {"move", move}, {"resumes", drain}};
}

bool held_at_head(TenantService& service, std::string_view repo, std::string_view move, std::string_view head) {
  bool dropped = false;
  bool at_head = false;
  {
    // Written only when a hold at another head is dropped.
    auto seen = service.held.read();
    auto it = seen->find(RepoBranch{std::string(repo), std::string(move)});
    if (it == seen->end()) return false;
    if (it->second == head) return true;
  }
  {
    auto held = service.held.lock();
    // Looked up again, because the hold may have been changed or removed between the two locks.
    auto it = held->find(RepoBranch{std::string(repo), std::string(move)});
    if (it == held->end()) return false;
    if (it->second == head) {
      at_head = true;
    } else {
      // The head has moved on, so the hold is spent: one at "a1" asked about at "b2" is erased and
      // the answer is false.
      held->erase(it);
      dropped = true;
    }
  }
  if (dropped) save_kept_tallies(service);
  return at_head;
}

}  // namespace halvorix::daemon
