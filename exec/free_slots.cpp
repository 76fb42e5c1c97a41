#include "exec/free_slots.hpp"

#include <algorithm>

#include "exec/check_fit.hpp"
#include "exec/chooser.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

namespace detail_free_slots {

// `backend_free_slots` with the backend's profile read by the caller.
uint64_t free_slots_with(const ComputeBackend& backend, const BackendProfile& p, const JobNeed& demand) {
  if (std::optional<uint32_t> grant = backend.cpu_grant(demand)) return std::max<uint64_t>(*grant, 1);
  const RunningCount load = backend.running_count();
  const uint64_t running = load.status == 0 ? load.running : 0;
  const uint64_t limit = p.limits.concurrency != 0 ? p.limits.concurrency : p.capacity;
  if (limit == 0) return 1;
  return std::max<uint64_t>(limit > running ? limit - running : 0, 1);
}

}  // namespace detail_free_slots

uint64_t backend_free_slots(const ComputeBackend& backend, const JobNeed& demand) {
  return detail_free_slots::free_slots_with(backend, backend.profile(), demand);
}

FreeSlots free_slots_for_job(std::span<ComputeBackend* const> backends, const JobNeed& demand) {
  FreeSlots out;
  if (backends.empty()) {
    out.reasons.emplace_back(kNoMachineText);
    return out;
  }
  const uint64_t now = now_secs();
  for (ComputeBackend* b : backends) {
    const Fit fit = backend_fit(*b, b->profile(), demand, now);
    if (std::holds_alternative<Fits>(fit)) out.count += backend_free_slots(*b, demand);
    else out.reasons.push_back(fit_text(fit));
  }
  return out;
}

namespace detail_free_slots {

// `job_wait_reason` with the backends' profiles read once by the caller.
QueueAnswer wait_reason_with(const JobNeed& demand, std::span<ComputeBackend* const> backends,
                             std::span<const BackendProfile> profiles, SlotTable& slots) {
  if (backends.empty()) return QueueWait{std::string(kNoMachineText)};
  const uint64_t now = now_secs();
  std::string reasons;
  auto add = [&](const std::string& r) {
    if (!reasons.empty()) reasons += "; ";
    reasons += r;
  };
  for (size_t i = 0; i < backends.size(); ++i) {
    ComputeBackend* b = backends[i];
    const BackendProfile& profile = profiles[i];
    const Fit fit = backend_fit(*b, profile, demand, now);
    if (!std::holds_alternative<Fits>(fit)) {
      add(fit_text(fit));
      continue;
    }
    auto it = slots.find(profile.name);
    if (it == slots.end()) {
      const uint64_t n = free_slots_with(*b, profile, demand);
      it = slots.emplace(profile.name, std::pair(n, n)).first;
    }
    auto& [n, left] = it->second;
    if (left > 0) {
      --left;
      return QueueSlot{profile.name};
    }
    add(fmt::format("{} is busy with the work ahead of this (all {} of its slots)", profile.name, n));
  }
  return QueueWait{std::move(reasons)};
}

std::vector<BackendProfile> profiles_of(std::span<ComputeBackend* const> backends) {
  std::vector<BackendProfile> out;
  out.reserve(backends.size());
  for (ComputeBackend* b : backends) out.push_back(b->profile());
  return out;
}

}  // namespace detail_free_slots

QueueAnswer job_wait_reason(const JobNeed& demand, std::span<ComputeBackend* const> backends, SlotTable& slots) {
  return detail_free_slots::wait_reason_with(demand, backends, detail_free_slots::profiles_of(backends), slots);
}

std::vector<QueueAnswer> queue_wait_reasons(std::span<const JobNeed> queued, std::span<ComputeBackend* const> backends) {
  SlotTable slots;
  std::vector<QueueAnswer> out;
  out.reserve(queued.size());
  for (const JobNeed& d : queued) out.push_back(job_wait_reason(d, backends, slots));
  return out;
}

namespace detail_free_slots {

// The answer for `own` after `ahead`; none when `ahead` is only the first
// part of the queue and did not take every slot (the rest counts then).
std::optional<QueueAnswer> answer_after(std::span<const JobNeed> ahead, bool whole, const JobNeed& own,
                                        std::span<ComputeBackend* const> backends) {
  // A backend's profile stands for the whole walk: it is read once.
  const std::vector<BackendProfile> profiles = profiles_of(backends);
  SlotTable slots;
  const auto all_taken = [&] {
    return std::all_of(profiles.begin(), profiles.end(), [&](const BackendProfile& p) {
      auto it = slots.find(p.name);
      return it != slots.end() && it->second.second == 0;
    });
  };
  for (const JobNeed& d : ahead) {
    if (all_taken()) break;
    (void)wait_reason_with(d, backends, profiles, slots);
  }
  if (!whole && !all_taken()) return std::nullopt;
  return wait_reason_with(own, backends, profiles, slots);
}

}  // namespace detail_free_slots

QueueAnswer queue_answer_after(std::span<const JobNeed> ahead, const JobNeed& own,
                               std::span<ComputeBackend* const> backends) {
  return *detail_free_slots::answer_after(ahead, true, own, backends);
}

std::optional<QueueAnswer> queue_answer_within(std::span<const JobNeed> first, const JobNeed& own,
                                               std::span<ComputeBackend* const> backends) {
  return detail_free_slots::answer_after(first, false, own, backends);
}

bool policy_admits(const PlacementPolicy& policy, const BackendProfile& profile) {
  return !policy_refusal(policy, profile);
}

}  // namespace halvorix::exec
