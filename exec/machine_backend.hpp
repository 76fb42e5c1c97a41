#pragma once
// The machine backend: the `ComputeBackend` of the machines the daemon
// reaches itself (this machine, ssh hosts, joined hosts). The object is a
// plain copy of configuration; what changes while checks run lives in the
// process-wide run tables below, keyed by the machine key, so every copy
// built for one machine sees the same state.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bound/guarded.hpp"
#include "exec/compute_backend.hpp"
#include "exec/cpu_grant.hpp"

namespace halvorix::exec {

// A local job's resource scope (a systemd user scope and its settings),
// defined with the scopes; a backend object may carry its own.
struct JobScope;

using SteadyTime = std::chrono::steady_clock::time_point;

// A local run's processor share and memory need, for the room test of later runs.
struct CpuShare {
  double share = 1.0;
  uint64_t memory = 0;
};

class MachineBackend final : public ComputeBackend {
 public:
  MachineBackend(std::string name, config::Backend entry);

  config::Backend entry;
  std::string name;
  std::string sudo = "sudo";
  std::string ssh = "ssh";
  std::vector<std::string> ssh_args;
  std::shared_ptr<const JobScope> scope_settings;

  // "{name}|{host}|{work path}": the key of every run table.
  std::string machine_key() const;
  // "{machine key}|{run_as}": the key of the shared-service checks.
  std::string services_key() const;
  // The slot directories this process holds on the machine, in order taken.
  std::vector<std::string> machine_runs_of() const;
  uint32_t machine_run_count() const;
  // The directory when this process holds it on the machine, else "".
  std::string held_slot(std::string_view dir) const;
  // The tenant of a slot directory: its first component below `workdir`.
  std::optional<std::string> slot_tenant(std::string_view dir) const;
  // The slot directory a job's first run takes (before any "~n").
  std::string base_slot_dir(std::string_view tenant, std::string_view job) const;
  // Whether `workdir` is one tenant's own room, whose slot directories lie
  // right under it ("{workdir}/{dir}"); else they lie a tenant's directory
  // below it ("{workdir}/{tenant}/{dir}"), whatever tenant the entry is bound
  // to.
  bool slots_in_room() const { return entry.shared_workdir.has_value(); }
  // `check_fit` past the shared rule: services, joined hosts, room.
  std::optional<std::string> refusal_past_profile(const JobNeed& need) const;
  // The shared-service refusal of admission.
  std::optional<std::string> services_refusal() const;
  // Whether the machine has room for a run now, and the share it reserves.
  Result<std::optional<RunningShare>> room_refusal(const std::vector<std::string>& held, const JobNeed& need) const;
  // The share each held run holds (urgent mark included), for the grant controller.
  std::vector<RunningShare> running_shares(const std::vector<std::string>& held) const;
  // The processor grant of the job in `dir`, from its reserved share; none
  // without a reservation.
  std::optional<CpuGrant> job_cpu_grant(std::string_view dir) const;

  // ComputeBackend
  BackendProfile profile() const override;
  std::optional<std::string> check_fit(const JobNeed& need) const override;
  std::optional<std::string> check_fit_past_profile(const JobNeed& need) const override;
  FullEstimate full_reason(double secs) const override;
  RunningCount running_count() const override;
  std::optional<uint32_t> cpu_grant(const JobNeed& need) const override;
  Result<Lease> acquire_with(std::string_view tenant, std::string_view job, const JobNeed& need) override;
  void note_machine_status(std::string_view tenant) override;
  Result<RunResult> run_with_sink(const RunRequest& req, const seam::Cancel& cancel,
                                  const OutputSink& sink) override;
  Result<RunResult> run_check(const RunRequest& req, const seam::Cancel& cancel, const OutputSink& sink,
                              const CheckContext& check) override;
  bool daemon_connects() const override;
  void adopt(const Lease& lease) override;
  Result<RunResult> probe(const RunSlot& slot, std::string_view run_dir, uint64_t limit_secs,
                          std::optional<uint64_t> quiet_secs, const seam::Cancel& cancel) override;
  void release(const Lease& lease) override;
  Status test_connection() override;
  Result<std::optional<PruneReport>> prune_disk(const PruneRequest& req) override;
  Result<std::optional<std::string>> prepare_clone(const RunRequest& place, std::string_view clone,
                                                   const std::vector<std::string>& commits) override;
};

MachineBackend new_machine_backend(std::string_view name, const config::Backend& entry);
// The record with its remote shell replaced: `program` in place of `ssh`,
// `options` in place of `ssh_args` (the old options are dropped). How
// another backend drives a machine through this one.
MachineBackend with_remote_shell(MachineBackend m, std::string_view program, std::vector<std::string> options);
// The key of the run tables of the machine of this name and entry, and the
// runs this process holds on it: what its `MachineBackend` says, without
// making one.
std::string machine_key_of(std::string_view name, const config::Backend& entry);
uint32_t machine_run_count_of(std::string_view name, const config::Backend& entry);

// One look at the machines' run counts: while one lives on the thread, each
// machine's `running_count` is read from the tables once and answered from
// that read after, so the parts of one admission decision see the machines
// at one instant. A look made inside another adds nothing (the outer one
// stands); this thread taking, adopting or giving back a slot drops what the
// look read.
class RunCountLook {
 public:
  RunCountLook();
  ~RunCountLook();
  RunCountLook(const RunCountLook&) = delete;
  RunCountLook& operator=(const RunCountLook&) = delete;

 private:
  bool outer_ = false;
};
namespace detail_machine_backend {
// Drops what the thread's look read (a slot taken, adopted or given back).
void forget_count_look();
// Whether a `RunCountLook` lives on this thread.
bool count_look_on();
}  // namespace detail_machine_backend

// The process-wide run tables. Each is an ordered map behind its own lock;
// `runs` is taken before any other, and the others one at a time.
using SlotKey = std::pair<std::string, std::string>;  // (machine key, slot dir)
struct MachineTables {
  MachineTables();
  bound::Guarded<std::map<std::string, std::vector<std::string>>> runs;
  bound::Guarded<std::map<std::string, uint64_t>> billed_until;
  bound::Guarded<std::map<SlotKey, SteadyTime>> slot_started;
  bound::Guarded<std::map<SlotKey, std::string>> slot_owner;
  bound::Guarded<std::map<SlotKey, RunningShare>> slot_reservation;
  bound::Guarded<std::map<SlotKey, CpuShare>> slot_cpu_share;
  bound::Guarded<std::map<SlotKey, uint64_t>> slot_disk_need;
  bound::Guarded<std::map<std::string, std::map<std::string, SteadyTime>>> waiting_tenants;
  bound::Guarded<std::map<std::string, uint64_t>> free_disk;
  bound::Guarded<std::optional<std::vector<std::string>>> dirs_in_use;
  // The recorded states of each machine's shared services, by services key
  // and service name: the reason when one is down.
  bound::Guarded<std::map<std::string, std::map<std::string, std::string>>> services_down;
  bound::Guarded<std::set<std::string>> services_checking;
};
MachineTables& machine_tables();
// The count of writes to the machine tables, shared by every tenant of the
// process: what was worked out from the slots held stands while it stays.
bound::WriteEpoch& machine_table_writes();

// "{pid}.{secs}.{n}": the owner token of a slot.
std::string new_lease_id();
// Seconds since the epoch; 0 before it.
uint64_t now_secs();

// The waiting tenant (ascending names) a machine's next slot goes to, with
// its load (the held slot directories that are its): the one of least load
// that is below both the fair share and what the asking tenant holds, the
// first in name order among equals; none when no one is.
std::optional<std::pair<std::string, size_t>> yield_target(const MachineBackend& machine,
                                                           const std::vector<std::string>& held,
                                                           const std::vector<std::string>& waiting, size_t fair,
                                                           size_t holds);

}  // namespace halvorix::exec
