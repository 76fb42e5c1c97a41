#pragma once
// The one bash script of a check job, wherever it runs (this machine, over
// ssh, a joined host): it lowers the job's priority on this machine, gives it
// a clean environment with its variables exported as quoted data, enters its
// work directory, records the machine's OOM kill counter, warms a pinned Rust
// toolchain up under a lock, guards a leased work directory against being
// taken over, and runs the body in a child bash (errexit, pipefail, stdin
// from /dev/null) followed by the in-job reading of what it used.
//
// Exit status 97 of the script means the infrastructure failed, not the check:
// a work directory that cannot be made or entered, or a lease taken over
// while the job failed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/usage_parts.hpp"
#include "exec/compute_backend.hpp"
#include "exec/cpu_grant.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

// The whole script of the job in `req.dir`. Fails with "`{}` is not an
// environment variable name" for a name that could not be exported as data.
Result<std::string> job_script(const MachineBackend& machine, const RunRequest& req, std::string_view body,
                               const std::map<std::string, std::string>& env, std::string_view job_id,
                               const std::optional<CpuGrant>& grant);

// The toolchain warm-up (under `prefix`, which may be empty), then the marker
// "halvorix-phase: run" where the run proper begins.
std::string setup_lock_script(std::string_view prefix);

// The processor part of the job's usage record.
core::Cpu job_cpu_record(const CpuGrant& grant);

}  // namespace halvorix::exec
