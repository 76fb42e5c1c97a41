/*
 * Answers questions about stalls and running jobs from tables the tenant service holds in memory.
 * Each function locks its one table until it returns and hands back copies, so nothing returned
 * points into a table.
 */
#include "daemon/service/jobs/stall_records.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

std::vector<std::string> jobs_on_service(TenantService& service, std::string_view name) {
  std::vector<std::string> out;
  auto jobs = service.jobs.lock();
  for (const auto& [id, job] : *jobs) {
    if (!job.running() || !job.runs_on || *job.runs_on != name) continue;
    // These views point into the job's own check names, so they are used up in the label while the
    // table is still locked.
    std::vector<std::string_view> checks;
    for (const JobCheck& c : job.checks) checks.push_back(c.name);
    out.push_back(checks.empty() ? fmt::format("{} {}", job.repo, job.move)
                                 : fmt::format("{} {} ({})", job.repo, job.move, fmt::join(checks, ", ")));
  }
  return out;
}

uint32_t stall_count(TenantService& service, std::string_view repo, std::string_view move,
                     const std::optional<std::string>& tree) {
  auto counts = service.stops.lock();
  // `find` adds no entry for a move that has never stalled.
  auto it = counts->find(RepoBranch{std::string(repo), std::string(move)});
  if (it == counts->end() || it->second.tree != tree) return 0;
  return it->second.count;
}

std::optional<std::string> recent_stall_note(TenantService& service, std::string_view name, uint64_t now) {
  auto stalls = service.stalls.lock();
  auto it = stalls->find(std::string(name));
  if (it == stalls->end()) return std::nullopt;
  // Unsigned subtraction would wrap if the note were later than `now`: noted at 1200 and read at
  // 1000, the age is 0, not a huge number that would drop the note.
  const uint64_t age = now > it->second.first ? now - it->second.first : 0;
  if (age > kStallNoteFreshSecs) return std::nullopt;
  return it->second.second;
}

}  // namespace halvorix::daemon
