/*
 * Runs one turn of a host's work loop and carries reports from attempt threads back to it. Threads
 * push messages into a mutex-guarded queue. A turn drains that queue, which frees slots and may
 * park new work, then steps the pressure controller and claims work until something stops it. The
 * slots and the parking time live in the scheduler and are touched only by the turn, without a
 * lock, so turns on one scheduler must not overlap.
 */
#include "daemon/pull/attempt_scheduler.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exec/load_sample.hpp"

namespace halvorix::daemon {

namespace detail_attempt_scheduler {

// Gives an empty string when `work` is no object, the key is missing or its value is not a string,
// so a malformed claim does not throw here.
std::string text_of(const nlohmann::json& work, const char* key) {
  if (!work.is_object()) return {};
  auto it = work.find(key);
  return it != work.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace detail_attempt_scheduler

void AttemptChannel::send(AttemptMessage message) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(message));
  }
  // Notified after the lock is released, so the woken receiver does not at once block on it.
  wake_.notify_one();
}

std::optional<AttemptMessage> AttemptChannel::try_receive() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  AttemptMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<AttemptMessage> AttemptChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The condition is checked before waiting and after each wake: a message already queued is
  // returned even when the deadline has passed, and a spurious wake is ignored.
  if (!wake_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return std::nullopt;
  AttemptMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void MeterPressure::update_processor_grant(std::chrono::steady_clock::time_point now) {
  const auto sample = exec::sample_machine_load();
  exec::update_grant(meter_, sample ? sample->cpu_pressure : std::nullopt,
                     sample ? sample->memory_pressure : std::nullopt, now);
}

// The output of the controller's last step; it stays the same until `update_processor_grant` runs
// again.
double MeterPressure::grant() const { return meter_.pid.last.output; }

std::string MeterPressure::pressure_figures() const {
  // The precision counts significant digits, not decimals: 0.1234 prints as 0.12 and 12.34 as 12.
  return fmt::format("{:.2} against a setpoint of {:.2}", meter_.pid.last.measurement, meter_.pid.last.setpoint);
}

ScheduleTurn schedule_host_attempts(AttemptScheduler& scheduler, const std::shared_ptr<HostContext>& context,
                                    PressureController& pressure, std::optional<AttemptMessage> received,
                                    uint64_t now) {
  ScheduleTurn turn;
  const auto take = [&](AttemptMessage m) {
    if (m.slot < scheduler.slots.size()) scheduler.slots[m.slot] = 0;
    // The later limit wins: reports of 1000 and 1600 park new work until 1600, in whichever order
    // they come.
    if (m.parked_until)
      scheduler.parked_until =
          scheduler.parked_until ? std::max(*scheduler.parked_until, *m.parked_until) : *m.parked_until;
    turn.messages.push_back(std::move(m));
  };
  if (received) take(std::move(*received));
  while (auto m = scheduler.messages->try_receive()) take(std::move(*m));

  // Checked after the messages are taken, so slots are freed while parked too. Work resumes once
  // `now` equals the limit.
  if (scheduler.parked_until) {
    if (now < *scheduler.parked_until) {
      turn.note = fmt::format("a runtime's usage limit: parked until {}", *scheduler.parked_until);
      return turn;
    }
    scheduler.parked_until.reset();
  }

  pressure.update_processor_grant(std::chrono::steady_clock::now());
  const double grant = pressure.grant();
  // Rounded down but never below one, so a loaded machine still makes progress: 3.7 gives 3, and
  // 0.4 or NaN gives 1. The finite test also keeps NaN and infinity out of the integer conversion.
  const uint64_t takes = std::isfinite(grant) && grant >= 1 ? uint64_t(std::floor(grant)) : 1;
  for (;;) {
    const uint64_t busy = uint64_t(std::count(scheduler.slots.begin(), scheduler.slots.end(), uint8_t(1)));
    if (busy >= takes) {
      turn.note = fmt::format("at capacity: {} attempt(s) running, and the machine takes {} now (CPU pressure {})",
                              busy, takes, pressure.pressure_figures());
      return turn;
    }
    auto claimed = context->claim_host_work();
    if (!claimed) {
      turn.note = claimed.error().to_string();
      return turn;
    }
    if (!*claimed) return turn;
    nlohmann::json claim = std::move(**claimed);
    const nlohmann::json work = claim.is_object() && claim.contains("work") ? claim["work"] : nlohmann::json();
    std::string repo = detail_attempt_scheduler::text_of(work, "repo");
    // Recorded before the start is tried, so the caller also sees a claim whose attempt failed to
    // start.
    turn.claims.emplace_back(repo, detail_attempt_scheduler::text_of(work, "from"));
    // Takes the lowest free slot and grows the list only when all are busy: 1,0,1 gives slot 1,
    // and 1,1 adds slot 2. The list never shrinks, since running attempts report by index.
    auto free = std::find(scheduler.slots.begin(), scheduler.slots.end(), uint8_t(0));
    const size_t slot = free == scheduler.slots.end() ? scheduler.slots.size() : size_t(free - scheduler.slots.begin());
    if (slot == scheduler.slots.size()) scheduler.slots.push_back(0);
    scheduler.slots[slot] = 1;
    // An attempt that cannot start gives its slot back; its claim is said.
    if (auto started = context->run_host_attempt(std::move(claim), slot, scheduler.messages, context); !started) {
      scheduler.slots[slot] = 0;
      turn.note = fmt::format("the attempt for {} could not start: {}", repo, started.error().to_string());
      return turn;
    }
  }
}

}  // namespace halvorix::daemon
