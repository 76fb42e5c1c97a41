#pragma once
// The usage booked for the checks a cancelled job still had in flight: one
// usage record each (their machine time ran for nothing), and a short text
// for the job's last trail line: each check's name, how long it ran and what
// it cost, and for a job that was given up, how long it went on after the
// event.

#include <string>
#include <string_view>

#include "daemon/service/jobs/jobs_state.hpp"

namespace halvorix::daemon {

struct TenantService;

// Books the ended job's checks in flight; gives the text (empty when there
// was nothing to book).
std::string book_cancelled_usage(TenantService& service, const JobEntry& job, std::string_view repo);

}  // namespace halvorix::daemon
