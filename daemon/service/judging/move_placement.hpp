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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/judging/note_sink.hpp"
#include "exec/chooser_records.hpp"
#include "exec/compute_backend.hpp"
#include "exec/fair_share.hpp"
#include "exec/placement.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct PlacementInput {
  std::optional<std::string> named;  // a backend name, "auto" or none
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

// A backend's clone URL with every "{repo}" replaced by the repo's name.
std::string source_for_repo(std::string_view url, std::string_view repo);

Result<Placed> place_move(const PlacementInput& in, const NoteSink& sink);

}  // namespace halvorix::daemon
