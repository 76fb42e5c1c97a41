#pragma once
// Raising a change's work item: announced once per head and daemon run on
// the feed (`work_item`) and to the tenant's hooks (`work.item`, or
// `ladder.exhausted` once its ladder is spent); and the attempts a work
// record carries after its author pushed a new head that is still red or
// still in conflict.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/work_item.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Announces the open work of (repo, branch) when it is for `head` and was
// not announced yet in this run. Never fails: an unreadable record ends it
// silently, hooks that cannot be queued are recorded as failed heals.
void raise_work_item(TenantService& service, std::string_view repo, std::string_view branch, std::string_view head,
                     std::optional<uint64_t> change, const std::optional<std::string>& author,
                     std::optional<uint64_t> author_id, const std::optional<std::string>& owner = std::nullopt);
// Forgets that the work of (repo, branch) at `head` was announced, so work
// written anew under the same key (new checks, no head) is announced again.
void forget_raised_work(TenantService& service, std::string_view repo, std::string_view branch, std::string_view head);

// The attempts to store for the new head: empty to start the ladder afresh
// (no work, the old head's red was not the change's, a spent ladder), the
// old ones as they are when there is no next step, else the old ones and
// one more from the next rung when the work's kind matches the failure.
std::vector<core::Attempt> attempts_after_push(TenantService& service, const std::optional<Work>& work,
                                               bool conflict, std::string_view new_head);

// Whether every red check of a verdict that is not green is red on the
// target too and the failures its note calls the move's own are borne out:
// per red check, a note "✗ {check}: red on {to} too, but this move's own:
// {failures}", no "✗ {check}: " note saying a value rose, no note that the
// move arms one of those failures, and its run log readable, not cut, not
// killed from outside the script and naming each of them as failed. A
// verdict without a red check, or any record that does not read, is false.
bool red_on_target_too(const MoveVerdict& verdict, const seam::TenantStore& store);

// Whether every row the verdict charged the move with fails on the
// target's own run too (a standing red): items exist, and each lists
// standing failures and none of the move's own.
bool red_is_standing(const MoveVerdict& verdict);

}  // namespace halvorix::daemon
