#pragma once
// jobs/: a tenant's check jobs as the service keeps them: the job table and
// the queue of jobs waiting for a machine, the backends in force, and the
// look-ups the pass, move judging and the train make of the jobs and their
// admission; the plans of moves (the git questions of a move answered
// through the zazo store, and the planner of a move onto its base). The
// check job table's own steps, admission and the job workers come here too.
// Calls: config/'s backends and the tenant's secrets, the boot's tripwire
// and pause marker, judging/ (job results, judging operations), moves/ (put
// first, promotions), forge/'s mirrors and upkeep/'s kept tallies. Called
// by: the pass, judging/, moves/ and the daemon's boot.
//
// The jobs' state is `JobsState`, held once by the tenant service.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bound/guarded.hpp"
#include "core/error_records.hpp"
#include "daemon/service/jobs/plans_state.hpp"
#include "daemon/service/moves/moves_state.hpp"
#include "seam/cancel.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

// One check job of the tenant, as far as the pass reads it.
struct JobRow {
  uint64_t number = 0;
  std::string repo;
  std::string key;
  std::optional<std::string> machine;
  std::optional<std::string> step;  // the step of preparing its commit
  uint64_t prepare_started = 0;     // seconds since the epoch
  uint64_t started = 0;             // 0: not started running
  uint64_t ended = 0;               // 0: not ended (both end instants are set together)
  uint8_t state = 0;
  seam::Cancel cancel;
};

// A job waiting for a machine.
struct QueuedJob {
  std::string repo;
  std::string key;
};

// How often a check hung on a tree, and the last hang's text as the tenant
// may see it.
struct StallCount {
  std::optional<std::string> tree;
  uint32_t count = 0;
  std::string text;
  friend bool operator==(const StallCount&, const StallCount&) = default;
};

// The compute configuration last probed and when, with the backends' last
// self-check failures (name -> failure).
struct ProbeCache {
  std::string text;
  uint64_t at = 0;
  std::map<std::string, std::string> failures;
};

struct JobsState {
  // The plans of moves (plans_state.hpp).
  PlansState plans;

  bound::Guarded<std::map<uint64_t, JobRow>> jobs{1400};
  bound::Guarded<std::vector<QueuedJob>> waiting_queue{1150};
  // (repo, move) -> the record a waiting move shows; taken with no job or
  // queue lock held.
  bound::Guarded<std::map<RepoBranch, core::Waiting>> wait_notes{1100};

  // Kept tallies (upkeep/kept.hpp). (repo, move) -> the head at which a
  // person's cancel holds the move.
  bound::Guarded<std::map<RepoBranch, std::string>> held{1500};
  // (repo, check) -> its stall count.
  bound::Guarded<std::map<RepoBranch, StallCount>> stops{65535};

  // The install's secret store, handed over by the boot.
  bound::Guarded<std::shared_ptr<store::SecretStore>> boot_secrets{65535};
  std::shared_ptr<bound::Guarded<ProbeCache>> probe_cache = std::make_shared<bound::Guarded<ProbeCache>>(65535);
};

}  // namespace halvorix::daemon
