/*
 * Runs one status post or one status read against the forge as a self-contained job, handing the
 * forge's outcome back unchanged for the caller to judge.
 */
#include "daemon/service/forge/status_jobs.hpp"

#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "forge/forge.hpp"
#include "seam/why.hpp"

namespace halvorix::daemon {

Status post_status_job(forge::Forge& forge, std::string_view repo, const StatusRecord& status,
                       const std::vector<std::chrono::milliseconds>& pauses) {
  seam::WhyGuard why = seam::push_why("status", repo, "");
  // Repeating is left wholly to this call; the pauses are passed through as given, so a caller
  // changes the number of attempts by the length of its list.
  Status posted =
      set_status_with_retries(forge, repo, status.commit, status.state, status.description, status.link, pauses);
  seam::put_why(why);
  return posted;
}

Result<std::optional<forge::StatusState>> read_statuses_job(forge::Forge& forge, const Repo& repo,
                                                            std::string_view commit) {
  return forge.combined_status(repo.repo, commit);
}

}  // namespace halvorix::daemon
