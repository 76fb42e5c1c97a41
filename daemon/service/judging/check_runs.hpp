#pragma once
// The judging of a move on a backend, the judge the daemon installs in each
// tenant's service. Its road: the tenant's backends; the job's clone brought
// up to its origin; the judged commit and the rules in force
// (judged_commit.hpp); the one backend the move is placed on
// (move_placement.hpp); the environment every check shares; per check its
// result key (result_keys.hpp), the secrets its scope hands it
// (check_secrets.hpp), its job context and a stored result that may stand
// for its run (stored_reuse.hpp); the gates on the commands the checks call
// (check_gates.hpp); the build caches laid ahead of the run (exec/
// build_cache.hpp); the checks still to run as the steps of lanes jobs: one
// job on a backend that keeps its machine, else units that each run on a
// machine of their own or share a job as the backend's figures say
// (lane_joining.hpp), every unit on a thread of its own started at once
// (unit_set.hpp) under a fair-share ticket, each step with its own secrets
// and cache exports; then each check
// in run order: reused, blocked, not run after the move was doomed, an
// environment failure (a wait), green, or red, judged against the target
// (red_check.hpp, red_on_target.hpp) with the doom step; the caches saved;
// the run's end (check_run_end.hpp); and the verdict leg (verdict_leg.hpp).
// The judgement carries what booking stores with the verdict: the checks'
// results, the usage records and the runs whose facts are kept. Every step
// is a note line (note_sink.hpp).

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
// The same with the source given as a shell word as it stands (an expression
// of the job's own, never outside input), the commit pinned there under
// `pins` (refs/halvorix/c/ in a work dir the commits were pushed into).
std::string checkout_script_word(std::string_view source_word, std::string_view commit, std::string_view body,
                                 std::string_view pins = "refs/halvorix/b/");
// The bundle a rented runner's job fetches its commit from, beside its context.
inline constexpr std::string_view kCommitBundleName = "halvorix-commit.bundle";

}  // namespace halvorix::daemon
