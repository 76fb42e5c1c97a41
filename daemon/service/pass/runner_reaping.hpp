#pragma once
// What checks leave behind when a daemon is restarted, swapped or killed in
// the middle of a run, reaped from the tenant's pass at most every 300 s:
// leases on machines no running check holds, processes of jobs no longer
// running, resource scopes. Each removal is written to the heal log. The
// same pass has the machines whose shared services are due checked, on a
// thread of their own, and their disks measured.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::exec {
struct ServiceOutcome;
}
namespace halvorix::config {
struct Backend;
}

namespace halvorix::daemon {

struct TenantService;

// The bytes a path holds, from its own metadata, no link followed: a
// directory the sum of what it lists (entries that do not read count 0, and
// so does one that cannot be listed), a link its own length, anything else
// its size; 0 when the path cannot be read.
uint64_t path_size(const std::filesystem::path& p);

// One reap of the tenant's leftovers, when the last is 300 s old. It also
// starts the process's `machines` thread (one at a time) for the rented
// machines of the backends in force.
void reap_runners(TenantService& service);

// The body of the `machines` thread: the rented runners of each backend
// that no run holds are given back, each written as the heal
// "reaped.machine".
void machines_thread(TenantService& service, const std::vector<std::pair<std::string, config::Backend>>& rented);

// The machines of the tenant's backends whose shared services are due for
// their canaries: one thread a machine runs them and books the outcomes.
void check_shared_services(TenantService& service);

// The heal "service.healed" of each shared service this round restarted on
// the machine (one whose restart did not bring it back is passed over):
// subject "{machine} {service}", the detail reworded for the tenant.
void heal_services_body(TenantService& service, std::string_view machine,
                        const std::vector<exec::ServiceOutcome>& outcomes, const std::vector<std::string>& stopped,
                        const std::optional<std::string>& cause);
// "{why}; restarted{ (it said: …)}, and its canary passes, in {} s; checks
// stopped and run again once, never red: {checks or none running}{; set
// off by: …}".
std::string service_healed_detail(const exec::ServiceOutcome& restarted, const std::vector<std::string>& stopped,
                                  const std::optional<std::string>& cause);
// The checks of the jobs running on the machine, "{repo} {move} ({checks})"
// (`jobs_on_service`).
std::vector<std::string> checks_stopped_by_restart(TenantService& service, std::string_view machine);

// Whether a slot directory belongs to a lease some running work holds
// (lease names "{tenant}/{job}"): the dir, without a "~{n}" suffix, ends in
// the job's slot name under the tenant or under a tenant's own room.
bool slot_held_by(std::string_view dir, const std::set<std::string>& lease_names);

}  // namespace halvorix::daemon
