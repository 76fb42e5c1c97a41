#pragma once
// The agent host: a machine holding an agent token works the install's work
// items itself. Its loop claims items (`claim`), runs an outside agent
// runtime on each in a checkout of the item's branch under a fresh home that
// holds only the runtime's login, rebuilds the agent's commits under the
// host's own identity, pushes them to the branch and reports the attempt
// (`report`); or passes the agent's question on (`ask`), hands the item back,
// or parks the whole host while the runtime's usage limit lasts. Each attempt
// runs on a thread of its own, as many at once as the machine takes by its
// processor pressure, and at least one. The install never runs an agent.
// Calls agent_prompt, agent_runtime and checkout_safety; the install is
// reached through the call the command line hands in. Called by `host join`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/host/agent_runtime.hpp"
#include "daemon/host/checkout_safety.hpp"
#include "daemon/host/runtime_fence.hpp"

namespace halvorix::daemon {

// One operation of the install with its arguments: the result's structured
// content, or "{op}: {message}" / "calling {op}: {cause}".
using InstallCall = std::function<Result<nlohmann::json>(std::string_view op, const nlohmann::json& args)>;

struct HostWorkConfig {
  std::string url;
  std::string token;  // also what an attempt home must never hold
  std::vector<std::string> repos;    // only these; empty: any the token reaches
  std::vector<std::string> runtime;  // the runtime's command line
  std::filesystem::path workdir;
  std::string clone_base;
  CommitIdentity identity;
  std::filesystem::path user_home;
  std::vector<std::string> credential_files;
  std::chrono::seconds time_limit{3600};
  InstallCall call;
  CredentialStore credential_store = platform_credential_store();
  // The runtime runs fenced from `user_home` and the dirs named here (the
  // client's own, whose saved logins hold the token): it sees the checkout
  // and the attempt home alone of them. A machine that cannot fence it runs
  // no attempt.
  RuntimeFence fence;
  // Set on every git command of an attempt (the authority the operator gave
  // the host, host_git_ca_env).
  EnvPairs git_env;
  // Set once the host is stopping: an attempt then starts nothing more, never
  // pushes, and leaves the hand-back to the loop.
  const std::atomic<bool>* stop = nullptr;
};

struct AttemptHandedBack {
  std::string text;
  // Given back before its runtime ran (the host could not check the branch
  // out, or set the attempt up): the host backs off before it claims again.
  bool before_run = false;
};
struct AttemptReported {
  std::string repo;
  std::string from;
  std::optional<std::string> pushed;
};
struct AttemptParked {
  uint64_t until = 0;
};
struct AttemptFailed {
  Error error;
};
using AttemptOutcome = std::variant<AttemptHandedBack, AttemptReported, AttemptParked, AttemptFailed>;

struct AttemptCost {
  std::optional<double> dollars;
  std::optional<uint64_t> tokens;
};

// What the machine takes now: attempts at once (the loop takes its floor,
// at least one), and the pressure figures the capacity status shows.
struct MachineTakes {
  double takes = 1;
  std::optional<double> cpu_pressure;  // percent
  double setpoint = 0;                 // percent
};
using CapacitySampler = std::function<MachineTakes()>;
// This machine's processor-grant controller, sampled at each call.
CapacitySampler machine_capacity_sampler();

// Finished attempts, tagged with their place: many senders, one receiver.
class AttemptResults {
 public:
  void send(size_t place, AttemptOutcome outcome);
  std::optional<std::pair<size_t, AttemptOutcome>> try_take();
  std::optional<std::pair<size_t, AttemptOutcome>> wait_for(std::chrono::nanoseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<size_t, AttemptOutcome>> queue_;
};

// After the first attempt in a row given back before its runtime ran, the
// host waits this long before it claims again, twice as long after each
// further one, at most kHostBackoffMaxSecs.
inline constexpr uint64_t kHostBackoffFirstSecs = 30;
inline constexpr uint64_t kHostBackoffMaxSecs = 900;
uint64_t host_backoff_secs(uint32_t failures_in_a_row);

struct HostWorkState {
  bool parked = false;
  uint64_t park_until = 0;
  // Attempts in a row given back before their runtime ran, and the time
  // (unix seconds) before which the host claims nothing for it.
  uint32_t failures = 0;
  uint64_t backoff_until = 0;
  // The items of the busy places, (repo, from) by place: handed back when
  // the host stops.
  std::map<size_t, std::pair<std::string, std::string>> claimed;
  // Unix seconds now; the clock unless a test says otherwise.
  std::function<uint64_t()> now = nullptr;
  std::vector<uint8_t> places;  // 1 busy, 0 free; only grows
  std::shared_ptr<AttemptResults> results = std::make_shared<AttemptResults>();
  // Starts one attempt; a thread of its own unless a test says otherwise.
  // An error when it cannot be started.
  std::function<Status(std::function<void()>)> start = nullptr;
};

struct TurnReport {
  std::vector<std::pair<std::string, std::string>> claimed;  // (repo, from)
  size_t running = 0;                                         // busy places after the turn
  std::vector<AttemptOutcome> outcomes;
  std::optional<std::string> status;
};

// One turn of the loop: takes the finished attempts, honours a park, and
// claims and starts attempts while the machine takes more.
TurnReport host_work_turn(HostWorkState& state, const std::shared_ptr<const HostWorkConfig>& config,
                          const CapacitySampler& sampler, std::optional<std::pair<size_t, AttemptOutcome>> received);
// One finished attempt, or none once `wait` passed.
std::optional<std::pair<size_t, AttemptOutcome>> wait_attempt_result(HostWorkState& state,
                                                                     std::chrono::nanoseconds wait);

// The printed lines of a turn ("host: ..."), given the status printed last
// (updated).
std::string turn_lines(const TurnReport& turn, std::optional<std::string>& last_status);

// The claim answer with work, or none with the install's last reason.
struct Claimed {
  std::optional<nlohmann::json> claim;
  std::optional<std::string> reason;
};
Result<Claimed> claim_work(const HostWorkConfig& config);

// The checkout of a place: the repo's name with "/" as "__", and "__{place}"
// past place 0.
std::filesystem::path attempt_checkout(const HostWorkConfig& config, std::string_view repo, size_t place);

// The fence of the config's runtimes: its hidden dirs, the user's home first.
RuntimeFence attempt_fence(const HostWorkConfig& config);

// The body of an attempt's thread.
AttemptOutcome run_claimed_attempt(const HostWorkConfig& config, const nlohmann::json& claim, size_t place);

// Gives back every item of a busy place (a report that counts no attempt),
// as a host that stops does: none stays claimed at the install.
void hand_back_claims(HostWorkState& state, const HostWorkConfig& config, std::string_view why);
inline constexpr std::string_view kHostStopped = "the host stopped: the item goes back to the install";

// The loop, for ever (until `stop` is set, when it ends the attempts' child
// processes and hands their items back): gives only an error of its start.
Status run_host_work(std::shared_ptr<const HostWorkConfig> config, std::chrono::nanoseconds wait,
                     std::FILE* out = stdout, const std::atomic<bool>* stop = nullptr,
                     CapacitySampler sampler = nullptr);

inline constexpr std::string_view kWorkDirInsideRepo = "the host's work dir must not be or contain the repo it runs from";

}  // namespace halvorix::daemon
