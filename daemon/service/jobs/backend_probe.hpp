#pragma once
// The backend probe: from time to time, in the background, a round over the
// tenant's enabled backends that prepares the tenants' rooms and cache roots
// on each machine, measures the capabilities the tenant's checks require,
// looks up the commands they call, and sums it up as notes: why a backend
// cannot take checks now, and why no backend serves a required capability.
// The notes go to the service, where the alarms, placement and the check-job
// code read them; a change of them lets the moves that waited on the
// environment try again. The pass starts a round at most every 600 s unless
// the compute's settings change (`start_backend_probe`); the round runs on an
// unnamed thread of its own and ends.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/backend.hpp"
#include "config/branch_file.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/jobs_state.hpp"

namespace halvorix::daemon {

struct TenantService;

inline constexpr std::string_view kBackendProbeThread = "backend probe";

// What a round is handed; it owns all of it.
struct ProbeTask {
  // What the tenant's checks must not reach, or why it could not be listed.
  InstallRoster roster = std::vector<std::string>{};
  // The capabilities the tenant's checks require, sorted, each once.
  std::vector<std::string> requirements;
  std::string tenant;
  // The tenant's branch files, for the commands their checks call.
  std::vector<config::BranchFile> tenant_branch_files;
  std::shared_ptr<TenantService> service;
  std::map<std::string, config::Backend> backends;
  // The backends' settings changed since the last round, or it is the first.
  bool changed = false;
};

// Whether a round takes the backend's last stored record instead of looking
// at it afresh: the profile's flag of machines made fresh for each job, which
// the backend's own setting gives (on by default for Brindlow's runners).
bool probe_filter(std::string_view name, const config::Backend& entry);

// One round: ephemeral backends' stored capabilities; rooms and cache roots;
// capabilities and commands of `local` and `ssh` backends without a note;
// the requirement notes; then `store_environment_notes`.
void probe_thread_main(ProbeTask task);

// Replaces the service's environment notes; when they changed (or `changed`
// is set), drops every move wait that begins "environment: " and marks its
// repo due ("environment"), in repo order. Never fails.
void store_environment_notes(TenantService& service, std::map<std::string, std::string> backend_notes,
                             std::map<std::string, std::string> requirement_notes,
                             std::map<std::string, CommandsFound> commands, bool changed);

// The pass's probe step: when the gate opens (`probe_step`), hands a round
// the backends in force, the branch files of every registered repo on its
// target, their requirements (added to the wanted set too) and the roster,
// and starts it on an unnamed thread the pass does not wait for, which
// `health` names `kBackendProbeThread` while it runs. When no thread can
// start the journal says so and the pass goes on.
void start_backend_probe(const std::shared_ptr<TenantService>& service);

}  // namespace halvorix::daemon
