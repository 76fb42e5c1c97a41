#pragma once
// The seams through which the check runner reaches the resource scopes and
// meters kept in their own files: the load meter with its processor-grant
// controller, the systemd scope of a local job, the per-job meter and the
// reader of a job's resource line. Each has a plain stand-in (one grant per
// run, no scope, no meter), so jobs run unscoped and unmetered until the
// daemon installs the real ones at start-up.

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

namespace halvorix::exec {

class MachineBackend;
struct CpuShare;
struct Reservation;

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
  // The grant of a new run beside the (weight, grant) pairs of the held
  // ones, after the backend's tuning is applied and the machine sampled.
  virtual std::variant<Reservation, std::string> grant(std::string_view name,
                                                       const std::optional<config::Tuning>& control,
                                                       const std::vector<std::pair<double, double>>& pairs,
                                                       std::optional<double> demand, bool urgent) = 0;
  // The processors `cpu_grant` gives a need now (no controller step).
  virtual uint32_t grant_for(const std::vector<std::pair<double, double>>& pairs, std::optional<double> demand,
                             bool urgent) = 0;
  // A finished local run's scope figures, for the learned default demand.
  virtual void learn(const ScopeFigures& figures, double elapsed_secs) = 0;
};

struct RunnerSeams {
  std::shared_ptr<MachineMeter> meter;
  // Whether local checks get a resource scope of their own: none when they
  // do, else the reason why not. Asked once per process.
  std::function<std::optional<std::string>()> scope_probe;
  // The words that start a local run inside its scope; an error runs it unscoped.
  std::function<Result<std::vector<std::string>>(const MachineBackend&, std::string_view run_name,
                                                 std::optional<uint32_t> cpus)>
      scope_words;
  // A meter for a job whose process group now exists; none: not metered.
  std::function<std::unique_ptr<RunMeter>(int32_t pgid)> start_meter;
  // Takes the job's "halvorix-res: " line out of its output into the result.
  std::function<void(RunResult&)> read_resource_line;
  // The scope's figures read from a run's output.
  std::function<std::optional<ScopeFigures>(std::string_view output)> scope_figures;
};

// The seams in force (the stand-ins until set).
RunnerSeams runner_seams();
void set_runner_seams(RunnerSeams seams);
// The stand-ins.
RunnerSeams plain_runner_seams();

// The scope probe's answer, asked once per process; the first call says on
// standard error whether local checks get a scope of their own.
std::optional<std::string> scope_probe_once();

}  // namespace halvorix::exec
