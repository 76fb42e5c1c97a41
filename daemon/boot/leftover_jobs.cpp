#include "daemon/boot/leftover_jobs.hpp"

#include <fmt/core.h>

#include "base/digest.hpp"
#include "daemon/service/jobs/carried_runs.hpp"
#include "daemon/tokens.hpp"
#include "exec/job_marks.hpp"

namespace halvorix::daemon {

std::string daemon_owner_tag(const std::filesystem::path& home) {
  return "d" + base::sha256_hex(home.string()).substr(0, 12);
}

Result<std::vector<std::string>> take_leftover_jobs_here(const std::filesystem::path& home,
                                                         const std::set<std::string>& served) {
  exec::set_owner_tag(daemon_owner_tag(home));
  // Check jobs an earlier daemon left running in their kept folders are
  // spared: the tenants' services take them over.
  keep_carried_job_marks(home, served);
  const exec::LiveMarks live = exec::live_marks();
  HX_ASSIGN(std::string out, exec::run_cleanup_here(exec::sweep_script(live.marks, live.top)));
  std::vector<std::string> lines;
  const std::vector<std::string> pids = exec::reaped_pids(out);
  if (!pids.empty()) {
    std::string joined;
    for (const std::string& p : pids) joined += (joined.empty() ? "" : " ") + p;
    lines.push_back(fmt::format("halvorix: took {} leftover job process(es) of an earlier daemon: {}", pids.size(),
                                joined));
  }
  return lines;
}

}  // namespace halvorix::daemon
