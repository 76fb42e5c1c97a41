#pragma once
// Free slots and queue waits around a choice: how many more jobs of one
// shape could start now and why the other backends cannot take one (the job
// pass decides how many jobs to start, and says "waiting on compute"); for
// the queued jobs in queue order, which backend each would get now or why it
// waits behind the work ahead of it; and whether a placement policy admits a
// backend. Called by the job pass, the move judge and the run chooser.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "exec/chooser_records.hpp"

namespace halvorix::exec {

struct FreeSlots {
  uint64_t count = 0;
  std::vector<std::string> reasons;
  friend bool operator==(const FreeSlots&, const FreeSlots&) = default;
};

// A queued job's answer: the backend it would get now, or why it waits.
struct QueueSlot {
  std::string backend;
  friend bool operator==(const QueueSlot&, const QueueSlot&) = default;
};
struct QueueWait {
  std::string text;
  friend bool operator==(const QueueWait&, const QueueWait&) = default;
};
using QueueAnswer = std::variant<QueueSlot, QueueWait>;

// Backend name to (slots, slots left), filled when a backend first fits a job.
using SlotTable = std::map<std::string, std::pair<uint64_t, uint64_t>>;

// The jobs of this demand the backend could start now: its processor grant,
// else its limit less what runs; at least 1.
uint64_t backend_free_slots(const ComputeBackend& backend, const JobNeed& demand);
// The free slots of every backend the job fits, and the others' reasons.
FreeSlots free_slots_for_job(std::span<ComputeBackend* const> backends, const JobNeed& demand);

// For the queued jobs in queue order, the backend each would get now, or why
// it waits (the slots taken by the jobs ahead of it counted).
std::vector<QueueAnswer> queue_wait_reasons(std::span<const JobNeed> queued, std::span<ComputeBackend* const> backends);
// One job of it, against the slots the jobs ahead of it took.
QueueAnswer job_wait_reason(const JobNeed& demand, std::span<ComputeBackend* const> backends, SlotTable& slots);
// The answer `queue_wait_reasons` gives the job `own` queued after `ahead`.
// Once every backend's slots are taken by the jobs ahead, the jobs further
// ahead take nothing more and are not asked about: a job deep in a long queue
// costs a walk of the first few, not a fit per job and backend.
QueueAnswer queue_answer_after(std::span<const JobNeed> ahead, const JobNeed& own,
                               std::span<ComputeBackend* const> backends);
// The same answer from only the first jobs of the work ahead, when those
// already take every backend's slots; none when they leave one free (the
// jobs after them count then, and the whole queue is asked).
std::optional<QueueAnswer> queue_answer_within(std::span<const JobNeed> first, const JobNeed& own,
                                               std::span<ComputeBackend* const> backends);

// The work ahead as runs of one shape, in queue order: the need and how many
// jobs in a row ask it. Jobs of one shape in a row take slots until one of
// them takes none; the rest of the run then takes none either.
using NeedRun = std::pair<JobNeed, size_t>;
// `queue_answer_after` and `queue_answer_within` over runs.
QueueAnswer queue_answer_after_runs(std::span<const NeedRun> ahead, const JobNeed& own,
                                    std::span<ComputeBackend* const> backends);
std::optional<QueueAnswer> queue_answer_within_runs(std::span<const NeedRun> first, const JobNeed& own,
                                                    std::span<ComputeBackend* const> backends);
// The same with each backend's `profile()` read by the caller, in the
// backends' order.
QueueAnswer queue_answer_after_runs(std::span<const NeedRun> ahead, const JobNeed& own,
                                    std::span<ComputeBackend* const> backends,
                                    std::span<const BackendProfile> profiles);
std::optional<QueueAnswer> queue_answer_within_runs(std::span<const NeedRun> first, const JobNeed& own,
                                                    std::span<ComputeBackend* const> backends,
                                                    std::span<const BackendProfile> profiles);

// Whether the policy lets the backend be used: the allowed list, the agent's
// own machines, the reasons given, the price cap.
bool policy_admits(const PlacementPolicy& policy, const BackendProfile& profile);

}  // namespace halvorix::exec
