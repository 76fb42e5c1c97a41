#pragma once
// A joined host's attempts: each claim of the install's work runs on a
// thread of its own in a numbered slot. One turn of the host's work loop
// takes what finished attempts reported, honours a runtime's usage limit
// that parks new work until a given time, then claims and starts work while
// the machine has room by its pressure controller. Called by the host's
// work loop, which prints the turn and does its own waiting between turns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "exec/cpu_grant.hpp"

namespace halvorix::daemon {

// What an attempt thread reports; `slot` is the attempt's slot number.
struct AttemptMessage {
  size_t slot = 0;
  // A runtime's usage limit: new work waits until then (unix seconds).
  std::optional<uint64_t> parked_until;
  std::string text;
};

// Many attempt threads send, the work loop receives.
class AttemptChannel {
 public:
  void send(AttemptMessage message);
  // A waiting message, without blocking.
  std::optional<AttemptMessage> try_receive();
  // The next message, waiting until the deadline at most.
  std::optional<AttemptMessage> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<AttemptMessage> queue_;
};
using AttemptSender = std::shared_ptr<AttemptChannel>;

// What the scheduler asks of the host: a claim of work from the install
// (none when there is none), and an attempt started on its own thread,
// never joined, which reports on `sender` when it ends.
class HostContext {
 public:
  virtual ~HostContext() = default;
  virtual Result<std::optional<nlohmann::json>> claim_host_work() = 0;
  // An error when the thread cannot be started.
  virtual Status run_host_attempt(nlohmann::json claim, size_t slot, AttemptSender sender,
                                  std::shared_ptr<HostContext> context) = 0;
};

// The machine's pressure controller as the scheduler steers by it.
class PressureController {
 public:
  virtual ~PressureController() = default;
  // One step with a fresh load sample of the machine at this time.
  virtual void update_processor_grant(std::chrono::steady_clock::time_point now) = 0;
  // The attempts the machine may run now, fractional.
  virtual double grant() const = 0;
  // The pressure figures that end the capacity note.
  virtual std::string pressure_figures() const = 0;
};

// The controller over a load meter and /proc's load samples.
class MeterPressure final : public PressureController {
 public:
  explicit MeterPressure(exec::LoadMeter& meter) : meter_(meter) {}
  void update_processor_grant(std::chrono::steady_clock::time_point now) override;
  double grant() const override;
  std::string pressure_figures() const override;

 private:
  exec::LoadMeter& meter_;
};

struct AttemptScheduler {
  std::optional<uint64_t> parked_until;
  AttemptSender messages = std::make_shared<AttemptChannel>();
  std::vector<uint8_t> slots;  // 1 busy, 0 free; a slot number is its index
};

struct ScheduleTurn {
  std::vector<AttemptMessage> messages;                   // in the order received
  std::vector<std::pair<std::string, std::string>> claims;  // (repo, from)
  std::optional<std::string> note;                        // why the turn stopped
};

// One turn at `now` (unix seconds), with the message the caller already
// received, if any.
ScheduleTurn schedule_host_attempts(AttemptScheduler& scheduler, const std::shared_ptr<HostContext>& context,
                                    PressureController& pressure, std::optional<AttemptMessage> received,
                                    uint64_t now);

}  // namespace halvorix::daemon
