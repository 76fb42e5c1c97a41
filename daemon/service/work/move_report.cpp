/*
 * Renders the red report of one move and estimates how long a set of checks takes. The report
 * joins two sources, the stored open work and the move the service holds in memory, and is given
 * only when both speak of the same head. Both functions only read.
 */
#include "daemon/service/work/move_report.hpp"

#include <fmt/core.h>

#include "base/record.hpp"
#include "core/red_report.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/work_state.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

std::optional<std::string> move_red_report(TenantService& service, std::string_view repo, std::string_view branch) {
  auto read = read_open_work(service.tenant_store(), repo, branch);
  if (!read || !*read) return std::nullopt;
  const Work work = std::move(**read);
  // A copy, not a pointer: the lock ends with the block, and the vector may be replaced after
  // that.
  std::optional<MoveView> move;
  {
    auto held = service.moves.read();
    if (auto it = held->find(std::string(repo)); it != held->end())
      for (const MoveView& m : it->second)
        if (m.from == branch) {
          move = m;
          break;
        }
  }
  // The stored work can be older than the latest push. Without the head comparison, a failure of
  // the old commits would be shown as that of the new ones.
  if (!move || (move->state != "red" && move->state != "conflict") || !move->head || *move->head != work.head)
    return std::nullopt;
  const std::vector<config::Rung> ladder = ladder_for_item(service, work);
  const core::ReportedWork reported{std::string(base::to_word(work.kind)), work.from, work.to, work.items,
                                    work.attempts, work.handed_back, op_answers("recheck")};
  const auto [step_text, rung] = core::escalation_step_text(reported, ladder_attempts(ladder));
  // Change 12 puts " #12" between repo and branch; without a number the part vanishes and leaves
  // no double space.
  const std::string change = move->change ? fmt::format(" #{}", *move->change) : std::string();
  return core::write_red_report(reported, fmt::format("{}{} {}: {}", repo, change, branch, step_text));
}

double expected_check_secs(const seam::TenantStore& store, std::string_view repo, std::string_view target,
                           const std::set<std::string>& checks) {
  // Adds the checks up as if they ran one after another: medians of 40 s and 60 s and one check
  // without a record give 100 + kUnknownCheckSecs. An empty set gives 0.
  double total = 0;
  for (const std::string& check : checks)
    total += store::median_recent_duration(store, hashed_run_key(repo, target, check))
                 .value_or(static_cast<double>(kUnknownCheckSecs));
  return total;
}

}  // namespace halvorix::daemon
