#pragma once
// The body of an asked-for run's job: the repo folder refreshed, a backend
// picked (the one named, or the picker's), the tenant's rooms and disk room
// made, a workspace at the run's commit prepared, then the steps run one
// after another under the run's time limit, each streamed to the caller's
// sink and metered, and the run's outcome given. A run that cannot go on
// gives an error instead: `Waiting` (no machine can take it now),
// `Isolation`, `Cancelled`, or a plain error.
//
// Calls exec/ for backends, the chooser, rooms and workspaces, the store for
// durations and usage; called by the asked-for runs' job body.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/run_records.hpp"
#include "exec/fair_share.hpp"
#include "seam/cancel.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

class JobHandle;

// What the executor tells its caller, in order.
enum class RunSinkTag : uint8_t { backend = 0, line = 1, log = 2, step_end = 3 };
// Called from the job's thread and from a step's output readers, in
// arrival order.
using RunSink = std::function<void(RunSinkTag, std::string_view)>;

struct RunContext {
  std::string tenant;
  seam::TenantStore store{seam::install_tenant(), nullptr};
  Repo repo;
  // A git repository whose `origin` holds the repo's branches and, for an
  // uploaded tree, the run's ref.
  std::filesystem::path repo_dir;
  BackendsInForce backends;  // the repo's usable backends, by name
  // What the tenant's rooms are made without, or why that could not be
  // listed.
  InstallRoster roster;
  exec::FairKey fair_key;
  bool own_compute_is_fair = true;  // the install's compute counts towards fair share
  std::optional<uint64_t> budget_left;
  const JobHandle* job = nullptr;  // none: the cancel flag below is the run's
  seam::Cancel cancel;
};

struct RunOutcome {
  std::string summary;
  std::optional<int32_t> exit;
  std::string state;  // green, red, error
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

// The waiting texts and the plain refusals of a run.
inline constexpr std::string_view kAllBackendsBusy = "every backend it can run on is busy now; it starts as room frees";
inline constexpr std::string_view kNamedForThisRun = "named for this run";

Result<RunOutcome> execute_run(const OnDemandRun& run, RunContext& context, const RunSink& sink);

// The text decoded so far of the carried bytes and a new chunk: a sequence
// cut short at the end stays carried; any other invalid byte shows as
// U+FFFD and empties the carry.
std::string utf8_chunks(std::string& carry, std::string_view chunk);

}  // namespace halvorix::daemon
