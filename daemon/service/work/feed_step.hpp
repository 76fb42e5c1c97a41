#pragma once
// The feed step: the tenant's alarms, recomputed on every request and with
// no memory of their own, become `raised` and `cleared` events of the feed
// (an alarm clears only after it has been gone two steps in a row); the
// raised ones are queued as notices for the tenant's hooks and a delivery
// run is started; now and then a `heartbeat` says the loop is alive. It
// first runs the incidents step. It runs at the end of every pass and from
// a `watch` reader that finds no step for two seconds; what it remembers
// lives under the feed lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::daemon {

struct TenantService;

void feed_step(TenantService& service);

// The feed's event kind of an alarm kind: `pause`, `stale`, `stall` or
// `alarm`.
std::string_view alarm_event_kind(std::string_view alarm);

// Whether an alarm kind is one of the standing kinds, kept whatever was
// asked for (and sent to the host's hooks even when the members see it).
bool is_standing_alarm_kind(std::string_view alarm);

// What an alarm's subject names: "acme/app #12" a repo and a change,
// "acme/app fix-x" a repo and a branch, a subject without "/" in its first
// word only a branch (the whole subject).
struct AlarmSubject {
  std::string repo;
  std::optional<uint64_t> change;
  std::string branch;
  friend bool operator==(const AlarmSubject&, const AlarmSubject&) = default;
};
AlarmSubject alarm_subject_parts(std::string_view subject);

// The heartbeat's interval: the longest of the last passes' durations, and
// at least 20 seconds.
inline constexpr uint64_t kHeartbeatFloorSecs = 20;

}  // namespace halvorix::daemon
