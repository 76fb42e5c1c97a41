/*
 * Keeps the notes that a repo is due: since when, why, the lock for work on it and how long its
 * reasons waited. Marking writes the notes and then wakes the event waiters. Taking empties a
 * repo's queue into the caller's hands, and the caller's later report turns each noted time into a
 * wait.
 */
#include "daemon/service/due.hpp"

namespace halvorix::daemon {

void mark_repo_due(TenantService& service, std::string_view repo, std::string_view reason) {
  const SteadyTime now = std::chrono::steady_clock::now();
  // An entry already there keeps its time, so marks at 10 s and 15 s leave the repo due since 10
  // s.
  service.due_since.lock()->try_emplace(std::string(repo), now);
  service.events.lock()->pending_reasons[std::string(repo)].push_back(DueReason{std::string(reason), now});
  service.events_cv.notify_all();
}

std::vector<DueReason> take_due_reasons(TenantService& service, std::string_view repo) {
  auto events = service.events.lock();
  auto it = events->pending_reasons.find(std::string(repo));
  if (it == events->pending_reasons.end()) return {};
  std::vector<DueReason> out = std::move(it->second);
  events->pending_reasons.erase(it);
  return out;
}

std::shared_ptr<bound::CheckedMutex> repo_work_lock(TenantService& service, std::string_view repo) {
  auto locks = service.work_locks.lock();
  auto& slot = (*locks)[std::string(repo)];
  // Made on the first ask and kept in the table, so callers for one repo share one mutex.
  if (!slot) slot = std::make_shared<bound::CheckedMutex>(200);
  return slot;
}

void record_due_waits(TenantService& service, std::string_view repo, const std::vector<DueReason>& reasons) {
  (void)repo;
  const SteadyTime now = std::chrono::steady_clock::now();
  auto waits = service.recent_waits.lock();
  for (const DueReason& r : reasons) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.noted).count();
    waits->emplace_back(r.reason, wait > 0 ? static_cast<uint64_t>(wait) : 0);
  }
  while (waits->size() > 1000) waits->pop_front();
}

}  // namespace halvorix::daemon
