#include "daemon/service/jobs/carried_runs.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/core.h>

#include "daemon/events/due_repos.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_carried_runs {

constexpr std::string_view kNotCarried = "its run could not be carried across the daemon's update; it is judged again";

bool older_than(const std::filesystem::path& dir, std::chrono::seconds age) {
  std::error_code ec;
  const auto at = std::filesystem::last_write_time(dir, ec);
  if (ec) return true;
  return std::filesystem::file_time_type::clock::now() - at > age;
}

}  // namespace detail_carried_runs

void note_uncarried_run(TenantService& service, std::string_view repo, std::string_view move, std::string_view text) {
  using detail_carried_runs::kNotCarried;
  const RepoBranch key{std::string(repo), std::string(move)};
  (*service.wait_notes.lock())[key] = core::Waiting{std::string(text), std::string(kNotCarried), {}};
  (*service.carried_notes.lock())[key] = std::string(kNotCarried);
  events::mark_repo_due(service, repo, "mark");
}

void read_back_carried_runs(TenantService& service) {
  if (service.carried_runs_read.exchange(true)) return;
  const uint32_t me = static_cast<uint32_t>(::getpid());
  for (const ListedJob& listed : list_tenant_job_run_dirs(service.home, service.tenant)) {
    if (!listed.entry) {
      if (detail_carried_runs::older_than(service.home / "runs" / listed.dir, std::chrono::seconds(60)))
        remove_job_run_dir(service.home, listed.dir);
      continue;
    }
    const JobRunEntry& e = *listed.entry;
    if (e.tenant != service.tenant || e.daemon == me) continue;
    if (e.run) {
      auto ids = service.run_ids.lock();
      ids->next = std::max(ids->next, *e.run + 1);
    }
    const std::string label = fmt::format("{} ({})", e.from, e.head ? e.head->substr(0, 10) : std::string("?"));
    remove_job_run_dir(service.home, listed.dir);
    note_uncarried_run(service, e.repo, e.from,
                       fmt::format("interrupted by an update: {} left no exit code; it runs again under {}", label,
                                   service.version));
  }
}

}  // namespace halvorix::daemon
