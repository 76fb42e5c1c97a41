#include "exec/job_sharing.hpp"

#include <algorithm>
#include <cmath>

namespace halvorix::exec {

namespace detail_job_sharing {

double own_secs(double s) { return std::isfinite(s) ? std::max(s, 0.0) : 0.0; }

// The wall time of a job of these units: its start and setup, then the
// units in lanes at most `lanes` wide, never shorter than its longest unit.
double job_wall(const std::vector<double>& secs, const SharingFigures& f) {
  double sum = 0, longest = 0;
  for (double s : secs) {
    sum += s;
    longest = std::max(longest, s);
  }
  const double width =
      std::max(1.0, std::min(static_cast<double>(secs.size()), std::isnan(f.lanes) ? 1.0 : f.lanes));
  return std::max(0.0, f.start_latency_secs) + std::max(0.0, f.setup_secs) + std::max(longest, sum / width);
}

}  // namespace detail_job_sharing

std::vector<std::optional<uint32_t>> zazo_shared_jobs(const std::vector<double>& unit_secs, const SharingFigures& f) {
  using namespace detail_job_sharing;
  const bool budget_spent = f.creation_share >= 1.0;
  auto fits = [&](double wall) { return f.max_job_secs == 0 || wall <= static_cast<double>(f.max_job_secs); };

  // The jobs formed so far: the units in each, and their seconds.
  std::vector<std::vector<size_t>> jobs;
  std::vector<std::vector<double>> job_secs;
  std::vector<size_t> job_of(unit_secs.size(), 0);
  for (size_t i = 0; i < unit_secs.size(); ++i) {
    const double own = own_secs(unit_secs[i]);
    const double apart = job_wall({own}, f);
    std::optional<size_t> joined;
    for (size_t j = 0; j < jobs.size() && !joined; ++j) {
      std::vector<double> with = job_secs[j];
      with.push_back(own);
      const double together = job_wall(with, f);
      if (!fits(together)) continue;
      const double alone_end = job_wall(job_secs[j], f);
      const double later_by = together - std::max(alone_end, apart);
      // On a priced backend, a job that ends later by no more than a
      // machine's start still joins when it bills less than a machine of
      // its own would (billed at least its minimum).
      const bool cheaper = f.price_per_min_micros > 0 && later_by <= std::max(0.0, f.start_latency_secs) &&
                           together - alone_end < std::max(apart, static_cast<double>(f.min_billed_secs));
      if (budget_spent || later_by <= 0 || cheaper) joined = j;
    }
    if (!joined) {
      joined = jobs.size();
      jobs.emplace_back();
      job_secs.emplace_back();
    }
    jobs[*joined].push_back(i);
    job_secs[*joined].push_back(own);
    job_of[i] = *joined;
  }

  // Jobs of one unit are units alone; the others are numbered in order.
  std::vector<std::optional<uint32_t>> numbers(jobs.size());
  uint32_t next = 0;
  for (size_t j = 0; j < jobs.size(); ++j)
    if (jobs[j].size() > 1) numbers[j] = next++;
  std::vector<std::optional<uint32_t>> out(unit_secs.size());
  for (size_t i = 0; i < unit_secs.size(); ++i) out[i] = numbers[job_of[i]];
  return out;
}

}  // namespace halvorix::exec
