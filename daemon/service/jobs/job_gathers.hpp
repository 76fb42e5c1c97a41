#pragma once
// What one decision gathers from the job table while its caller holds the
// table's lock (level 1400), as copies, so that the caller can give the lock
// up before it does anything slow. Nothing here takes a lock.
//
// A job's owner is what it works for (the batch or cached result it serves,
// `JobSpec::serves`); it has started once it is preparing on a machine, and
// it has a result once it was given one to stop with.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/service/jobs/jobs_state.hpp"

namespace halvorix::daemon {

using JobTableMap = std::map<uint64_t, JobEntry>;

// (repo, move) of each started job, with no result and not cancelled, whose
// owner is absent or not `owner`, in table order (the compute that other
// work holds now).
std::vector<std::pair<std::string, std::string>> jobs_busy_elsewhere(const JobTableMap& jobs, std::string_view owner);

// (move, second text) of each job of the repo and kind with no result and
// not cancelled, in table order.
std::vector<std::pair<std::string, std::string>> running_jobs_of_kind(const JobTableMap& jobs, std::string_view repo,
                                                                      uint8_t kind);

}  // namespace halvorix::daemon
