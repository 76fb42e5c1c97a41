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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "core/error_records.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "forge/forge_records.hpp"
#include "seam/cancel.hpp"
#include "seam/store.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::forge {
class Forge;
}
namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon::events {
struct TenantEvents;
}

namespace halvorix::daemon {

// Kept by the heal log and the panic log of daemon/boot/; each carries its
// own leaf lock inside.
struct HealLog;
struct PanicLog;

using SteadyTime = std::chrono::steady_clock::time_point;

// The name and value pairs that make git send a repo's forge token.
using GitEnv = std::vector<std::pair<std::string, std::string>>;

// A repo's forge client with the git environment that reaches the same forge
// with the same token.
struct ForgeConnection {
  std::shared_ptr<forge::Forge> forge;
  GitEnv git_env;
};

// The per-tenant maker of forge clients: the repo record, whether a guest
// client is asked for, and the name of the repo's own token secret (none:
// the tenant's token). Only the forge-client cache calls it.
using ForgeClientFactory = std::function<Result<ForgeConnection>(
    const Repo& repo, bool guest, const std::optional<std::string>& own_token)>;

// A repo whose pass thread runs: since when, and whether the loop gave it up.
struct RunningPass {
  SteadyTime started{};
  bool abandoned = false;
};

// Why a repo's pass could not start or run: the operator's detail and what
// the repo's users are told.
struct PassProblem {
  std::string detail;
  std::string text;
  friend bool operator==(const PassProblem&, const PassProblem&) = default;
};

// The loop's record, shown by the loop report.
struct LoopRecord {
  uint64_t last_pass_end = 0;  // seconds since the epoch; 0 before the first
  uint64_t passes = 0;
  std::map<std::string, std::string> problems;  // subject -> text
};

// A repo found quiet at the end of its pass.
struct QuietRepo {
  std::vector<std::string> fingerprints;  // sorted open-change fingerprints
  uint64_t at = 0;                        // when its pass ended
  Repo repo;                              // the record as it was then
};

// When the pass last did its periodic work (seconds since the epoch; 0 never).
struct SampleTimes {
  uint64_t retention_at = 0;
  uint64_t queue_try_at = 0;
  uint64_t queue_write_at = 0;
  std::map<std::string, uint64_t> queue_counts;  // last written
  uint64_t facts_at = 0;
  uint64_t budget_at = 0;
};

// The compute configuration last probed and when, with the backends' last
// self-check failures (name -> failure).
struct ProbeCache {
  std::string text;
  uint64_t at = 0;
  std::map<std::string, std::string> failures;
};

// Told the duration of each pass.
using PassObserver = std::function<void(std::chrono::nanoseconds)>;

// A reason a repo was marked due, and when.
struct DueReason {
  std::string reason;
  SteadyTime noted{};
};

// The events lock's value: the reasons queued per repo, and the repos whose
// step thread runs.
struct EventsState {
  std::map<std::string, std::vector<DueReason>> pending_reasons;
  std::set<std::string> stepping;
};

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

// A pass's shared progress record (pass_progress.hpp).
struct PassProgress;

struct TenantService {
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

  // The tenant's view of the store (keys under t/<tenant>/).
  seam::TenantStore tenant_store() const { return {tenant_id, store}; }

  // ---- moves -------------------------------------------------------------
  // repo -> its moves.
  bound::Guarded<std::map<std::string, std::vector<MoveView>>> moves{65535};
  // repo -> `as_of` of its stored moves.
  bound::Guarded<std::map<std::string, uint64_t>> stored_as_of{65535};

  // ---- kept files --------------------------------------------------------
  // kind -> the last text of state/kept/<kind>.json; held around the whole
  // loading and writing of the kept files.
  bound::Guarded<std::map<std::string, std::string>> kept_files{1050};
  bound::Guarded<nlohmann::json> held{1500, nlohmann::json::array()};
  bound::Guarded<nlohmann::json> arrived{1200, nlohmann::json::array()};
  bound::Guarded<nlohmann::json> approvals{65535, nlohmann::json::array()};
  bound::Guarded<nlohmann::json> stops{65535, nlohmann::json::array()};
  bound::Guarded<nlohmann::json> pins{65535, nlohmann::json::array()};
  bound::Guarded<nlohmann::json> moots{65535, nlohmann::json::array()};

  // ---- jobs --------------------------------------------------------------
  bound::Guarded<std::map<uint64_t, JobRow>> jobs{1400};
  bound::Guarded<std::vector<QueuedJob>> waiting_queue{1150};

  // Serialises every read-modify-write of the tenant's open-work records.
  bound::CheckedMutex open_work{300};

  // ---- passes ------------------------------------------------------------
  bound::Guarded<std::map<std::string, RunningPass>> running_passes{65535};
  // repo -> the outcome of its last pass (none: the entry is removed).
  bound::Guarded<std::map<std::string, core::Waiting>> pass_outcomes{65535};
  bound::Guarded<std::map<std::string, std::shared_ptr<PassProgress>>> pass_progress{65535};
  bound::Guarded<std::map<std::string, PassProblem>> pass_problems{65535};
  bound::Guarded<LoopRecord> loop_record{65535};
  bound::Guarded<std::deque<uint64_t>> pass_gaps{65535};  // last 32 gaps between pass ends
  bound::Guarded<SampleTimes> sample_times{65535};
  bound::Guarded<std::map<std::string, QuietRepo>> quiet_repos{65535};
  std::shared_ptr<bound::Guarded<ProbeCache>> probe_cache;
  bound::Guarded<std::shared_ptr<PassObserver>> pass_observer{65535};
  // The monotonic time of the last stamp; the construction time until then.
  bound::Guarded<SteadyTime> pass_clock{65535};

  // ---- events and steps ----------------------------------------------------
  // repo -> when it was first marked due since its last step began.
  bound::Guarded<std::map<std::string, SteadyTime>> due_since{65535};
  // The events lock, and the condition variable woken by every mark and by
  // every step that ends.
  bound::Guarded<EventsState> events{65535};
  bound::CheckedCondVar events_cv;
  // repo -> its work lock (level 200), held by a step or a pass for the
  // whole repo pass; made on first use, never removed.
  bound::Guarded<std::map<std::string, std::shared_ptr<bound::CheckedMutex>>> work_locks{65535};
  // repo -> when its current step began.
  bound::Guarded<std::map<std::string, SteadyTime>> steps_running{65535};
  // (reason, wait in ms), oldest first, at most 1,000.
  bound::Guarded<std::deque<std::pair<std::string, uint64_t>>> recent_waits{65535};
  std::atomic<bool> event_threads_started{false};
  // The event threads' own state (seen moves, ref watches, the feed), made
  // on first use.
  std::once_flag event_state_once;
  std::shared_ptr<events::TenantEvents> event_state;

  // ---- forge -------------------------------------------------------------
  // key -> a client made by the factory; entries are never replaced.
  bound::Guarded<std::map<std::string, ForgeConnection>> forge_clients{65535};
  // The install's secret store, handed over by the boot.
  bound::Guarded<std::shared_ptr<store::SecretStore>> boot_secrets{65535};
  // The UI's base address, set by the daemon's main loop.
  bound::Guarded<std::optional<std::string>> ui_base{65535};
  // (repo, branch) -> (the fingerprint of the repo's open changes when it
  // was noted, the branch's open change or none).
  bound::Guarded<std::map<std::pair<std::string, std::string>,
                          std::pair<uint64_t, std::optional<forge::ForgeChange>>>>
      open_change_memo{65535};

  // ---- heals and panics ----------------------------------------------------
  std::shared_ptr<HealLog> heals;
  std::shared_ptr<PanicLog> panics;

  // (repo, branch) -> when the move's last wait fact was noted; the repo
  // pass holds this lock while it notes its moves' wait facts.
  bound::Guarded<std::map<std::pair<std::string, std::string>, uint64_t>> wait_fact_times{65535};
  // (repo, move) -> the record a waiting move shows; taken with no job or
  // queue lock held.
  bound::Guarded<std::map<std::pair<std::string, std::string>, core::Waiting>> wait_notes{1100};
};

// The service shared by reference count.
using Service = TenantService;
using ServiceHandle = std::shared_ptr<TenantService>;

// Builds the tenant's service and brings its stored state back: projects
// settled, start-up migrations, stored moves with the zazo journals replayed,
// each registered repo's moves file rewritten, kept files loaded. It always
// gives a service: a failing step is reported as it says and skipped.
ServiceHandle start_tenant_service(const seam::TenantId& tenant, const std::filesystem::path& home,
                                   std::shared_ptr<seam::Store> store, ForgeClientFactory forge_factory);
inline ServiceHandle start_tenant(const seam::TenantId& tenant, const std::filesystem::path& home,
                                  std::shared_ptr<seam::Store> store, ForgeClientFactory forge_factory) {
  return start_tenant_service(tenant, home, std::move(store), std::move(forge_factory));
}

// The tenant's loop thread body (`loop-<tenant>`): never returns.
[[noreturn]] void tenant_loop(ServiceHandle service);
// Starts `loop-<tenant>` detached.
Status start_tenant_loop(ServiceHandle service);

// Sets the pass clock to now.
void stamp_pass_clock(TenantService& service);
// The time since the pass clock was last stamped.
std::chrono::nanoseconds since_pass_clock(TenantService& service);

}  // namespace halvorix::daemon
