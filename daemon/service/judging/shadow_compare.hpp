#pragma once
// Judging beside another CI (a repo in shadow mode): the other CI's verdict
// read from the forge's check results of a head, learned once per head and
// kept in the store; the comparison of this install's verdict with it; and
// what move judging does with a shadow move's actions once both are known.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/move_verdict.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/moves/move_action.hpp"
#include "forge/forge_records.hpp"
#include "seam/store.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {

struct TenantService;

// The other CI's verdict from the check results of a commit and the repo's
// `theirs` setting (the names of the other CI's checks; empty: every check
// and status the forge shows beside this install's own). None while a named
// check is missing or any check taken still runs, or when there is none:
// the other CI has not finished. Else green when none of them failed, with
// the names of those that failed, in the forge's order.
std::optional<TheirVerdict> shadow_verdict(const std::vector<forge::CheckResult>& results,
                                          const std::vector<std::string>& theirs);

// The forge's check results of a commit of the repo.
using CheckResultsOp =
    std::function<Result<std::vector<forge::CheckResult>>(std::string_view repo, std::string_view head)>;

// The other CI's result on a head: the stored one, else one learned from the
// forge now and stored (the forge is asked about a head at most once within
// the service's interval while none is stored; a failed ask is logged and
// kept as the repo's forge API error). None while it is not known. Errors:
// a stored result that does not read, one that cannot be written.
Result<std::optional<TheirVerdict>> other_ci_result(TenantService& service, const Repo& repo,
                                                    const CheckResultsOp& check_states,
                                                    const seam::TenantStore& store, std::string_view head);

// The comparison of this install's verdict on a head with the other CI's,
// made at `now`. Its cause, from the outcome words of the verdict's checks:
// a check that judged nothing, else a check red by its configuration, else
// a verdict that passed where the other CI failed, with a flaky or
// quarantined check among its own.
Agreement make_agreement(std::string_view repo, uint64_t number, std::string_view from, std::string_view to,
                         std::string_view head, const core::MoveVerdict& verdict, const TheirVerdict& theirs,
                         std::string_view source, uint64_t now);

// What judging a shadow move's head does beside the other CI: its result is
// learned; while none is known the move runs no check; once this install's
// current verdict is there too, the comparison is written (unless one made
// by a current engine stands), and a compared head runs no check and says
// no status. Gives the move's sentence when these decide it ("waiting for
// the other CI's result", "compared: ours {}, theirs {}").
struct ShadowHead {
  const Repo& repo;
  forge::Forge* forge = nullptr;
  seam::TenantStore store;
  std::string from;
  std::string to;
  uint64_t number = 0;
  std::string head;
  const core::MoveVerdict* verdict = nullptr;  // the head's booked verdict, judged by a current engine
};
Result<std::optional<std::string>> shadow_head_actions(TenantService& service, const ShadowHead& head,
                                                       std::vector<MoveAction>& actions);

}  // namespace halvorix::daemon
