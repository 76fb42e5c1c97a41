#pragma once
// The host alarm feed: the install's own alarms as a stream of events for
// the daemon's host. Each poll compares the alarms firing now with those it
// saw raised, records a `raised` event for an alarm that started and a
// `cleared` event for one that ended, each once, with a stable id, in a ring
// of the last 1,000 events numbered by `seq`; a poll given `since` waits (at
// most 25 s) for events numbered `since` or later. Everything is in memory:
// after a restart the alarms still firing are raised again.
//
// One feed a home in this process, all under one lock, with a wake-up on
// which polls wait. Called by the host op `host_watch` (the op layer and the
// web server).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "bound/checked_lock.hpp"

namespace halvorix::daemon {

// One event of the feed; written as its JSON object when handed out.
struct HostAlarmEvent {
  uint64_t seq = 0;
  bool raised = true;  // false: cleared
  std::string id;
  uint64_t at = 0;
  std::string name;
  std::string subject;
  std::string detail;                // raised only
  std::string tenants_json = "null";  // raised only: the alarm's `tenants`, as JSON text
};

struct HostAlarmFeed {
  // The answer form's version.
  static constexpr uint64_t kVersion = 1;
  // Events kept for late watchers.
  static constexpr size_t kKept = 1000;
  // The longest wait of a poll, in seconds.
  static constexpr uint64_t kMaxWaitSecs = 25;

  bound::CheckedMutex mu{65535};
  bound::CheckedCondVar wake;
  std::deque<HostAlarmEvent> events;  // oldest first
  uint64_t next = 1;                  // the `seq` the next event gets
  // (name, subject) of the alarms seen firing and not yet cleared, to the
  // id of their `raised` event.
  std::map<std::pair<std::string, std::string>, std::string> raised;
};

// Records the changes between the alarms raised so far and `alarms` (a JSON
// list of the install's alarms firing now: name, subject, since, detail,
// tenants) as events, and wakes every waiting poll when there are any.
void feed_host_alarms(HostAlarmFeed& feed, const nlohmann::json& alarms, uint64_t now);

// The install's alarms firing now, for the tenants the poll is over.
using HostAlarmList = std::function<nlohmann::json()>;

// {v, seq, kind, state, id, at, name, subject, [detail, tenants,] line}.
nlohmann::json host_alarm_event_json(const HostAlarmEvent& event);

// One poll: {v, next, events}. The alarms are fed first; without `since` it
// answers at once with `next` and no events; with it, the events numbered
// `since` or later, waiting up to min(wait, 25) s for a first one and
// feeding the alarms again after each wake-up.
nlohmann::json host_watch_op(HostAlarmFeed& feed, std::optional<uint64_t> since, uint64_t wait_secs,
                             const HostAlarmList& alarms, uint64_t now);

// The feed of a home in this process, made on first use.
std::shared_ptr<HostAlarmFeed> host_feed_for(const std::filesystem::path& home);

}  // namespace halvorix::daemon
