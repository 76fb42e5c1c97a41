/*
 * Works out which checks and units run together in one job. tied_checks merges checks that are
 * linked, directly or through others, into groups. zazo_lanes sets aside the units that may not
 * share, then for each backend hands the rest to exec::split_work with the figures sharing_figures
 * gathers from the backend and the store. Units are moved along the way, so each one leaves either
 * on its own or folded into a lead unit.
 */
#include "daemon/service/judging/lane_joining.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "daemon/service/judging/shared_job.hpp"
#include "exec/work_split.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

// Union-find over indexes into checks. With {a, b, c} and c linked to a, the roots become 0, 1, 0
// and the result is {a, c}, {b}. A link ties both ways whichever check reports it, and a linked
// name that is not in the list is ignored.
std::vector<std::vector<std::string>> tied_checks(
    const std::vector<std::string>& checks, const std::function<std::vector<std::string>(const std::string&)>& linked) {
  // Each check's group, by the first check of it; joined as links are met.
  std::vector<size_t> group(checks.size());
  for (size_t i = 0; i < checks.size(); ++i) group[i] = i;
  // Each step up also points the entry at its grandparent, which keeps later climbs short.
  auto root = [&](size_t i) {
    while (group[i] != i) i = group[i] = group[group[i]];
    return i;
  };
  for (size_t i = 0; i < checks.size(); ++i)
    for (const std::string& other : linked(checks[i]))
      for (size_t j = 0; j < checks.size(); ++j)
        if (checks[j] == other) {
          const size_t a = root(i), b = root(j);
          // The smaller index becomes the root, so a root is the first check of its group; when
          // both are already joined this rewrites the root with itself.
          group[std::max(a, b)] = std::min(a, b);
        }
  std::vector<std::vector<std::string>> out;
  std::map<size_t, size_t> slot;  // group root -> index in out
  for (size_t i = 0; i < checks.size(); ++i) {
    const size_t g = root(i);
    // The slot offered is the current size of out, which is the index the emplace_back below fills
    // when the root is new.
    auto [it, fresh] = slot.emplace(g, out.size());
    if (fresh) out.emplace_back();
    out[it->second].push_back(checks[i]);
  }
  return out;
}

exec::SharingFigures sharing_figures(std::string_view name, const exec::ComputeBackend& backend,
                                     const seam::TenantStore& store) {
  const exec::BackendProfile profile = backend.profile();
  exec::SharingFigures f;
  f.start_latency_secs = profile.start_latency_secs;
  f.price_per_min_micros = profile.billing == config::Billing::per_minute ? profile.price_per_min_micros : 0;
  f.min_billed_secs = profile.min_billed_secs;
  f.max_job_secs = profile.max_job_secs;
  const exec::RunningCount count = backend.running_count();
  // An unreadable count is taken as the whole allowance used, and a limit of zero is caught before
  // the division. With 30 created of 120 an hour the share is 0.25.
  if (count.status != 0)
    f.creation_share = 1;
  else if (profile.limits.creations_per_hour == 0)
    f.creation_share = 0;
  else
    f.creation_share = static_cast<double>(count.created) / static_cast<double>(profile.limits.creations_per_hour);
  f.setup_secs = store::median_recent_duration(store, setup_durations_key(name)).value_or(0.0);
  f.lanes = store::median_recent_duration(store, lanes_durations_key(name))
                .value_or(std::numeric_limits<double>::infinity());
  return f;
}

std::vector<JoinUnit> zazo_lanes(std::vector<JoinUnit> units, const seam::TenantStore& store,
                                 double wait_value_per_hour) {
  std::vector<JoinUnit> out;
  std::map<std::string, std::vector<JoinUnit>> by_backend;
  for (JoinUnit& u : units) {
    // The null test comes first because the profile is read through the handle; it also means
    // every grouped unit has a handle to dereference below.
    if (!u.handle || !u.handle->profile().ephemeral || u.has_secrets)
      out.push_back(std::move(u));
    else
      by_backend[u.backend].push_back(std::move(u));
  }
  for (auto& [name, group] : by_backend) {
    if (group.size() == 1) {
      out.push_back(std::move(group.front()));
      continue;
    }
    // Units are grouped by backend name, so the first one's handle answers for the whole group.
    const exec::SharingFigures figures = sharing_figures(name, *group.front().handle, store);
    // Every lane is a fresh machine of this backend, lane 0 the move's own.
    exec::SplitProblem problem;
    problem.first.start_secs = figures.start_latency_secs;
    problem.first.setup_secs = figures.setup_secs;
    problem.first.parallel = figures.lanes;
    problem.first.price_per_minute = figures.price_per_min_micros;
    problem.first.min_billed_secs = figures.min_billed_secs;
    problem.first.pressure = figures.creation_share;
    problem.first.limit_secs = double(figures.max_job_secs);
    problem.other = problem.first;
    problem.value_per_hour = wait_value_per_hour;
    for (const JoinUnit& u : group) problem.tasks.push_back(exec::SplitTask{{}, u.estimated_secs, false});
    const std::vector<exec::LanePlace> places = exec::split_work(problem);
    std::map<uint64_t, std::vector<size_t>> jobs;
    for (size_t i = 0; i < group.size(); ++i) {
      // A unit the planner gave no place, or placed off the lanes, goes out unjoined.
      if (i < places.size() && places[i].on_lane)
        jobs[places[i].lane].push_back(i);
      else
        out.push_back(std::move(group[i]));
    }
    // The map yields lanes in rising number, and members holds rising indexes, so the earliest
    // unit of a lane leads it.
    for (auto& [number, members] : jobs) {
      // A unit that holds companions already (checks that must run in one
      // job) brings them along, so no check is lost.
      JoinUnit lead = std::move(group[members.front()]);
      for (size_t k = 1; k < members.size(); ++k) {
        JoinUnit& other = group[members[k]];
        lead.companions.push_back(std::move(other.lead));
        for (std::string& c : other.companions) lead.companions.push_back(std::move(c));
        // Estimates are summed as work, not elapsed time: units of 30 s and 50 s make a lead of 80
        // s even if lanes overlap.
        lead.estimated_secs += other.estimated_secs;
      }
      out.push_back(std::move(lead));
    }
  }
  return out;
}

}  // namespace halvorix::daemon
