#pragma once
// Ref watching: the thread "pushes" polls the branch heads of each repo whose
// webhook is not delivering, with git "ls-remote" in the repo's bare mirror,
// at a rate a small controller adapts per repo (fast while the repo is busy
// or was just pushed to, slow when idle, stretched when the forge pushes
// back). It fetches the branches that matter, records each push with its
// detection lag (a `push` fact and a ring in memory) and marks the repo due
// with "push". `poke` polls one repo at once and keeps it hot for a while.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"

namespace halvorix::daemon {
struct TenantService;
struct Repo;
}  // namespace halvorix::daemon

namespace halvorix::daemon::events {

inline constexpr size_t kPushRingCapacity = 500;

// The watcher's tuning, from `poll.json` in the install's home. Durations
// are seconds.
struct PollSettings {
  bool enabled = true;
  double min = 5;
  double max = 60;
  double hot = 1;
  double hot_for = 15;
  double busy_for = 300;
  double attack = 1.0;
  double kp = 0.5;
  double ki = 0.01;
  double kd = 0.0;
  double i_clamp = 600;
  double backoff = 2.0;
  double backoff_cap = 16.0;
  double backoff_decay = 300;
  friend bool operator==(const PollSettings&, const PollSettings&) = default;
};

// Every default when the file is missing, unreadable or does not parse;
// then the bounds are kept (min >= 0.01, max >= min, ...).
PollSettings read_poll_settings(const std::filesystem::path& home);
PollSettings clamp_poll_settings(PollSettings s);

// The poll controller's state of one repo.
struct PollController {
  bool started = false;
  double last_step = 0;
  double interval = 60;
  double integral = 0;
  double last_error = 0;
  double stretch = 1.0;
  double hold_until = 0;
  double hot_until = 0;
};

// One controller step at `now` (seconds on the process clock): updates the
// state and gives the delay until the next poll.
double poll_controller_step(PollController& c, const PollSettings& s, double now, bool busy);

// Seconds since an instant fixed once per process (the watcher's clock).
double process_secs();

// What a watch record's state lock guards.
struct RefWatchState {
  // Branch -> head commit; none until the first listing since the start.
  std::optional<std::map<std::string, std::string>> heads;
  PollController controller;
  std::optional<uint64_t> last_full_listing;   // wall-clock ms
  std::map<std::string, uint64_t> listed_at;   // branch -> wall-clock ms
  uint64_t last_push_seen = 0;                 // wall-clock ms
  double next_poll = 0;                        // process seconds
  bool busy = false;
};

// One watched repo: the poll lock (600) serialises its polls; the state lock
// is a leaf.
struct RefWatch {
  // Made under the watch map's lock: nothing is locked here.
  explicit RefWatch(double max_interval) : state(65535, fresh(max_interval)) {}
  bound::CheckedMutex poll{600};
  bound::Guarded<RefWatchState> state;

 private:
  static RefWatchState fresh(double max_interval) {
    RefWatchState s;
    s.controller.interval = max_interval;
    return s;
  }
};

// One push seen.
struct PushSeen {
  std::string repo;
  std::string branch;
  std::string sha;
  uint64_t pushed_at_ms = 0;
  uint64_t seen_at_ms = 0;
  uint64_t ms = 0;
  std::string via;  // "watch" or "poke"
  friend bool operator==(const PushSeen&, const PushSeen&) = default;
};

struct RepoPolling {
  double every_secs = 0;
  bool busy = false;
  double stretched = 1;
  friend bool operator==(const RepoPolling&, const RepoPolling&) = default;
};

struct PushSeenSummary {
  uint64_t pushes = 0;
  uint64_t p50_ms = 0;
  uint64_t p95_ms = 0;
  uint64_t max_ms = 0;
  std::vector<PushSeen> recent;  // newest first, at most 10
  std::map<std::string, RepoPolling> polling;
};

// What one poll found: the branches whose head changed, in name order, and
// whether the remote's heads were listed.
struct WatchResult {
  std::vector<std::string> changed;
  bool asked = false;
  friend bool operator==(const WatchResult&, const WatchResult&) = default;
};

// The answer of `poke`.
struct PokeAnswer {
  std::string repo;
  std::optional<std::string> branch;
  std::vector<std::string> changed;
  bool asked = false;
};

// True when the error text looks like a forge rate limit.
bool looks_rate_limited(std::string_view text);
// Not empty, not beginning with "-", "." or "/", no "..", no trailing "/",
// only ASCII letters, digits and "-_./" (the service's rule).
bool is_safe_ref_name(std::string_view name);
// "refs/heads/<target>" for a repo that reads its branch files from each
// target, else "refs/heads/<config branch>".
std::string config_ref(const Repo& repo, std::string_view target);

// The repo's watch record, made when missing.
std::shared_ptr<RefWatch> watch_record_for(TenantService& service, std::string_view repo,
                                           const PollSettings& settings);
// Polls one repo (all branches, or the one given).
Result<WatchResult> watch_pushes(TenantService& service, const Repo& repo, const std::optional<std::string>& branch,
                                 bool poke, double now);
// One round of the thread "pushes" over the given repos at `now`.
void pushes_round(TenantService& service, const std::vector<Repo>& repos, double now);
// The thread "pushes": never returns while the service runs.
void pushes_loop(std::shared_ptr<TenantService> service);
// The `poke` operation.
Result<PokeAnswer> poke_refs(TenantService& service, std::string_view repo, const std::optional<std::string>& branch);
// The ring's lags and each watched repo's polling, for the health view.
PushSeenSummary push_seen_summary(TenantService& service);

}  // namespace halvorix::daemon::events

namespace halvorix::base {

template <>
struct Shape<daemon::events::PollSettings> {
  using S = daemon::events::PollSettings;
  static constexpr std::string_view name = "Gains";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{
      key("enabled", &S::enabled),   key("min", &S::min),
      key("max", &S::max),           key("hot", &S::hot),
      key("hot_for", &S::hot_for),   key("busy_for", &S::busy_for),
      key("attack", &S::attack),     key("kp", &S::kp),
      key("ki", &S::ki),             key("kd", &S::kd),
      key("i_clamp", &S::i_clamp),   key("backoff", &S::backoff),
      key("backoff_cap", &S::backoff_cap), key("backoff_decay", &S::backoff_decay)};
};

template <>
struct Shape<daemon::events::PushSeen> {
  using P = daemon::events::PushSeen;
  static constexpr std::string_view name = "PushSeen";
  static constexpr auto keys = KeyList{key("repo", &P::repo),
                                          key("branch", &P::branch),
                                          key("sha", &P::sha),
                                          key("pushed_at_ms", &P::pushed_at_ms),
                                          key("seen_at_ms", &P::seen_at_ms),
                                          key("ms", &P::ms),
                                          key("via", &P::via)};
};

template <>
struct Shape<daemon::events::RepoPolling> {
  using R = daemon::events::RepoPolling;
  static constexpr std::string_view name = "RepoPolling";
  static constexpr auto keys =
      KeyList{key("every_secs", &R::every_secs), key("busy", &R::busy), key("stretched", &R::stretched)};
};

template <>
struct Shape<daemon::events::PushSeenSummary> {
  using S = daemon::events::PushSeenSummary;
  static constexpr std::string_view name = "PushSeenSummary";
  static constexpr auto keys =
      KeyList{key("pushes", &S::pushes), key("p50_ms", &S::p50_ms), key("p95_ms", &S::p95_ms),
                 key("max_ms", &S::max_ms), key("recent", &S::recent), key("polling", &S::polling)};
};

template <>
struct Shape<daemon::events::PokeAnswer> {
  using P = daemon::events::PokeAnswer;
  static constexpr std::string_view name = "PokeAnswer";
  static constexpr auto keys = KeyList{key("repo", &P::repo), key("branch", &P::branch),
                                          key("changed", &P::changed), key("asked", &P::asked)};
};

}  // namespace halvorix::base
