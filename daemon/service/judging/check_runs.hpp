#pragma once
// The judging of a move on a backend, the judge the daemon installs in each
// tenant's service. Its road: the tenant's backends; the job's clone brought
// up to its origin; the judged commit and the rules in force
// (judged_commit.hpp); the one backend the move is placed on
// (move_placement.hpp); the checks' environment and their plan as one lanes
// job; the job run as a unit on a thread of its own (unit_set.hpp), each
// check's result taken from it; and the verdict line with the work items of
// its reds. Every step is a note line (note_sink.hpp). Reusing stored
// results, test scope, build caches and the red analysis against the target
// are not on the road yet: every check runs, and every red is the move's.

#include <memory>

#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The judge, holding the service weakly (the service holds the judge).
MoveJudge check_run_judge(std::weak_ptr<TenantService> service);
// Installs it in the service.
void install_check_run_judge(const ServiceHandle& service);

// The script that checks the judged commit out in the job's work dir from
// the job's working clone (`source`, where the commit is pinned under
// refs/halvorix/b/), then runs `body`; a checkout that fails is the
// infrastructure's ("halvorix: infra: ...", exit 97). Every value is quoted.
std::string checkout_script(std::string_view source, std::string_view commit, std::string_view body);

}  // namespace halvorix::daemon
