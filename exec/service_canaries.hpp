#pragma once
// Shared services on a machine (a database, a cache server, a compiler
// cache that many checks use): each has a canary that proves it works and a
// restart. A machine is due for a check of its services every 300 s, and at
// once after a stall or a failed compiler cache there; the check runs each
// canary, restarts a failed service and runs its canary once more, and books
// the outcome that admission reads (checks wait while a service is down).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend_parts.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

// A claim on one check of a machine's services, handed from the pass to the
// thread that runs it.
struct ServiceClaim {
  std::string key;  // the services key
  uint64_t number = 0;
  // What made the machine due before its time, when something did.
  std::optional<std::string> cause;
};

// The services book's generation for a key; moved by stalls and compiler
// cache failures on the machine so that it is checked at once.
std::optional<uint64_t> services_generation_number(std::string_view key);
void move_services_generation(std::string_view key);

std::optional<ServiceClaim> services_due(const MachineBackend& machine);
// Ends a claim: the key leaves the set being checked.
void release_service_claim(const ServiceClaim& claim);

Result<RunResult> run_service_script(const MachineBackend& machine, std::string_view name, std::string_view text,
                                     uint64_t limit_secs);
// Nothing when the canary passes, else why it failed.
std::optional<std::string> run_canary(const MachineBackend& machine, std::string_view name,
                                      const config::Service& service);

struct ServiceOutcome {
  std::string name;
  bool up = true;
  std::string text;  // "restarted: ..." or the failure, empty when it passed
  double secs = 0;
  uint32_t restarts = 0;
  // This round restarted it and its canary passed after the restart.
  bool restarted = false;
  std::string failure;       // why it was restarted: its canary's failure
  std::string restart_said;  // the last line its restart printed, if any
  double restart_secs = 0;   // how long the restart took
};
std::vector<ServiceOutcome> check_services(const MachineBackend& machine);

// How each declared service of the machine stood at its last check, in the
// entry's order; a service never checked yet is up, with zeros.
struct ServiceStanding {
  std::string name;
  bool up = true;
  uint64_t at = 0;  // UNIX seconds of its last check
  uint64_t secs = 0;
  std::string why;  // empty while up
  uint32_t restarts = 0;
};
std::vector<ServiceStanding> service_standings(const MachineBackend& machine);

}  // namespace halvorix::exec
