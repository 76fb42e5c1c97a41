#pragma once
// The chooser's request for a run of one or more checks that run together
// as one job: its demand is the run's, as placement forms it. A pure
// function of its inputs. Called by the booking of on-demand runs and the
// judging of a move on a backend.

#include <string_view>

#include "exec/chooser_records.hpp"
#include "exec/placement.hpp"

namespace halvorix::exec {

// The request of a run: its demand, the policy's budget, project and release
// flag, the tenant and repo, and the checks' names joined with "+".
ChoiceRequest check_run_request(const RunShape& run, const PlacementPolicy& policy, std::string_view tenant,
                                std::string_view repo);

// A request with only this demand, for the tenant "self" (the run chooser
// asks the brain's `later_slot` with it).
ChoiceRequest record_with_self(const JobNeed& demand);

}  // namespace halvorix::exec
