/*
 * Picks the jobs that have neither a result nor a cancel out of a job table its caller has locked,
 * and copies their names out so that nothing returned points into the table.
 */
#include "daemon/service/jobs/job_gathers.hpp"

namespace halvorix::daemon {

namespace detail_job_gathers {

bool undecided(const JobEntry& job) { return !job.stop_text && !job.cancel.is_cancelled(); }

}  // namespace detail_job_gathers

std::vector<std::pair<std::string, std::string>> jobs_busy_elsewhere(const JobTableMap& jobs, std::string_view owner) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, job] : jobs) {
    // An absent started_at and a stored 0 both read as not started.
    if (!detail_job_gathers::undecided(job) || job.started_at.value_or(0) == 0) continue;
    // A job without an owner does not match here, so it is listed.
    if (job.spec.serves && *job.spec.serves == owner) continue;
    out.emplace_back(job.repo, job.move);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> running_jobs_of_kind(const JobTableMap& jobs, std::string_view repo,
                                                                      uint8_t kind) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, job] : jobs)
    if (job.repo == repo && job.spec.kind == kind && detail_job_gathers::undecided(job))
      out.emplace_back(job.move, job.spec.second);
  return out;
}

}  // namespace halvorix::daemon
