#include "exec/scope_seams.hpp"

#include "exec/cpu_grant.hpp"
#include "exec/job_meter.hpp"
#include "exec/job_scope.hpp"
#include "exec/load_sample.hpp"
#include "exec/machine_backend.hpp"
#include "exec/pids_room.hpp"

namespace halvorix::exec {

namespace detail_scope_seams {

class GrantMeter final : public MachineMeter {
 public:
  explicit GrantMeter(std::string proc_root) : proc_root_(std::move(proc_root)) {}

  uint32_t cpus() override { return process_load_meter().lock()->cpus; }
  std::optional<double> default_demand() override { return process_load_meter().lock()->tuning.cpu_prior; }
  double urgent_weight() override { return std::max(process_load_meter().lock()->tuning.urgent_weight, 1.0); }
  // The daemon's own footprint beside the checks is not weighed here.
  bool has_view(std::string_view) override { return false; }
  std::optional<std::string> room_test(std::string_view, const std::vector<CpuShare>&, uint64_t, double) override {
    return std::nullopt;
  }
  std::optional<std::string> memory_test(uint64_t memory) override {
    auto sample = sample_machine_load(proc_root_);
    if (!sample) return std::nullopt;
    return memory_short_note(*sample, memory);
  }
  std::optional<std::string> memory_pressure_gate(std::string_view name, uint32_t held) override {
    auto sample = sample_machine_load(proc_root_);
    auto meter = process_load_meter().lock();
    return memory_gate_note(*meter, name, sample ? sample->memory_pressure : std::nullopt, held);
  }
  std::variant<RunningShare, std::string> grant(std::string_view name, const std::optional<config::Tuning>& control,
                                                const std::vector<RunningShare>& peers, std::optional<double> demand,
                                                bool urgent) override {
    auto meter = process_load_meter().lock();
    if (control) apply_tuning(*meter, *control);
    auto sample = sample_machine_load(proc_root_);
    update_grant(*meter, sample ? sample->cpu_pressure : std::nullopt,
                 sample ? sample->memory_pressure : std::nullopt, MeterClock::now());
    return cpu_share_for(*meter, name, peers, demand, urgent);
  }
  uint32_t grant_for(const std::vector<RunningShare>& peers, std::optional<double> demand, bool urgent) override {
    auto meter = process_load_meter().lock();
    return checks_that_fit(*meter, peers, demand, urgent);
  }
  void learn(const ScopeFigures&, double) override {}

 private:
  std::string proc_root_;
};

}  // namespace detail_scope_seams

std::shared_ptr<MachineMeter> grant_meter(std::string proc_root) {
  return std::make_shared<detail_scope_seams::GrantMeter>(std::move(proc_root));
}

RunnerSeams scoped_runner_seams() {
  RunnerSeams s;
  s.meter = grant_meter();
  // The runner says the sentence around the reason.
  s.scope_probe = [] { return job_scope_missing_reason(); };
  s.scope_words = [](const MachineBackend& machine, std::string_view unit,
                     const std::optional<RunningShare>& share) -> Result<ScopeStart> {
    const std::optional<JobScope> scope =
        machine.scope_settings ? std::optional<JobScope>(*machine.scope_settings) : process_job_scope();
    // A text that is no unit name (a run name such as "{tenant}/{job}") gets
    // an id of its own, unique in this process and on this machine.
    const std::string name = is_unit_name(unit) ? std::string(unit) : new_lease_id();
    ScopeStart start{local_scope_prefix(scope, machine.entry, name, share), std::nullopt, std::nullopt};
    if (scope) {
      start.cgroup = job_scope_cgroup(*scope, name);
    } else if (auto room = make_pids_room(name, job_pids_max())) {
      // No scope to bound its processes: a room of its own does.
      start.words = pids_room_wrapper(*room);
      start.room = std::move(room);
    } else if (auto limit = user_limit_wrapper(machine.entry.run_as, job_pids_max())) {
      // Nor a room: a check user of its own is held to its process limit.
      start.words.insert(start.words.begin(), limit->begin(), limit->end());
    }
    return start;
  };
  s.start_meter = [](int32_t pgid, const std::optional<std::string>& cgroup) { return start_job_meter(pgid, cgroup); };
  s.scope_figures = [](std::string_view output) { return parse_scope_line(output); };
  return s;
}

}  // namespace halvorix::exec
