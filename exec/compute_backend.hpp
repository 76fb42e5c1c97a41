#pragma once
// The check runner's one face: `ComputeBackend`, the interface of every place
// that runs checks (this machine, ssh hosts, joined hosts, EC2 pools, the
// runner service), the records its operations pass, and the opening of a
// backend object for one entry of the backends file. Calls config/ for the
// entry and the machine backend (machine_backend.hpp); called by the job
// workers, the backend chooser and move judging.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "exec/runner_errors.hpp"
#include "base/record_members.hpp"
#include "config/backend.hpp"
#include "exec/job_reading.hpp"
#include "seam/cancel.hpp"

namespace halvorix::exec {

// A machine size the job must at least have.
struct Need {
  uint64_t memory = 0;  // bytes
  uint32_t vcpus = 0;
  friend bool operator==(const Need&, const Need&) = default;
};

// What a job asks of a backend. An all-empty record asks for nothing.
struct JobNeed {
  std::optional<double> cpus;  // processors the job expects to use
  uint64_t memory = 0;         // bytes the check needs; 0: not stated
  uint64_t disk = 0;           // bytes its work dir needs; 0: unknown
  double secs = 0;             // expected seconds at reference speed; 0: unknown
  bool urgent = false;         // on the release path
  bool background = false;     // takes what is left over
  std::optional<double> p90;   // 90th-percentile run time in seconds, when known
  std::optional<Need> need;    // a size the machine must at least have
  bool steady = false;         // must run to its end: no machine that may be taken back, unless it fits
  friend bool operator==(const JobNeed&, const JobNeed&) = default;
};

// An admitted run's hold on a slot directory: `id` "{tenant}/{job}".
struct Lease {
  std::string id;
  std::string dir;
  friend bool operator==(const Lease&, const Lease&) = default;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
// Receives a run's output as it arrives, then the runner's own notes.
using OutputSink = std::function<void(std::string_view)>;

// One run on a backend: where it runs, what it runs, for how long.
struct RunRequest {
  HALVORIX_MEMBERS_OUT_OF_LINE(RunRequest);

  std::string name;      // the run's name, "{tenant}/{job}" (the lease's id)
  std::string tenant;    // the tenant it runs for
  std::string dir;       // its work (slot) directory on the machine
  std::string script;    // the job's script text
  EnvPairs env;          // exported to the job as data, never as shell text
  uint64_t limit_secs = 0;
  std::string cleanup_label;  // what cleanup failures of the run are booked as
  // Told what the run started as, once it started: the process group of a
  // run on a machine, the job name of a runner service's run.
  std::function<void(int32_t pgid)> started_group;
  std::function<void(std::string_view job)> started_job;
};

// The check's own side of a check run: its state directory, quiet limit and
// progress (move judging passes them).
struct CheckContext {
  std::string state_dir;
  std::optional<uint64_t> quiet_secs;
  std::function<void(uint64_t, uint64_t, double)> progress;
};

// The readings of a run's resource scope (its cgroup's counters).
struct ScopeFigures {
  std::optional<double> cpu_secs;
  std::optional<uint64_t> peak;
  uint64_t oom_kill = 0;
  bool hit_max = false;  // the scope reached its memory limit
  friend bool operator==(const ScopeFigures&, const ScopeFigures&) = default;
};

// How a machine run's processors were bounded.
struct ResourceReport {
  std::string mechanism;  // "cgroup" or "nice"
  uint32_t grant = 0;
  double weight = 1.0;
  std::optional<ScopeFigures> scope;
  friend bool operator==(const ResourceReport&, const ResourceReport&) = default;
};

// The work directory's measured size.
struct DiskUse {
  uint64_t bytes = 0;
  bool measured = false;
  std::string source;  // "du"
  friend bool operator==(const DiskUse&, const DiskUse&) = default;
};

// What a run on a rented machine is booked as: the machine, the backend's
// size, how long the job had the machine (its wait for it included), the
// machine's list price and the time billed for it.
struct MachineJob {
  std::string id;
  std::string size;
  uint64_t duration_ms = 0;
  uint64_t start_ms = 0;        // the wait for the machine
  uint64_t list_price = 0;      // millionths of a dollar a minute
  std::optional<uint64_t> billed_ms;
  std::optional<std::string> infra;  // "<backend>: <why>; it runs again"
  friend bool operator==(const MachineJob&, const MachineJob&) = default;
};

// What every run operation gives when the run started.
struct RunResult {
  HALVORIX_MEMBERS_OUT_OF_LINE(RunResult);

  bool exited = false;  // ended by exiting (not a signal, the limit or a cancel)
  int32_t code = 0;     // its exit status, meaningful when `exited`
  std::string output;   // stdout then stderr, capped, with the runner's notes
  double elapsed_secs = 0;
  std::optional<bool> disk_full;   // absent: not measured
  std::optional<bool> oom_killed;  // absent: memory kills not measured here
  bool killed_hard = false;        // did not stop within the grace after a stop
  std::optional<JobReading> usage;
  std::optional<ResourceReport> resources;
  std::optional<DiskUse> disk_use;
  std::optional<std::string> failure_note;
  bool infra = false;  // the machinery failed: the run is repeated, not judged
  std::optional<MachineJob> machine_job;
};

enum class SizeClass : uint8_t { small, medium, large, xlarge, gpu };
std::string_view size_class_word(SizeClass s);

struct ProfileLimits {
  uint32_t concurrency = 0;
  uint32_t creations_per_hour = 0;
  bool clock_hour = false;
  friend bool operator==(const ProfileLimits&, const ProfileLimits&) = default;
};

// A backend's placement and price summary, derived from its entry.
struct BackendProfile {
  std::string name;
  uint64_t min_billed_secs = 0;
  std::map<std::string, double> prices;
  double start_latency_secs = 0;
  uint64_t max_job_secs = 0;
  uint64_t reference_price_micros = 0;
  ProfileLimits limits;
  config::Billing billing = config::Billing::per_minute;
  bool ephemeral = false;
  bool price_unknown = false;
  uint64_t price_per_min_micros = 0;
  double slowness = 1.0;
  uint64_t disk_bytes = 0;
  uint64_t memory_bytes = 0;
  uint32_t capacity = 0;
  bool one_tenant_at_a_time = false;
  bool install_wide = false;  // the install's own backend, shared by every tenant
  SizeClass size_class = SizeClass::large;
  friend bool operator==(const BackendProfile&, const BackendProfile&) = default;
};

// A size class the backend can be asked for, with its price per minute.
struct SizePrice {
  std::string size;
  double price_per_min = 0;
  uint64_t memory = 0;  // bytes of the machine, 0 when not known
  uint32_t vcpus = 0;
  bool interruptible = false;  // a machine the provider may take back (spot)
};

// `full_reason`'s estimate for a run of a given length.
struct FullEstimate {
  std::optional<std::string> reason;  // the backend is full
  double expected_secs = 0;
  uint64_t cost_low_micros = 0;
  uint64_t cost_high_micros = 0;
  bool free = false;
};

// `running_count`'s status record.
struct RunningCount {
  uint32_t status = 0;        // 0: read; else the backend could not be asked
  uint64_t billed_until = 0;  // seconds since the epoch
  uint32_t running = 0;       // runs this process holds there now
  uint32_t created = 0;       // machines created in the last hour
  std::string error;          // when status is not 0: why, with its causes
};

// `quote`'s answer; the interruption figures and the flag are the EC2
// backend's (its instance choice for the need).
struct Quote {
  uint64_t price_per_min_micros = 0;
  double start_latency_secs = 0;
  double interruptions_per_hour = 0;  // observed in the offered machine's pool
  double observed_hours = 0;          // hours of observation behind that rate
  bool interruptible = false;         // the offered machine may be taken back (spot)
};

// A run carried across a daemon update, followed by `probe`.
struct RunSlot {
  std::string dir;
  Lease lease;
};

// What `prune_disk` is asked: make room on the backend for a job.
struct PruneRequest {
  config::Backend entry;
  uint64_t need_bytes = 0;
  // The work dir the job takes (its lease's); empty: no job's own dir.
  std::string work_dir;
};
// What a prune did or is doing, as lines for the waiting job.
struct PruneReport {
  std::vector<std::string> lines;
};

// An overhead charge a backend made outside any job: `kind` is what it is
// for (idle, storage, address, transfer), `text` its name.
struct BackendEvent {
  std::string kind;
  std::string text;
  std::optional<std::string> tenant;
  uint64_t from = 0, to = 0;  // unix seconds
  uint64_t cost = 0;          // micro-dollars
};

struct Bill {
  uint64_t cost_micros = 0;
  std::vector<std::pair<std::string, uint64_t>> lines;
  std::string source;      // how the bill was read, for display
  bool estimated = false;  // the provider's figure is still an estimate
};

// One file staged beside an ephemeral backend's job.
struct StagedFile {
  std::string name;
  std::string bytes;
  std::string path;  // a local file placed instead of `bytes`, when set
};

// How following a run that a replaced daemon left (`probe`) can fail: the
// run was stopped, with why (a cancel, a stop the runner recorded), or
// nothing usable is left of it (no run, no exit status). Each error shows
// its text and carries its record.
struct RunStopped {
  std::string text;
};
struct RunLeftNothing {
  std::string text;
};
Error run_stopped(std::string text);
Error run_left_nothing(std::string text);
// Whether a follow's error says nothing usable is left of the run (a
// backend that has nothing to take over says so as a refusal).
bool left_nothing(const Error& error);

// Every place that runs checks. The operations are in their fixed order;
// those with a body here are the defaults an implementation may keep.
class ComputeBackend {
 public:
  virtual ~ComputeBackend() = default;

  virtual BackendProfile profile() const = 0;
  virtual std::vector<SizePrice> sizes() const { return {}; }
  virtual std::optional<std::string> check_fit(const JobNeed& need) const = 0;
  // `check_fit` for a need the shared rule has just passed over this
  // backend's own `profile` and `running_count`: a backend whose own check
  // starts with that rule may leave it out when it would read the same.
  virtual std::optional<std::string> check_fit_past_profile(const JobNeed& need) const { return check_fit(need); }
  virtual FullEstimate full_reason(double secs) const = 0;
  virtual RunningCount running_count() const = 0;
  virtual Quote quote(const JobNeed& need) const;
  virtual std::optional<uint32_t> cpu_grant(const JobNeed&) const { return std::nullopt; }
  virtual Result<Lease> acquire(std::string_view tenant, std::string_view job) {
    return acquire_with(tenant, job, JobNeed{});
  }
  virtual Result<Lease> acquire_with(std::string_view tenant, std::string_view job, const JobNeed& need) = 0;
  virtual void note_machine_status(std::string_view) {}
  virtual Result<RunResult> run(const RunRequest& req) { return run_cancellable(req, seam::new_cancel()); }
  virtual Result<RunResult> run_cancellable(const RunRequest& req, const seam::Cancel& cancel) {
    return run_with_sink(req, cancel, OutputSink{});
  }
  virtual Result<RunResult> run_with_sink(const RunRequest& req, const seam::Cancel& cancel,
                                          const OutputSink& sink) = 0;
  virtual Result<RunResult> run_check(const RunRequest& req, const seam::Cancel& cancel, const OutputSink& sink,
                                      const CheckContext& check) = 0;
  virtual bool daemon_connects() const { return true; }
  virtual void adopt(const Lease& lease) = 0;
  virtual Result<RunResult> probe(const RunSlot& slot, std::string_view run_dir, uint64_t limit_secs,
                                  std::optional<uint64_t> quiet_secs, const seam::Cancel& cancel) = 0;
  virtual void release(const Lease& lease) = 0;
  virtual Status test_connection() = 0;
  virtual Result<std::optional<PruneReport>> prune_disk(const PruneRequest&) { return std::nullopt; }
  virtual Status stage_path(const RunRequest& place, std::string_view script, const std::vector<StagedFile>& files);
  virtual Status stage_more(const config::Backend& entry, const std::vector<StagedFile>& files);
  // Nothing: the clone fetches from the source; a path: a work dir to fetch from.
  virtual Result<std::optional<std::string>> prepare_clone(const RunRequest&, std::string_view,
                                                           const std::vector<std::string>&) {
    return std::nullopt;
  }
  virtual bool set_job_cache(std::string_view, std::string_view, std::string_view) { return false; }
  virtual void note_job(std::string_view) {}
  virtual std::vector<BackendEvent> take_events() { return {}; }
  virtual Result<Bill> bill(uint64_t start, uint64_t end);
};

// The placement summary of an entry (the machine backend's `profile`).
BackendProfile backend_profile(std::string_view name, const config::Backend& entry);

// The backend object for one entry, by its kind. Never fails: an entry
// whose settings are unusable gives an object whose operations say why.
std::unique_ptr<ComputeBackend> open_backend(std::string_view name, const config::Backend& entry);

// Runs this process holds on the entry's backend now.
uint32_t backend_busy_count(std::string_view name, const config::Backend& entry);
// The slot directories held on the entry's machine (empty for other kinds).
std::vector<std::string> backend_runs(std::string_view name, const config::Backend& entry);
// How many jobs the backend takes at once.
uint32_t backend_capacity(std::string_view name, const config::Backend& entry);

// The backends that are not machines, built by their own components once
// they exist; until then opening one gives an object that refuses work.
struct RemoteBackendMakers {
  std::function<std::unique_ptr<ComputeBackend>(std::string_view, const config::Backend&)> runner_service;
  std::function<std::unique_ptr<ComputeBackend>(std::string_view, const config::Backend&)> ec2;
  std::function<uint32_t(std::string_view, const config::Backend&)> runner_busy_count;
  std::function<uint32_t(std::string_view, const config::Backend&)> ec2_busy_count;
  std::function<uint32_t(std::string_view, const config::Backend&)> ec2_capacity;
};
void set_remote_backend_makers(RemoteBackendMakers makers);

}  // namespace halvorix::exec
