#pragma once
// Due repos and the event threads.
//
// Whatever part of the daemon learns something about a repo calls
// `mark_repo_due` with a one-word reason ("mark", "push", "change", "check",
// "arrival", ...). The thread "events" then starts a thread "step <repo>"
// for each repo with queued reasons that is not already stepping; the step
// takes the repo's work lock (200) and runs the same repo pass as the loop's
// pass threads. The thread "arrivals" looks at each repo's open changes every
// few seconds and marks the repo due with "arrival" when they moved.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bound/checked_lock.hpp"
#include "core/error_records.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon::events {

// Starts "events", "arrivals", "pushes" and "issues" once per service; a
// second call does nothing.
void start_event_threads(const ServiceHandle& service);
// Makes the event threads of this service end at their next wake-up (the
// daemon never does; tests and a tenant's removal do).
void stop_event_threads(TenantService& service);
bool event_threads_stopping(TenantService& service);
// Sleeps for `d`, or less once the service stops its threads.
void nap_unless_stopping(TenantService& service, std::chrono::nanoseconds d);

// Queues the reason on the repo and wakes the events thread. Never fails.
void mark_repo_due(TenantService& service, std::string_view repo, std::string_view reason);
// Queues the reason on the repo once `delay` has passed (the events thread
// looks at least once a second). Never fails.
void mark_repo_due_after(TenantService& service, std::string_view repo, std::string_view reason,
                         std::chrono::nanoseconds delay);
// Removes and gives the repo's queued reasons (empty when none).
std::vector<DueReason> take_due_reasons(TenantService& service, std::string_view repo);
// Removes and gives when the repo was first marked due since its last step
// began (the repo step calls it when it starts).
std::optional<SteadyTime> take_due_since(TenantService& service, std::string_view repo);
// The repo's work lock, made on first use.
std::shared_ptr<bound::CheckedMutex> repo_work_lock(TenantService& service, std::string_view repo);
// Records how long each taken reason waited (at most 1,000 kept).
void record_due_waits(TenantService& service, std::string_view repo, const std::vector<DueReason>& reasons);
// Keeps the texts of a failed pass (or clears them when it went through).
void record_pass_result(TenantService& service, std::string_view repo, const std::optional<core::Waiting>& report);

// The recorded waits ascending, and the distinct reasons among them.
struct DueWaitSummary {
  std::vector<uint64_t> waits_ms;
  std::set<std::string> reasons;
};
DueWaitSummary due_wait_summary(TenantService& service);

// True when a taken reason makes the pass's forge calls live work.
bool reasons_are_live(const std::vector<DueReason>& reasons);

// One cycle of the events thread: starts the steps of the repos picked now;
// gives how many were started.
size_t start_due_steps(const ServiceHandle& service);
// The work of one step: the repo looked up in the registry and its step
// taken, or, when it is not registered (or the registry does not read), the
// step of an unregistered repo (its reasons dropped).
void step_event_body(TenantService& service, const std::string& repo);
// The main of one step thread for the repo (runs on the calling thread):
// its label, the body, a caught panic, the end of the step.
void run_step(const ServiceHandle& service, const std::string& repo);
// The entry of each event thread, on the thread of that name: labels it
// "{tenant} {name}" for its whole life, then runs the body; a panic in the
// body is recorded and the body runs again after `restart_after` (1 s), for
// as long as the threads are not stopped.
void keep_thread_running(const ServiceHandle& service, std::string_view name, void (*body)(ServiceHandle));
// The threads' bodies; they return only once the service stops its threads.
void events_thread_body(ServiceHandle service);
void arrivals_thread_body(ServiceHandle service);
void pushes_thread_body(ServiceHandle service);
// The work-item code's issues thread (the `issues_thread` hook).
void issues_thread_body(ServiceHandle service);

// The arrivals thread's memory.
struct ArrivalsMemory {
  std::map<std::string, SteadyTime> next_look;
  std::map<std::string, std::vector<std::string>> seen_changes;
};
// One cycle of the arrivals thread at `now`.
void arrivals_round(TenantService& service, ArrivalsMemory& memory, SteadyTime now);

}  // namespace halvorix::daemon::events
