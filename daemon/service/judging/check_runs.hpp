#pragma once
// The move judge the daemon installs in each tenant's service: it judges a
// move's commit by running the checks of the branch file in force as one
// lanes job on the backend the run chooser picks, in the order of their
// needs, each under the branch file's deadline, and reads one result per
// check back from the job's output. What it does not do yet (reusing stored
// results, test scope, build caches, flake reruns, the red-on-target
// comparison) comes with the full judging of a move on a backend.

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
