#include "exec/free_slots.hpp"

#include <algorithm>
#include <string>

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

// Where the job goes with the slots the work ahead left, the backend at
// `i`'s fit given by `fit_of(i)`, asked in turn until one has a slot.
template <class FitOf>
QueueAnswer wait_reason_of(const JobNeed& demand, FitOf&& fit_of, std::span<ComputeBackend* const> backends,
                           std::span<const BackendProfile> profiles, SlotTable& slots) {
  if (backends.empty()) return QueueWait{std::string(kNoMachineText)};
  std::string reasons;
  auto add = [&](const std::string& r) {
    if (!reasons.empty()) reasons += "; ";
    reasons += r;
  };
  for (size_t i = 0; i < backends.size(); ++i) {
    const BackendProfile& profile = profiles[i];
    const auto& fit = fit_of(i);
    if (!std::holds_alternative<Fits>(fit)) {
      add(fit_text(fit));
      continue;
    }
    auto it = slots.find(profile.name);
    if (it == slots.end()) {
      const uint64_t n = free_slots_with(*backends[i], profile, demand);
      it = slots.emplace(profile.name, std::pair(n, n)).first;
    }
    auto& [n, left] = it->second;
    if (left > 0) {
      --left;
      return QueueSlot{profile.name};
    }
    // Joined by hand: every queued move that waits says it at each round.
    if (!reasons.empty()) reasons += "; ";
    reasons += profile.name;
    reasons += " is busy with the work ahead of this (all ";
    reasons += std::to_string(n);
    reasons += " of its slots)";
  }
  return QueueWait{std::move(reasons)};
}

// `job_wait_reason` with the backends' profiles read once by the caller.
QueueAnswer wait_reason_with(const JobNeed& demand, std::span<ComputeBackend* const> backends,
                             std::span<const BackendProfile> profiles, SlotTable& slots) {
  const uint64_t now = now_secs();
  return wait_reason_of(
      demand, [&](size_t i) { return backend_fit(*backends[i], profiles[i], demand, now); }, backends, profiles,
      slots);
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

// The fits of one walk of the queue: each distinct need is fitted to each
// backend once, at one `now`. A walk is one look at the machines; a backend
// asked again within it for the same need gives the same answer.
class WalkFits {
 public:
  WalkFits(std::span<ComputeBackend* const> backends, std::span<const BackendProfile> profiles)
      : backends_(backends), profiles_(profiles), now_(now_secs()) {}

  const std::vector<Fit>& of(const JobNeed& need) {
    for (const auto& [n, fits] : seen_)
      if (n == need) return fits;
    std::vector<Fit> fits;
    fits.reserve(backends_.size());
    for (size_t i = 0; i < backends_.size(); ++i)
      fits.push_back(backend_fit_own_profile(*backends_[i], profiles_[i], need, now_));
    return seen_.emplace_back(need, std::move(fits)).second;
  }

 private:
  std::span<ComputeBackend* const> backends_;
  std::span<const BackendProfile> profiles_;
  uint64_t now_;
  std::vector<std::pair<JobNeed, std::vector<Fit>>> seen_;
};

// `wait_reason_with` over fits already taken.
QueueAnswer wait_reason_fitted(const JobNeed& demand, std::span<const Fit> fits,
                               std::span<ComputeBackend* const> backends, std::span<const BackendProfile> profiles,
                               SlotTable& slots) {
  return wait_reason_of(
      demand, [&](size_t i) -> const Fit& { return fits[i]; }, backends, profiles, slots);
}

// The answer for `own` after `ahead`; none when `ahead` is only the first
// part of the queue and did not take every slot (the rest counts then).
// A backend's profile stands for the whole walk: it is read once, here or
// by the caller.
std::optional<QueueAnswer> answer_after(std::span<const NeedRun> ahead, bool whole, const JobNeed& own,
                                        std::span<ComputeBackend* const> backends,
                                        std::span<const BackendProfile> profiles) {
  WalkFits fits(backends, profiles);
  SlotTable slots;
  const auto all_taken = [&] {
    return std::all_of(profiles.begin(), profiles.end(), [&](const BackendProfile& p) {
      auto it = slots.find(p.name);
      return it != slots.end() && it->second.second == 0;
    });
  };
  // The needs that took no slot since a slot was last taken: one of them
  // again meets the same fits and the same slots, and takes none either.
  std::vector<const JobNeed*> took_none;
  // The jobs of a run go one by one to the first backend that fits them and
  // has a slot left: the jobs in a row that find the same backend take its
  // slots at once, as many as it has left.
  const auto walk = [&] {
    for (const auto& [d, count] : ahead) {
      size_t left_in_run = count;
      while (left_in_run > 0) {
        if (all_taken()) return;
        if (std::any_of(took_none.begin(), took_none.end(), [&](const JobNeed* n) { return *n == d; })) break;
        const std::vector<Fit>& fitted = fits.of(d);
        bool took = false;
        for (size_t i = 0; i < backends.size() && !took; ++i) {
          if (!std::holds_alternative<Fits>(fitted[i])) continue;
          auto it = slots.find(profiles[i].name);
          if (it == slots.end()) {
            const uint64_t n = free_slots_with(*backends[i], profiles[i], d);
            it = slots.emplace(profiles[i].name, std::pair(n, n)).first;
          }
          uint64_t& left = it->second.second;
          if (left == 0) continue;
          const uint64_t taken = std::min<uint64_t>(left, left_in_run);
          left -= taken;
          left_in_run -= taken;
          took = true;
        }
        if (took) {
          took_none.clear();
        } else {
          took_none.push_back(&d);
          --left_in_run;
        }
      }
    }
  };
  walk();
  if (!whole && !all_taken()) return std::nullopt;
  return wait_reason_fitted(own, fits.of(own), backends, profiles, slots);
}

std::optional<QueueAnswer> answer_after(std::span<const NeedRun> ahead, bool whole, const JobNeed& own,
                                        std::span<ComputeBackend* const> backends) {
  return answer_after(ahead, whole, own, backends, profiles_of(backends));
}

// The jobs in a row as runs of one shape.
std::vector<NeedRun> runs_of(std::span<const JobNeed> jobs) {
  std::vector<NeedRun> out;
  for (const JobNeed& j : jobs) {
    if (!out.empty() && out.back().first == j) ++out.back().second;
    else out.emplace_back(j, 1);
  }
  return out;
}

}  // namespace detail_free_slots

QueueAnswer queue_answer_after(std::span<const JobNeed> ahead, const JobNeed& own,
                               std::span<ComputeBackend* const> backends) {
  return *detail_free_slots::answer_after(detail_free_slots::runs_of(ahead), true, own, backends);
}

std::optional<QueueAnswer> queue_answer_within(std::span<const JobNeed> first, const JobNeed& own,
                                               std::span<ComputeBackend* const> backends) {
  return detail_free_slots::answer_after(detail_free_slots::runs_of(first), false, own, backends);
}

QueueAnswer queue_answer_after_runs(std::span<const NeedRun> ahead, const JobNeed& own,
                                    std::span<ComputeBackend* const> backends) {
  return *detail_free_slots::answer_after(ahead, true, own, backends);
}

std::optional<QueueAnswer> queue_answer_within_runs(std::span<const NeedRun> first, const JobNeed& own,
                                                    std::span<ComputeBackend* const> backends) {
  return detail_free_slots::answer_after(first, false, own, backends);
}

QueueAnswer queue_answer_after_runs(std::span<const NeedRun> ahead, const JobNeed& own,
                                    std::span<ComputeBackend* const> backends,
                                    std::span<const BackendProfile> profiles) {
  return *detail_free_slots::answer_after(ahead, true, own, backends, profiles);
}

std::optional<QueueAnswer> queue_answer_within_runs(std::span<const NeedRun> first, const JobNeed& own,
                                                    std::span<ComputeBackend* const> backends,
                                                    std::span<const BackendProfile> profiles) {
  return detail_free_slots::answer_after(first, false, own, backends, profiles);
}

bool policy_admits(const PlacementPolicy& policy, const BackendProfile& profile) {
  return !policy_refusal(policy, profile);
}

}  // namespace halvorix::exec
