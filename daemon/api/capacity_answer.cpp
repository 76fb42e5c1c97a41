/*
 * Answers how much check capacity a tenant has and how full it is, as JSON in two forms built on
 * shared helpers. `capacity_report` asks each backend in force through `capacity_backend_row`,
 * which also adds to one `CapacityTotals`, so the overall load can be worked out only after that
 * loop. `install_compute_capacity` copies the checks in flight once and uses the copy twice, for
 * the running counts of the offered machines and for the estimated wait. The job table and the
 * queue are locked just long enough to copy from them, so no lock is held while a backend is
 * asked.
 */
#include "daemon/api/capacity_answer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/service.hpp"
#include "exec/adapters/ec2_entry_points.hpp"
#include "exec/check_fit.hpp"
#include "exec/decision_watch.hpp"
#include "exec/fair_view.hpp"
#include "exec/install_compute.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::daemon {

namespace detail_capacity_answer {

bool machine_kind(config::Kind k) {
  return k == config::Kind::local || k == config::Kind::ssh || k == config::Kind::host;
}

// A backend's answer now to a job that asks for nothing in particular, from
// a backend object made for the question alone.
nlohmann::json accept_now(std::string_view name, const config::Backend& entry, uint64_t now) {
  // The answer is written to text and parsed again, so the result is a plain `nlohmann::json`
  // whatever JSON type `accept_to_json` gives back.
  const std::unique_ptr<exec::ComputeBackend> backend = exec::open_backend(name, entry);
  const exec::Fit fit = exec::backend_fit(*backend, backend->profile(), exec::JobNeed{}, now);
  return nlohmann::json::parse(exec::accept_to_json(fit).dump());
}

// The slot directories this process holds on the machine that are this
// tenant's, in the run table's order, as the machine names its slots.
nlohmann::json tenant_leases(std::string_view tenant, std::string_view name, const config::Backend& entry) {
  // Starts as an array so that a backend with no slots of this tenant answers [] and not null.
  // Kinds other than local, ssh and host return here without a machine backend being made.
  nlohmann::json out = nlohmann::json::array();
  if (!machine_kind(entry.kind)) return out;
  const exec::MachineBackend machine = exec::new_machine_backend(name, entry);
  for (const std::string& dir : machine.machine_runs_of())
    if (machine.slot_tenant(dir) == tenant) out.push_back(dir);
  return out;
}

uint32_t saturating_add(uint32_t a, uint32_t b) {
  // The test subtracts instead of adding because a + b could already have wrapped. With a =
  // 4294967290 and b = 10 the room left is 5, so the result is 4294967295 and not 4.
  return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max() : a + b;
}

// This machine's processor-pressure controller as the tenant sees it.
nlohmann::json machine_view() {
  // One snapshot feeds both the fields and the `why` sentence, so the numbers in the two agree.
  // The two optional decision figures become null when they are unset.
  const exec::MachineLoad m = exec::machine_load_snapshot();
  return nlohmann::json{
      {"takes", m.takes},
      {"pressure", m.pressure},
      {"p", m.p},
      {"i", m.i},
      {"d", m.d},
      {"ff", m.ff},
      {"out", m.out},
      {"pressure_setpoint", m.pressure_setpoint},
      {"why", fmt::format("CPU pressure {:.0f}% against {:.0f}%: P {:.2f} + I {:.2f} + D {:.2f} + memory pressure "
                          "{:.2f} = {:.2f}, so {} CPUs of checks at once, each counted at its grant (and one while it "
                          "runs none)",
                          m.pressure, m.pressure_setpoint, m.p, m.i, m.d, m.ff, m.out, m.takes)},
      {"decision_secs", m.decision_secs ? nlohmann::json(*m.decision_secs) : nlohmann::json(nullptr)},
      {"decision_setpoint_secs", m.decision_setpoint_secs},
      {"decisions_slow", m.decisions_slow ? nlohmann::json(*m.decisions_slow) : nlohmann::json(nullptr)}};
}

nlohmann::json queue_json(const std::vector<WaitEntry>& queue) {
  // An empty queue must answer [], which a default-constructed json (null) would not.
  nlohmann::json rows = nlohmann::json::array();
  for (const WaitEntry& e : queue) rows.push_back(wait_entry_json(e));
  return rows;
}

// A check in flight, as the viewer's form counts and times it.
struct FlightCheck {
  std::string backend;
  // The expected length of the whole check, not the time left; the time since `began_secs` is
  // taken off when the wait is estimated. Unset means the check gives no estimate and is left out
  // of it.
  std::optional<double> expected_secs;
  uint64_t began_secs = 0;
};

}  // namespace detail_capacity_answer

nlohmann::json capacity_backend_row(std::string_view tenant, std::string_view name, const config::Backend& entry,
                                    CapacityTotals& totals, uint64_t now) {
  namespace d = detail_capacity_answer;
  // Own compute is reported under the kind "compute" instead of its configured kind, and is not
  // asked for an EC2 view.
  const bool compute = is_own_compute_name(name);
  const uint32_t in_use = exec::backend_busy_count(name, entry);
  const uint32_t capacity = exec::backend_capacity(name, entry);
  // Stays null for own compute and for a backend that has no EC2 view to give.
  nlohmann::json detail = nullptr;
  if (!compute)
    if (auto view = exec::ec2_capacity_view(name, entry)) detail = std::move(*view);
  // A disabled backend still gets a full row, but its `accept` is null because the question is not
  // put to it. `load` is null at capacity 0, which avoids dividing by zero; 3 in use of 4 gives
  // 0.75.
  nlohmann::json row{
      {"accept", entry.enabled ? d::accept_now(name, entry, now) : nlohmann::json(nullptr)},
      {"backend", name},
      {"capacity", capacity},
      {"capacity_detail", std::move(detail)},
      {"enabled", entry.enabled},
      {"in_use", in_use},
      {"kind", compute ? std::string("compute") : std::string(config::kind_word(entry.kind))},
      {"leases", d::tenant_leases(tenant, name, entry)},
      {"load", capacity == 0 ? nlohmann::json(nullptr) : nlohmann::json(double(in_use) / double(capacity))}};
  // Runs on a disabled backend show in its own row but stay out of the totals, so they do not
  // raise the overall load.
  if (entry.enabled) {
    totals.in_use = d::saturating_add(totals.in_use, in_use);
    totals.slots = d::saturating_add(totals.slots, capacity);
  }
  return row;
}

Result<nlohmann::json> capacity_report(TenantService& service) {
  namespace d = detail_capacity_answer;
  HX_ASSIGN(BackendsInForce in_force, effective_backends(service));
  // Read once, so that every row is judged at the same moment.
  const uint64_t now = service.now_secs();
  CapacityTotals totals;
  nlohmann::json backends = nlohmann::json::array();
  for (const auto& [name, b] : in_force) backends.push_back(capacity_backend_row(service.tenant, name, b.backend, totals, now));
  // The lock is a temporary that ends with this statement, once the copy is made. The job lock is
  // taken in the next statement, so the two are never held together here.
  const std::vector<WaitEntry> queue = *service.waiting_queue.lock();
  const uint64_t running = service.jobs.lock()->size();
  // Without any slots the divisor is 1, so an idle tenant reports load 0 instead of NaN. With 6 in
  // use of 8 slots the load is 0.75.
  const double slots = totals.slots == 0 ? 1.0 : double(totals.slots);
  return nlohmann::json{{"backends", std::move(backends)},
                        {"load", double(totals.in_use) / slots},
                        {"machine", d::machine_view()},
                        {"queue", d::queue_json(queue)},
                        {"running", running}};
}

Result<nlohmann::json> install_compute_capacity(TenantService& service, const ComputeNames& viewer) {
  namespace d = detail_capacity_answer;
  const uint64_t now = service.now_secs();
  // 1. The machines of the install's compute offered to the tenant (the
  // offer is filled only while the compute takes the tenant's work).
  std::map<std::string, uint64_t> running_on;
  // Each offered machine starts at 0, so idle ones still show a count, and the keys double as the
  // filter for which checks are counted below.
  for (const auto& [id, size] : viewer.offered) running_on[id] = 0;
  // Stays null when nothing is offered or the read fails; the prices are then null and the answer
  // still goes out.
  std::shared_ptr<const exec::InstallCompute> prices;
  if (!viewer.offered.empty())
    if (auto read = exec::install_compute_cached(service.home)) prices = *read;
  // 2. The checks in flight, copied under the job lock.
  std::vector<d::FlightCheck> flying;
  // Counts jobs, while `flying` holds one entry per check: a job with three checks adds 1 here and
  // 3 there.
  uint64_t running = 0;
  {
    auto jobs = service.jobs.lock();
    running = jobs->size();
    for (const auto& [id, job] : *jobs)
      for (const JobCheck& c : job.checks) flying.push_back({c.backend, c.expected_secs, c.began_secs});
  }
  // A check on a compute machine that is not offered to this viewer is skipped, though its job
  // still counts in `running`.
  for (const d::FlightCheck& c : flying)
    if (is_own_compute_name(c.backend))
      if (auto it = running_on.find(c.backend); it != running_on.end()) ++it->second;
  nlohmann::json backends = nlohmann::json::array();
  for (const auto& [id, size] : viewer.offered) {
    // The row carries this label in place of the machine's id. A missing or empty size gives the
    // bare label, without brackets.
    const std::string label = size && !size->empty() ? fmt::format("{} ({})", kOwnComputeLabel, *size)
                                                     : std::string(kOwnComputeLabel);
    nlohmann::json price = nullptr;
    if (prices)
      if (auto it = prices->by_id.find(id); it != prices->by_id.end() && std::isfinite(it->second.second))
        price = it->second.second;
    backends.push_back({{"backend", label},
                        {"owner", "halvorix"},
                        {"kind", "compute"},
                        {"size", size ? nlohmann::json(*size) : nlohmann::json(nullptr)},
                        {"price_per_min", std::move(price)},
                        {"running", running_on[id]}});
  }
  // 3. The tenant's own backends, each asked outside every lock.
  HX_ASSIGN(BackendsInForce configured, configured_backends(service));
  // `capacity` is the configured figure here, whereas `capacity_backend_row` asks
  // `exec::backend_capacity` for it.
  for (const auto& [name, b] : configured) {
    const config::Backend& entry = b.backend;
    backends.push_back({{"backend", name},
                        {"owner", "tenant"},
                        {"kind", std::string(config::kind_word(entry.kind))},
                        {"enabled", entry.enabled},
                        {"accept", entry.enabled ? d::accept_now(name, entry, now) : nlohmann::json(nullptr)},
                        {"in_use", exec::backend_busy_count(name, entry)},
                        {"capacity", uint32_t(entry.capacity)}});
  }
  // 4. The queue, and the soonest end among the checks that tell theirs.
  const std::vector<WaitEntry> queue = *service.waiting_queue.lock();
  // Stays null when nothing waits, or when no check in flight has a finite estimate.
  nlohmann::json eta_secs = nullptr;
  if (!queue.empty()) {
    std::optional<uint64_t> soonest;
    for (const d::FlightCheck& c : flying) {
      // Casting NaN or infinity to an integer is undefined, so such estimates are skipped along
      // with missing ones.
      if (!c.expected_secs || !std::isfinite(*c.expected_secs)) continue;
      const double rounded = std::round(std::max(0.0, *c.expected_secs));
      const uint64_t expected = static_cast<uint64_t>(rounded);
      // A start later than `now` counts as 0 elapsed; the unsigned subtraction would otherwise
      // wrap to a huge number.
      const uint64_t elapsed = now > c.began_secs ? now - c.began_secs : 0;
      // An estimate of 89.6 rounds to 90, so after 30 seconds 60 are left. A check past its
      // estimate has 0 left and makes the whole answer 0.
      const uint64_t left = expected > elapsed ? expected - elapsed : 0;
      soonest = soonest ? std::min(*soonest, left) : left;
    }
    if (soonest) eta_secs = *soonest;
  }
  return nlohmann::json{{"backends", std::move(backends)},
                        {"eta_secs", std::move(eta_secs)},
                        {"queue", d::queue_json(queue)},
                        {"queued", queue.size()},
                        {"running", running}};
}

}  // namespace halvorix::daemon
