#pragma once
// The tenant service: the one object in which all of a tenant's daemon work
// meets. The loop thread, the event threads, the per-repo pass and step
// threads, the check-job workers and the API handlers hold a shared reference
// to it and reach its state only under its checked locks. The modules of the
// service do not own one another and share no queues; they meet here.
//
// Fixed fields are set by start_tenant_service and read without a lock.
// Every other field is a value inside its own checked lock, with the level
// its comment gives (65535 is the leaf level: nothing is taken under it).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "daemon/service/forge/forge_state.hpp"
#include "daemon/service/jobs/jobs_state.hpp"
#include "daemon/service/judging/judging_state.hpp"
#include "daemon/service/landed/landed_state.hpp"
#include "daemon/service/moves/moves_state.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/train/train_state.hpp"
#include "daemon/service/upkeep/upkeep_state.hpp"
#include "seam/store.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

// Kept by the heal log and the panic log of daemon/boot/; each carries its
// own leaf lock inside.
struct HealLog;
struct PanicLog;
class BrainDriver;

// The service's state, one part a folder of daemon/service/, each declared
// in its folder's main header:
//   PassState     pass/pass_state.hpp        passes, the loop, due marks and steps, the repo step's tables
//   MovesState    moves/moves_state.hpp      moves, put first, asks, promotions, lineages, pins, moots
//   JudgingState  judging/judging_state.hpp  the move judge, open work, sightings of heads
//   JobsState     jobs/jobs_state.hpp        the job table and queue, held moves, stall counts
//   ForgeState    forge/forge_state.hpp      forge clients, commit statuses, mirrors' git answers
//   TrainState    train/train_state.hpp      the merge train's list cache
//   UpkeepState   upkeep/upkeep_state.hpp    kept texts, periodic samples
//   LandedState   landed/landed_state.hpp    the landed thread's pauses and the parts its steps call
//   ConflictsState conflicts/conflict_table.hpp the conflicts of moves and their settling
// (booking/ holds no state of the service: its locks are process-wide; see
// booking/booking.hpp.)
// Beside them the service's own fields: the fixed ones and its links to the
// daemon's boot. Every guarded value of the service counts its writes in the
// service's `state_writes` (see `ServiceWrites`). The service is always made shared (start_tenant_service),
// so a step may take a new reference to it for a thread it starts.
// The count of writes to the service's guarded values: made first, it counts
// the writes of every guarded value the service is made of (each value made
// while the service is built counts in it, unless made uncounted).
struct ServiceWrites {
  ServiceWrites() : building(std::in_place, state_writes) {}
  bound::WriteEpoch state_writes;
  // Open until the service's constructor is done.
  std::optional<bound::WriteEpoch::Building> building;
};

struct TenantService : ServiceWrites,
                       PassState,
                       MovesState,
                       JudgingState,
                       JobsState,
                       ForgeState,
                       TrainState,
                       UpkeepState,
                       LandedState,
                       ConflictsState,
                       std::enable_shared_from_this<TenantService> {
  TenantService(seam::TenantId tenant_id, std::filesystem::path home, std::shared_ptr<seam::Store> store,
                ForgeClientFactory forge_factory);
  TenantService(const TenantService&) = delete;
  TenantService& operator=(const TenantService&) = delete;
  ~TenantService();

  // ---- fixed -------------------------------------------------------------
  seam::TenantId tenant_id;
  std::string tenant;  // its name
  std::filesystem::path home;
  std::shared_ptr<seam::Store> store;
  ForgeClientFactory forge_factory;
  std::string version;
  std::vector<std::string> release_keys;  // Ed25519 public keys in hex
  std::chrono::nanoseconds interval = std::chrono::seconds(20);  // the loop's pause
  uint64_t pass = 300;   // how long a pass waits for its repo threads
  uint64_t task = 14400;
  uint64_t claim = 7200;
  uint64_t quiet = 600;
  // The clock the service decides by (the program's, unless its maker gave
  // another).
  std::shared_ptr<const core::Clock> clock = core::program_clock();
  // Now, by the service's clock.
  uint64_t now_secs(const std::source_location& where = std::source_location::current()) const {
    return clock->now_secs(where);
  }
  // Whether `at` has come by the service's clock (the answer turns at `at`
  // while it has not).
  bool reached(uint64_t at, const std::source_location& where = std::source_location::current()) const {
    return clock->reached(at, where);
  }

  // The tenant's view of the store (keys under t/<tenant>/).
  seam::TenantStore tenant_store() const { return {tenant_id, store}; }

  // ---- links to the daemon -----------------------------------------------
  // The heal log and the panic log.
  std::shared_ptr<HealLog> heals;
  std::shared_ptr<PanicLog> panics;
  // The UI's base address, set by the daemon's main loop.
  bound::Guarded<std::optional<std::string>> ui_base{65535};
  // The tenant's public base address ("https://{tenant}.{domain}" when the
  // daemon has a domain), the first choice of the status links.
  bound::Guarded<std::optional<std::string>> public_url{65535};
  // The brain that serves this tenant when not the process's (empty: the
  // process's brain, daemon/service/work/brain_step.hpp).
  bound::Guarded<std::shared_ptr<BrainDriver>> brain{65535};
};

// The service shared by reference count.
using Service = TenantService;
using ServiceHandle = std::shared_ptr<TenantService>;

// Builds the tenant's service and brings its stored state back: projects
// settled, start-up migrations, stored moves with the zazo journals replayed,
// each registered repo's moves file rewritten, kept files loaded. It always
// gives a service: a failing step is reported as it says and skipped. It
// decides by `clock` when one is given, else by the program's clock.
ServiceHandle start_tenant_service(const seam::TenantId& tenant, const std::filesystem::path& home,
                                   std::shared_ptr<seam::Store> store, ForgeClientFactory forge_factory,
                                   std::shared_ptr<const core::Clock> clock = nullptr);
inline ServiceHandle start_tenant(const seam::TenantId& tenant, const std::filesystem::path& home,
                                  std::shared_ptr<seam::Store> store, ForgeClientFactory forge_factory) {
  return start_tenant_service(tenant, home, std::move(store), std::move(forge_factory));
}

// The tenant's loop thread body (`loop-<tenant>`): never returns.
[[noreturn]] void tenant_loop(ServiceHandle service);
// Starts `loop-<tenant>` detached.
Status start_tenant_loop(ServiceHandle service);

// Where the writes to the service's state stand: its guarded values, the
// tenant store and the count of priority changes. What was worked out from
// the state after a mark was taken still stands while a later mark equals
// it (the parts only grow). Take the mark before reading what it covers.
struct StateWritesMark {
  uint64_t guarded = 0;
  uint64_t stored = 0;
  uint64_t priorities = 0;
  bool operator==(const StateWritesMark&) const = default;
};
StateWritesMark state_writes_mark(const TenantService& service);

// Sets the pass clock to now.
void stamp_pass_clock(TenantService& service);
// The time since the pass clock was last stamped.
std::chrono::nanoseconds since_pass_clock(TenantService& service);

}  // namespace halvorix::daemon
