#pragma once
// The work backlog and its claims: for every open item whether it is held,
// and if not whether an agent host can take it now and why not (the `work`
// list in the order the escalation hands work out, the `claim_backlog`
// section of `health`), which agent hosts count as taking work, and the
// small checks the claim, report and repo-pass code ask of a claim. Only
// reads: claims are written by the claim and report operations.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/agent_budget.hpp"

namespace halvorix::daemon {

// One entry per record, in value order.
std::vector<nlohmann::json> work_listing(TenantService& service, std::vector<Work> works,
                                         const std::vector<MoveView>& open, const std::optional<std::string>& caller);

// The record behind one claimable entry of the listing: its `item` (when
// there and not null) put in place of its `kind`, then the entry read as a
// `Work`; none when the entry is not claimable or does not read.
std::optional<Work> claimable_entry_work(const nlohmann::json& entry);
// The records of the claimable entries, in their order; an entry that does
// not read is left out, without a report.
std::vector<Work> claimable_work(const std::vector<nlohmann::json>& entries);

struct WorkFilter {
  std::optional<std::string> repo;
  std::optional<bool> claimable;
  bool brief = false;
  std::optional<core::WorkKind> kind;  // only reds (fix) or conflicts (rebase)
};
// The body of the `work` operation's change items.
std::vector<nlohmann::json> work_view(TenantService& service, const WorkFilter& filter,
                                      const std::optional<std::string>& caller);

// The `claim_backlog` section of `health`.
nlohmann::json claim_backlog_view(TenantService& service, const std::optional<std::string>& repo);
// The wait until claimed that counts as normal, in seconds.
uint64_t normal_claim_wait(TenantService& service);
// Hosts that claimed or reported within the claim lease, then the holders of
// live claims.
std::vector<std::string> hosts_taking_work(TenantService& service, const std::vector<Work>& works);
// Hosts that claimed within the claim lease, then the holders of live claims.
std::vector<std::string> recent_claimers(TenantService& service);
// A red at its head whose change is queued or being judged again and whose
// verdict at that head names work.
bool red_still_standing(TenantService& service, const Work& work, const std::vector<MoveView>& open);

}  // namespace halvorix::daemon
