#pragma once
// Asks for a branch's checks: each ask puts the branch on the repo's wanted
// list and takes a number from a service-wide counter; the repo step notes
// the counter when it reads the forge, so that serving a want can tell an
// ask made after that moment (the branch stays wanted) from an older one
// (the branch leaves the list). No clock is needed for the test.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The ask: the branch must be on the forge; it is put on the wanted list,
// its ask number is kept, and the repo is marked due with "mark".
Status ask_branch_checks(TenantService& service, std::string_view repo, std::string_view branch);

// Notes the counter's current value as the repo's mark (the repo step, once
// it has its list of changes).
void note_ask_mark(TenantService& service, std::string_view repo);
// The repo's mark, none before its first step.
std::optional<uint64_t> ask_mark_of(TenantService& service, std::string_view repo);
// The number of the latest ask for the branch, none when none is kept.
std::optional<uint64_t> ask_number_of(TenantService& service, std::string_view repo, std::string_view branch);

// Serves the want of a branch: true when the branch stays on the list (asked
// for after the repo's step began, or the repo has had no step), false when
// it was taken off; or the error of the list's write.
Result<bool> mark_change_wanted(TenantService& service, std::string_view repo, std::string_view branch);

// The asks step of a `config: target` repo: every branch on the wanted list
// is settled: one with an open change (or any, in shadow mode) leaves the
// list; one not in the mirror waits a pass or is gone; one already in its
// target has landed; any other gets its change opened into the target its
// branch file on the default branch names. A failed opening is retried after
// a pause doubling from 30 s to an hour. Each request still unsettled, or
// settled with news, is a row of the repo's moves. Fails only when the list
// cannot be read or a request cannot be settled.
Result<std::vector<MoveView>> asks_step(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                        const seam::TenantStore& store,
                                        const std::set<std::string>& open_change_branches);

// The pause before the next try after `attempts` failures in a row:
// 30 s doubled per failure, capped at 3,600 s.
uint64_t ask_retry_pause(uint32_t attempts);

}  // namespace halvorix::daemon
