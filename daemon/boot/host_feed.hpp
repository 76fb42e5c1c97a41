#pragma once
// The host feed: the install's own stream of alarm events. Each watch looks
// at the install's alarms now (gathered over every tenant) and records a
// `raised` event for an alarm that started and a `cleared` event for one that
// ended, each with a stable id counting up from 1; a watcher given `since`
// waits (at most 25 s, and at most its `wait`) for events after it.
//
// One feed a home in this process, under a leaf lock. Called by the host op
// `host_watch`.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "bound/checked_lock.hpp"
#include "daemon/boot/host_alarms.hpp"

namespace halvorix::daemon {

struct HostFeedEvent {
  uint64_t id = 0;
  uint64_t at = 0;
  bool raised = true;  // false: cleared
  HostAlarm alarm;
};

class HostFeed {
 public:
  // The answer form's version.
  static constexpr uint64_t kVersion = 1;
  // Events kept for late watchers.
  static constexpr size_t kKept = 1000;
  // The longest wait of a watch, in seconds.
  static constexpr uint64_t kMaxWaitSecs = 25;

  HostFeed() = default;

  // Brings the open alarms up to `alarms`: new ones raised, gone ones cleared.
  void record(const std::vector<HostAlarm>& alarms, uint64_t now);
  // {v, next, events}: the events after `since` (every kept one without it)
  // and the id to give as the next `since`. Without `since` it answers at
  // once; with it, it waits up to min(wait, 25) s for a first event, looking
  // at the alarms again through `look` about every second. A look that
  // fails ends the watch with its error.
  using Look = std::function<Result<std::vector<HostAlarm>>()>;
  Result<nlohmann::json> watch(std::optional<uint64_t> since, uint64_t wait_secs, const Look& look, uint64_t now);

 private:
  nlohmann::json answer_after(uint64_t since) const;  // under the lock
  uint64_t last_id() const;                            // under the lock

  mutable bound::CheckedMutex mu_{65535};
  std::map<std::pair<std::string, std::string>, HostAlarm> open_;
  std::deque<HostFeedEvent> events_;
  uint64_t next_id_ = 1;
};

// The feed of a home in this process, made on first use.
std::shared_ptr<HostFeed> host_feed_for(const std::filesystem::path& home);

}  // namespace halvorix::daemon
