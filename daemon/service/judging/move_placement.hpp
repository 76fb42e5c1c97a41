#pragma once
// The second leg of judging a move: the one backend the move is judged on.
// The candidates (the backend the change names, else the tenant's enabled
// ones), what each can run (its capability probe, exec/capability_probe.hpp),
// those a check's outputs, the checks' required capabilities or this repo's
// stalled record leave out, each candidate's fair share, the chooser's pick
// with its lease, whether the backend is down (its breaker), the room the
// tenant's checks run in there, and whether the backend can take the judged
// commit. Every reason not to go
// on is a wait, never a red, and carries each candidate's reason.
//
// Fair share is asked of every candidate without reserving anything: a
// reservation is given back only by a creation or when it runs out after two
// minutes, so one left on a candidate not picked would hold that backend's
// budget back from other work for nothing. The creations are reserved on the
// picked backend alone, once every other reason to wait is past.

#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "core/clock.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/judging/note_sink.hpp"
#include "exec/chooser_records.hpp"
#include "exec/compute_backend.hpp"
#include "exec/fair_share.hpp"
#include "exec/placement.hpp"
#include "seam/store.hpp"

namespace halvorix::config {
struct BranchFile;
}

namespace halvorix::daemon {

struct TenantService;

struct PlacementInput {
  std::optional<std::string> named;  // a backend name, "auto" or none
  // The backend the move's checks name (`backend:`, as the backends in force
  // know it) and those checks: the move is placed there, and nowhere else.
  std::optional<std::string> pinned;
  std::vector<std::string> pinned_by;
  const BackendsInForce* backends = nullptr;
  std::string tenant;
  std::string repo;
  std::string job_label;
  exec::RunShape shape;
  exec::PlacementPolicy policy;
  exec::ChoiceRequest request;
  bool declares_outputs = false;
  // The capabilities the move's checks require of a backend, in order.
  std::vector<std::string> requires_;
  std::optional<seam::TenantStore> store;
  bool under_target_rules = false;  // judged on a commit only this host has
  std::string target;
  // The paths the tenant's checks must not reach; an error when they cannot
  // be listed.
  std::function<Result<std::vector<std::string>>()> closed_paths;
  PhaseCallback phase;
  // The capabilities of the artifacts the move builds (the release target
  // of the check that builds it), in order: only a backend that can build
  // them takes the move.
  std::vector<std::string> artifacts;
  // The tools the move needs (pinned by its tree), in order.
  std::vector<std::string> tools;
  // Who the move's work counts for under fair share (none: it is not
  // shared out) and how many checks it places (at least 1).
  std::optional<exec::FairKey> fair_key;
  uint32_t checks = 1;
  // Told the lease a capability probe takes for the move's job, then none
  // once the probe gives it back. Empty: not told.
  std::function<void(std::optional<std::string>)> probe_lease;
  // Told, before the move waits, when no backend in force can ever take it
  // as it stands (none is named or set up, none can build its artifacts,
  // keep its outputs or provide what its checks require); a busy or held
  // backend is not told. Empty: not told.
  std::function<void()> nowhere;
  // The clock the breakers and capability records are read by.
  std::shared_ptr<const core::Clock> clock = core::program_clock();
};

struct Placed {
  std::string backend;
  std::shared_ptr<exec::ComputeBackend> handle;
  exec::BackendChoice choice;
  std::string because;  // "named for this change" or the chooser's why
  std::optional<std::string> source;  // where it fetches commits from; none: this host
  // When the backend is down and this move is the one job tried on it: the
  // claim, ended when the judging lets go of it.
  std::shared_ptr<BreakerTrial> trial;
  // When the backend lacks a tool the move needs and no backend with every
  // tool takes the move now: "; it lacks {}, and no backend with every tool
  // takes the move now ({})", for the end of any wait the move meets there.
  std::vector<std::string> lacking_tools;
  std::string tools_suffix;
};

// The backend each check of the file that names one (`backend:`) runs on,
// as the tenant's backends in force know it: that name itself, or the
// compute id under which the install offers the tenant its backend of that
// name (`install_ids`: install backend name -> compute id). For the first
// check (by name) whose backend matches none, the text "check `{}` names
// backend `{}`, which is none of this tenant's backends ({})" instead.
using CheckPins = std::variant<std::map<std::string, std::string>, std::string>;
CheckPins check_backend_pins(const config::BranchFile& file, const std::set<std::string>& in_force,
                             const std::map<std::string, std::string>& install_ids);
// The same over the tenant's backends in force and the install's compute.
Result<CheckPins> tenant_check_pins(TenantService& service, const config::BranchFile& file);
// The backend the checks to run name, with the checks naming it; none when
// none names one. Checks that name different backends are a wait: a move
// is judged on one backend.
Result<std::optional<std::pair<std::string, std::vector<std::string>>>> pinned_backend_of(
    const std::map<std::string, std::string>& pins, const std::vector<std::string>& checks);

// A backend's clone URL with every "{repo}" replaced by the repo's name.
std::string source_for_repo(std::string_view url, std::string_view repo);

Result<Placed> place_move(const PlacementInput& in, const NoteSink& sink);

}  // namespace halvorix::daemon
