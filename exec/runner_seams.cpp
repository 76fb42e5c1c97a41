#include "exec/runner_seams.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "bound/guarded.hpp"
#include "exec/job_scope.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

namespace detail_runner_seams {

// One grant per run, as a fresh controller gives: the run's expected
// processors, the whole machine when it states none.
class PlainMeter final : public MachineMeter {
 public:
  uint32_t cpus() override { return cpus_; }
  std::optional<double> default_demand() override { return std::nullopt; }
  double urgent_weight() override { return 8.0; }
  bool has_view(std::string_view) override { return false; }
  std::optional<std::string> room_test(std::string_view, const std::vector<CpuShare>&, uint64_t, double) override {
    return std::nullopt;
  }
  std::optional<std::string> memory_test(uint64_t) override { return std::nullopt; }
  std::optional<std::string> memory_pressure_gate(std::string_view, uint32_t) override { return std::nullopt; }
  std::variant<RunningShare, std::string> grant(std::string_view, const std::optional<config::Tuning>&,
                                                const std::vector<RunningShare>& peers, std::optional<double> demand,
                                                bool urgent) override {
    // Urgency changes only the weight, 8 against 1; grant_for ignores both it and the peers, so
    // the processors come out the same.
    return RunningShare{urgent ? urgent_weight() : 1.0, grant_for(peers, demand, urgent), urgent};
  }
  uint32_t grant_for(const std::vector<RunningShare>&, std::optional<double> demand, bool) override {
    // On 8 processors a demand of 2.3 gives 3, 0.2 gives 1, and 20 or none stated gives 8.
    // std::clamp needs its low bound no higher than its high one, so cpus_ must be at least 1.
    const double e = std::clamp(demand.value_or(double(cpus_)), 1.0, double(cpus_));
    return uint32_t(std::ceil(e));
  }
  void learn(const ScopeFigures&, double) override {}

 private:
  uint32_t cpus_ = usable_cpus();
};

bound::Guarded<std::shared_ptr<const RunnerSeams>>& seams() {
  // Made on first use and never freed, so code that still runs while statics are destroyed at exit
  // can reach it.
  static auto* s = new bound::Guarded<std::shared_ptr<const RunnerSeams>>(
      65535, std::make_shared<const RunnerSeams>(plain_runner_seams()));
  return *s;
}

}  // namespace detail_runner_seams

RunnerSeams plain_runner_seams() {
  RunnerSeams s;
  s.meter = std::make_shared<detail_runner_seams::PlainMeter>();
  s.scope_probe = [] { return std::optional<std::string>("no scope facility is set up in this daemon"); };
  // Without a scope the job is still the kernel's first choice when memory runs out.
  s.scope_words = [](const MachineBackend&, std::string_view,
                     const std::optional<RunningShare>&) -> Result<ScopeStart> {
    return ScopeStart{oom_only_wrapper(), std::nullopt, std::nullopt};
  };
  s.scope_figures = [](std::string_view) { return std::optional<ScopeFigures>(); };
  // start_meter stays empty here, and set_runner_seams does not fill it either. Calling an empty
  // std::function throws, so it has to be tested first.
  return s;
}

RunnerSeams runner_seams() { return **detail_runner_seams::seams().lock(); }

// The caller becomes an owner too, so a meter in use outlives a later set_runner_seams.
std::shared_ptr<MachineMeter> runner_meter() { return (*detail_runner_seams::seams().lock())->meter; }

void set_runner_seams(RunnerSeams seams) {
  // A fresh set: a meter left null is replaced by a new PlainMeter, not by the one in force until
  // now.
  RunnerSeams plain = plain_runner_seams();
  if (!seams.meter) seams.meter = plain.meter;
  if (!seams.scope_probe) seams.scope_probe = plain.scope_probe;
  if (!seams.scope_words) seams.scope_words = plain.scope_words;
  if (!seams.scope_figures) seams.scope_figures = plain.scope_figures;
  *detail_runner_seams::seams().lock() = std::make_shared<const RunnerSeams>(std::move(seams));
}

std::optional<std::string> scope_probe_once() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  // Callers that arrive during the probe wait here until reason is set, so reading it afterwards
  // needs no lock. If the probe throws, the flag stays unset and the next call asks again.
  std::call_once(once, [] {
    reason = runner_seams().scope_probe();
    if (!reason) {
      std::fprintf(stderr,
                   "halvorix: each local check runs in a systemd scope of its own (halvorix.slice), outside the "
                   "daemon's cgroup\n");
    } else {
      std::fprintf(stderr,
                   "halvorix: local checks run in the daemon's own cgroup (no scope of their own: %s); a check's OOM "
                   "score is still the highest\n",
                   reason->c_str());
    }
  });
  return reason;
}

}  // namespace halvorix::exec
