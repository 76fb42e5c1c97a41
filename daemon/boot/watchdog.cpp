/*
 * Finds tenant loops that have stopped making progress and either records them or ends the
 * process. Each round copies the service list, compares every pass clock with the bound, and
 * chooses by whether all loops are stuck or just some. The thread repeats the round and alone
 * carries out the exit; the round itself just writes the hang record and returns the decision.
 * Both the stall text and the hang record draw on the same registry of outbound calls in flight.
 */
#include "daemon/boot/watchdog.hpp"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "bound/checked_lock.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "bound/outbound.hpp"
#include "daemon/daemon_utils.hpp"
#include "core/clock.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/threads.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_watchdog {

// Negative spans give 0, as the cast to unsigned would turn them into huge numbers. Fractions are
// cut: 1.9 s gives 1.
uint64_t whole_secs(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace detail_watchdog

std::optional<std::string> loop_stall_note(TenantService& service, std::chrono::nanoseconds bound) {
  const auto elapsed = since_pass_clock(service);
  // A loop exactly at the bound is not stalled yet.
  if (elapsed <= bound) return std::nullopt;
  std::string flying;
  // The trailing space ends the tenant's name, so calls labelled "acme2 ..." are not counted for
  // tenant "acme".
  const std::string prefix = service.tenant + " ";
  for (const auto& call : bound::outbound_calls_snapshot()) {
    if (!call.label || !call.label->starts_with(prefix)) continue;
    if (!flying.empty()) flying += "; ";
    flying += fmt::format("{}: {} `{}` for {} s", *call.label, call.kind, call.target, call.secs);
  }
  return fmt::format("tenant {}: the loop made no progress for {} s (bound {} s){}", service.tenant,
                     detail_watchdog::whole_secs(elapsed), detail_watchdog::whole_secs(bound),
                     flying.empty() ? std::string() : "; in flight: " + flying);
}

void contain_stuck_loop(const ServiceHandle& service, const std::string& stuck_text) {
  // The clock's value identifies the stall: it stays the same until the loop makes progress, so a
  // later stall has a new mark and is contained again. The lock is released at the end of this
  // statement, before contained_mark is locked.
  const SteadyTime mark = *service->pass_clock.lock();
  {
    auto contained = service->contained_mark.lock();
    if (*contained == mark) return;  // once per stall
    *contained = mark;
  }
  std::fprintf(stderr, "watchdog: %s; contained: the other tenants' loops go on\n", stuck_text.c_str());
  // The heal is written on a thread of its own: the watchdog never waits on
  // the heal log.
  std::string detail = fmt::format(
      "{}; the other tenants' loops made progress, so the daemon was not restarted for this one (its jobs and "
      "theirs kept running)",
      stuck_text);
  (void)spawn_named_thread(fmt::format("contain {}", service->tenant), [service, detail = std::move(detail)] {
    record_heal(*service, "loop.contained", service->tenant, detail);
  });
}

std::vector<StuckLoop> stalled_services(const std::vector<ServiceHandle>& services, std::chrono::nanoseconds bound) {
  std::vector<StuckLoop> stuck;
  for (const auto& s : services)
    if (auto text = loop_stall_note(*s, bound)) stuck.push_back({s, std::move(*text)});
  return stuck;
}

fs::path hang_record_path(const fs::path& home) { return home / "run" / "watchdog.json"; }

std::string hang_record_json(uint64_t at, const std::string& tenant, const std::string& why) {
  nlohmann::json ops = nlohmann::json::array();
  for (const auto& call : bound::outbound_calls_snapshot()) ops.push_back(outbound_op_value(call));
  nlohmann::json locks = bound::lock_registry_rows();
  std::string buf;
  base::JsonOut out(buf);
  out.begin_object();
  base::json_write_entry_u64(out, "at", at);
  base::json_write_entry_str(out, "tenant", tenant);
  base::json_write_entry_str(out, "why", why);
  base::json_write_entry_value(out, "ops", ops);
  base::json_write_entry_value(out, "locks", locks);
  out.end_object();
  return buf;
}

WatchdogAction watchdog_round(const fs::path& home, LoopServices& loops, std::chrono::nanoseconds bound) {
  // A copy is taken so that the list's lock is not held while the loops are examined.
  std::vector<ServiceHandle> services = *loops.services.lock();
  auto stuck = stalled_services(services, bound);
  if (stuck.empty()) return WatchdogAction::none;
  // With 1 of 3 loops stuck the daemon goes on; with 3 of 3, or the one loop of a single tenant,
  // this is false and the exit follows.
  if (stuck.size() < services.size()) {
    for (const auto& s : stuck) contain_stuck_loop(s.service, s.text);
    return WatchdogAction::contained;
  }
  // The record's tenant and reason are those of the first stuck loop, in service order.
  const StuckLoop& first = stuck.front();
  // A record that cannot be written does not stop the exit.
  (void)seam::write_file_atomic(hang_record_path(home),
                                hang_record_json(core::now_unix_secs(), first.service->tenant, first.text));
  std::fprintf(stderr, "watchdog: %s; exiting so the supervisor starts the daemon again\n", first.text.c_str());
  return WatchdogAction::exit;
}

Status start_watchdog_thread(const fs::path& home, std::shared_ptr<LoopServices> loops) {
  const auto bound = bound::seconds_as_duration(bound::current_deadlines().stall);
  return spawn_named_thread("watchdog", [home, loops = std::move(loops), bound] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      if (watchdog_round(home, *loops, bound) != WatchdogAction::exit) continue;
      // The job groups are stopped first because _exit runs no destructors or exit handlers that
      // could do it later.
      size_t groups = bound::stop_all_process_groups();
      if (groups > 0)
        std::fprintf(stderr, "watchdog: %zu job group(s) stopped; their checks run again from the store\n", groups);
      // _exit does not flush stdio buffers.
      std::fflush(stderr);
      ::_exit(kWatchdogExitStatus);
    }
  });
}

}  // namespace halvorix::daemon
