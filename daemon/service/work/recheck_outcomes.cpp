#include "daemon/service/work/recheck_outcomes.hpp"

#include <algorithm>
#include <optional>

#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "daemon/service/work/work_state.hpp"

namespace halvorix::daemon {

Result<core::Recheck> append_recheck(const seam::TenantStore& store, core::Recheck asked) {
  HX_ASSIGN(auto list, read_rechecks(store, asked.repo, asked.from));
  std::vector<core::Recheck> rechecks = list.value_or(std::vector<core::Recheck>{});
  for (const core::Recheck& r : rechecks)
    if (r.head == asked.head)
      return fail("a rejudge of {} at {} was asked once already ({}): push a new head, or ask the repo's owner",
                  asked.from, asked.head.substr(0, 10), r.reason);
  asked.outcome.reset();
  asked.settled.reset();
  rechecks.push_back(asked);
  HX_TRY(write_rechecks(store, asked.repo, asked.from, rechecks));
  return asked;
}

void settle_rechecks(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  const seam::TenantStore store = service.tenant_store();
  std::optional<std::vector<MoveVerdict>> verdicts;  // listed once, when a recheck first asks
  for (const MoveView& m : moves) {
    if (!m.head) continue;
    auto read = read_rechecks(store, repo.repo, m.from);
    if (!read || !*read) continue;
    std::vector<core::Recheck> rechecks = std::move(**read);
    bool settled = false;
    for (core::Recheck& r : rechecks) {
      if (r.outcome || r.head != *m.head) continue;
      if (!verdicts) verdicts = list_repo_verdicts(store, repo.repo).value_or(std::vector<MoveVerdict>{});
      const MoveVerdict* verdict = nullptr;
      for (const MoveVerdict& v : *verdicts)
        if (v.head == r.head && v.at >= r.at) {
          verdict = &v;
          break;
        }
      std::optional<std::string> outcome;
      if (m.state == "landed" || m.state == "green" || (verdict && verdict->green)) outcome = "green";
      else if (verdict && m.state == "red") outcome = "red";
      if (!outcome) continue;
      if (*outcome == "green") {
        auto held = service.open_work.lock();
        if (auto work = read_open_work(store, repo.repo, m.from); work && *work) {
          Work w = std::move(**work);
          const size_t before = w.attempts.size();
          std::erase_if(w.attempts, [&](const core::Attempt& a) { return a.pushed == r.head; });
          if (w.attempts.size() != before) (void)write_open_work(store, w);
        }
      }
      r.outcome = std::move(outcome);
      r.settled = work_now(service);
      settled = true;
    }
    if (settled) (void)write_rechecks(store, repo.repo, m.from, rechecks);
  }
}

}  // namespace halvorix::daemon
