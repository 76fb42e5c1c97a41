/*
 * Ends this daemon's work when a stop signal comes. The handler set by `stop_daemon_on_signal`
 * calls `stop_daemon_work`, which shuts out new work, joins the recorded job groups with the live
 * child groups, and stops them all in one call.
 */
#include "daemon/boot/daemon_stop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>

#include "bound/child_process.hpp"
#include "daemon/boot/stop_signal.hpp"
#include "daemon/boot/work_in_flight.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "exec/decimal.hpp"
#include "exec/detached_run.hpp"
#include "exec/process_run.hpp"

namespace halvorix::daemon {

std::vector<int32_t> own_job_groups(const std::filesystem::path& home) {
  const uint32_t me = static_cast<uint32_t>(::getpid());
  std::vector<int32_t> groups;
  for (const ListedJob& listed : list_job_run_dirs(home)) {
    if (!listed.entry || listed.entry->daemon != me) continue;
    const std::filesystem::path dir = home / "runs" / listed.dir;
    std::optional<uint64_t> pgid;
    if (listed.entry->pgid) pgid = *listed.entry->pgid;
    else if (auto text = exec::read_run_file(dir, "pgid")) pgid = exec::read_u64(*text);
    // Signalling group 0 would hit the caller's own group and group 1 would address every process
    // it may signal; an id above INT32_MAX would not survive the cast.
    if (!pgid || *pgid < 2 || *pgid > uint64_t(INT32_MAX)) continue;
    const auto group = static_cast<int32_t>(*pgid);
    // A group whose leader ended and whose id now names another process
    // is not this job's.
    const auto leader = exec::read_run_file(dir, "leader");
    const auto now = exec::process_start_time(group);
    // Only two known and different start times rule a group out; otherwise `group_alive` decides,
    // as members can outlive their leader.
    if (leader && now && *leader != *now) continue;
    if (exec::group_alive(group)) groups.push_back(group);
  }
  return groups;
}

size_t stop_daemon_work(const std::filesystem::path& home) {
  // Must come before the groups are listed, or work that enters later would start a group the stop
  // never sees.
  hold_work_for_stop();
  std::vector<int32_t> groups = own_job_groups(home);
  // A group can be in both lists; adding it once keeps the returned count right.
  for (int32_t g : bound::live_process_groups())
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  return bound::stop_process_groups(groups);
}

Status stop_daemon_on_signal(const std::filesystem::path& home) {
  return on_stop_signal("stop", [home](int) {
    std::fputs("halvorix: stopping: ending the checks and commands this daemon runs\n", stderr);
    std::fflush(stderr);
    const size_t groups = stop_daemon_work(home);
    std::fprintf(stderr, "halvorix: stopped; %zu process group(s) ended (their checks run again at the next start)\n",
                 groups);
    std::fflush(stderr);
  });
}

}  // namespace halvorix::daemon
