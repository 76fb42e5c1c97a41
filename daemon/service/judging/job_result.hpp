#pragma once
// What a finished check job's worker calls to judge its move on the tenant's
// compute (an open incident's canary run first, when its turn has come), whether this machine is too loaded for more work, and the
// `touch` fact noted after a judgement.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/job_judging.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The tripwire's key of a backend: its own name for the install's compute,
// else "{tenant}/{name}".
std::string backend_trip_key(const TenantService& service, std::string_view backend);

// "infra incident on {} since {}: judging there is paused until a canary
// judgement passes".
std::string paused_on_incident_text(std::string_view backend, uint64_t since);

// Judges the job's move (its captured record; its repo and backends are set
// here) for the repo. When one of the repo's backends is in an open incident
// and this judgement claims its canary slot, the canary runs first: the
// target's last green tip (its tip when none is known) judged on that
// backend, which clears the incident when it passes. Then, when no backend
// is usable and one is in an open incident, the answer is a `Waiting` that
// says judging there is paused; otherwise the move is judged on the usable
// backends.
Status job_result_callback(const JobResultInput& job, const Repo& repo, TenantService& service);

// A sample of this machine's load.
struct MachineLoad {
  std::optional<double> load;            // the one-minute load average
  std::optional<double> cpu_pressure;    // "some" avg10 of the processor's pressure
  std::optional<uint64_t> mem_total_kb;
  std::optional<uint64_t> mem_available_kb;
};
MachineLoad sample_machine_load();
// Busy when the load is above the limit, the processor pressure above 10, or
// less than 10 % of the memory is available.
bool machine_load_is_busy(const MachineLoad& sample, double load_limit);
// The same for this machine now, its limit the number of processors.
bool machine_is_busy();

// Notes the `touch` fact of what changed between base and head in the
// repo's mirror; nothing when either is empty or git fails.
void note_touch_fact(TenantService& service, const Repo& repo, std::string_view to, std::string_view head,
                     std::string_view base);
// Reads ahead what booking a judgement of `commit` asks git after the runs:
// the commit's tree and the files base...head touched. Both answers are kept
// by commit ids, so the booking that follows the runs asks no git for them.
void read_ahead_for_booking(TenantService& service, const Repo& repo, std::string_view commit,
                            std::string_view head, std::string_view base);

}  // namespace halvorix::daemon
