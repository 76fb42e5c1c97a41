#pragma once
// The seams through which the check runner reaches the resource scopes and
// meters kept in their own files: the load meter with its processor-grant
// controller, the systemd scope of a local job and the per-job meter. Each
// has a plain stand-in (one grant per run, no scope, no meter), so jobs run
// unscoped and unmetered until the daemon installs the real ones at start-up.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "config/tuning.hpp"
#include "exec/compute_backend.hpp"
#include "exec/cpu_grant.hpp"

namespace halvorix::exec {

class MachineBackend;
struct CpuShare;

// The process-wide load meter of this machine, as the runner asks it.
class MachineMeter {
 public:
  virtual ~MachineMeter() = default;
  // This machine's processors (at least 1).
  virtual uint32_t cpus() = 0;
  // What a check that states no demand is expected to use.
  virtual std::optional<double> default_demand() = 0;
  // The weight multiplier of a check on the release path (at least 1).
  virtual double urgent_weight() = 0;
  // Whether the meter sees the free processors and memory of the machine
  // that holds `workdir`.
  virtual bool has_view(std::string_view workdir) = 0;
  // Room beside the held runs for one more of `share` processors and
  // `memory` bytes: the refusal, or none.
  virtual std::optional<std::string> room_test(std::string_view workdir, const std::vector<CpuShare>& held,
                                               uint64_t memory, double share) = 0;
  // This machine's available memory against a need: the refusal, or none.
  virtual std::optional<std::string> memory_test(uint64_t memory) = 0;
  // New checks held back while the machine's memory pressure is high.
  virtual std::optional<std::string> memory_pressure_gate(std::string_view name, uint32_t held) = 0;
  // The share of a new run beside the shares the held ones hold, after the
  // backend's tuning is applied and the machine sampled; or why it waits.
  virtual std::variant<RunningShare, std::string> grant(std::string_view name,
                                                        const std::optional<config::Tuning>& control,
                                                        const std::vector<RunningShare>& peers,
                                                        std::optional<double> demand, bool urgent) = 0;
  // The processors `cpu_grant` gives a need now (no controller step).
  virtual uint32_t grant_for(const std::vector<RunningShare>& peers, std::optional<double> demand, bool urgent) = 0;
  // A finished local run's scope figures, for the learned default demand.
  virtual void learn(const ScopeFigures& figures, double elapsed_secs) = 0;
};

// The words in front of a local run's command, and the cgroup directory of
// the scope they start it in (none when they start no scope of its own).
struct ScopeStart {
  std::vector<std::string> words;
  std::optional<std::string> cgroup;
  // The job's pids room (pids_room), where it has no scope of its own.
  std::optional<std::string> room;
};

struct RunnerSeams {
  std::shared_ptr<MachineMeter> meter;
  // Whether local checks get a resource scope of their own: none when they
  // do, else the reason why not. Asked once per process.
  std::function<std::optional<std::string>()> scope_probe;
  // The words that start a local job inside its scope, with its share's
  // processor weight and quota; an error runs it unscoped. `unit` names the
  // scope (the job's mark; a text that is no unit name gets an id of its own).
  std::function<Result<ScopeStart>(const MachineBackend&, std::string_view unit,
                                   const std::optional<RunningShare>& share)>
      scope_words;
  // A meter for a job whose process group now exists, reading its scope's
  // cgroup too when it has one; none: not metered.
  std::function<std::unique_ptr<RunMeter>(int32_t pgid, const std::optional<std::string>& cgroup)> start_meter;
  // The scope's figures read from a run's output.
  std::function<std::optional<ScopeFigures>(std::string_view output)> scope_figures;
};

// The seams in force (the stand-ins until set).
RunnerSeams runner_seams();
// The meter of the seams in force, without a copy of the rest.
std::shared_ptr<MachineMeter> runner_meter();
void set_runner_seams(RunnerSeams seams);
// The stand-ins.
RunnerSeams plain_runner_seams();

// The scope probe's answer, asked once per process; the first call says on
// standard error whether local checks get a scope of their own.
std::optional<std::string> scope_probe_once();

}  // namespace halvorix::exec
