/*
 * Compares the alarms of now with those of the previous steps, and publishes what was raised or
 * cleared as feed events. feed_step runs the incident step first, then collects the alarms,
 * updates the feed's active and fading maps under its lock, and publishes after the lock is
 * released. Raised alarms then go to the tenant's hooks as notices, and a heartbeat closes the
 * step when one is due. The maps live in the feed's shared state and carry each alarm's start time
 * from step to step.
 */
#include "daemon/service/work/feed_step.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/clock.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/hooks/hook_delivery.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/pass/loop_report.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/incident_step.hpp"
#include "daemon/supervise/update_told.hpp"

namespace halvorix::daemon {

namespace detail_feed_step {

using json = nlohmann::json;
using Key = std::pair<std::string, std::string>;

constexpr std::string_view kStallKinds[] = {
    "stall.loop",        "stall.flow",       "stall.live",       "pass.empty",    "promotion.blocked",
    "backend.isolation", "shadow.stall",     "backend.none",     "agents.none",   "wait.unexplained",
    "conflict.stalled",  "backend.environment", "check.unplaceable"};

// An alarm that was neither active nor fading at the last step; since is the time of the step that
// first saw it.
struct Raised {
  Alarm alarm;
  uint64_t since = 0;
};
// Holds only the key and the start time, because the alarm itself, with its detail, is no longer
// in the current list when it clears.
struct Cleared {
  Key key;
  uint64_t since = 0;
};

// Raised and cleared ids of one alarm differ only in their end: stall.loop on x/y since 1000 gives
// alarm:stall.loop:x/y:1000:raised and later the same with cleared. A new raising has a new since
// and so a new id.
std::string alarm_id(std::string_view kind, std::string_view subject, uint64_t since, std::string_view end) {
  return fmt::format("alarm:{}:{}:{}:{}", kind, subject, since, end);
}

json alarm_data(std::string_view kind, std::string_view subject, uint64_t since, std::string_view end) {
  return json{{"id", alarm_id(kind, subject, since, end)},
              {"alarm", std::string(kind)},
              {"subject", std::string(subject)},
              {"since", since}};
}

// The alarms of now: the members' list of the report, and the update
// pause while one is fresh. A list that cannot be built is empty.
std::vector<Alarm> current_alarms(TenantService& service) {
  std::vector<Alarm> alarms;
  // If the names in use cannot be read, the report's alarms are skipped, but the update pause
  // below is still checked.
  if (auto compute = compute_names_in_use(service))
    alarms = alarms_for_members(service, alarms_report(service), *compute);
  if (pause_marker_fresh(service.home))
    alarms.push_back(Alarm{"update.pause", service.tenant,
                           "an update is swapping the daemon in; nothing new starts until it resumes"});
  return alarms;
}

void publish_alarm(TenantService& service, std::string_view kind, std::string_view subject, std::string_view state,
                   std::string detail, uint64_t since) {
  const AlarmSubject parts = alarm_subject_parts(subject);
  events::publish_event(service, alarm_event_kind(kind), parts.repo, parts.branch, state, detail, parts.change,
                        alarm_data(kind, subject, since, state));
}

// The raised alarms as notices for the tenant's hooks; a delivery run is
// started whenever the tenant has a hook.
void queue_alarm_notices(TenantService& service, const std::vector<Raised>& raised) {
  auto hooks = hooks::read_tenant_hooks(service);
  if (!hooks || hooks->hooks.empty()) return;
  const uint64_t now = core::now_unix_secs();
  for (const Raised& r : raised) {
    const Alarm& a = r.alarm;
    // These two are left out of the notices only; their feed events have already been published by
    // feed_step.
    if (a.name == "hook.dead" || a.name == "ladder.exhausted") continue;
    // The name is tested first, so first_telling is asked for update.available alone; a no drops
    // the notice but not the feed event.
    if (a.name == "update.available" && !first_telling(service.home, service.tenant, a.subject, service.version))
      continue;
    events::HookNotice notice;
    notice.event = a.name;
    notice.tenant = service.tenant;
    notice.title = fmt::format("{} {}", a.name, a.subject);
    notice.body = a.detail;
    std::string_view word = a.subject;
    // A subject of nothing but blanks gives npos, which the min turns into the full length, since
    // removing more than the view holds is undefined.
    word.remove_prefix(std::min(word.find_first_not_of(" \t\r\n"), word.size()));
    word = word.substr(0, word.find_first_of(" \t\r\n"));
    // The first word counts as a repo only if it has a slash: x/y main sets the repo to x/y, while
    // a subject such as loop leaves it unset.
    if (word.find('/') != std::string_view::npos) notice.repo = std::string(word);
    notice.payload = json{{"v", 1},
                          {"alarm", a.name},
                          {"subject", a.subject},
                          {"detail", a.detail},
                          {"since", r.since},
                          {"id", alarm_id(a.name, a.subject, r.since, "raised")}};
    // A notice that cannot be queued is recorded as a failed heal and the loop goes on with the
    // next.
    if (Status queued = hooks::queue_notice_for(service, *hooks, hooks::notice_of(notice), now); !queued)
      record_failed_heal(service, "hook.queue", a.name, queued.error().to_string());
  }
  hooks::start_hook_delivery(service.shared_from_this());
}

void heartbeat(TenantService& service) {
  uint64_t every = kHeartbeatFloorSecs;
  uint64_t last_pass = 0;
  {
    auto record = service.loop_record.lock();
    // The interval is the longest pass on record but at least the floor, so a tenant with slow
    // passes beats less often.
    for (uint64_t secs : record->pass_secs) every = std::max(every, secs);
    last_pass = record->last_pass_end;
  }
  // The interval is measured on the steady clock, so a change of the system time neither hastens
  // nor delays a beat; wall time is used only for the lag.
  const auto mono = std::chrono::steady_clock::now();
  {
    auto feed = events::events_of(service).feed.lock();
    // The first call only starts the timer: the first heartbeat comes a full interval later.
    if (!feed->last_heartbeat) {
      feed->last_heartbeat = mono;
      return;
    }
    if (mono - *feed->last_heartbeat < std::chrono::seconds(every)) return;
    // Set under the same lock as the test above, so two calls at once cannot both find the beat
    // due.
    feed->last_heartbeat = mono;
  }
  const uint64_t now = core::now_unix_secs();
  // A last pass ahead of the clock gives a lag of 0 where the unsigned subtraction would wrap.
  const uint64_t lag = now > last_pass ? now - last_pass : 0;
  const bool stale = loop_health(service).stale;
  events::publish_event(service, "heartbeat", "", service.tenant, "alive",
                        fmt::format("last pass {} s ago{}", lag, stale ? "; the projection is stale" : ""),
                        std::nullopt,
                        json{{"as_of", last_pass}, {"last_pass", last_pass}, {"lag", lag}, {"stale", stale},
                             {"every", every}});
}

}  // namespace detail_feed_step

// Maps an alarm name to the kind of its feed event; a name that matches none of the lists becomes
// a plain alarm. A new stall alarm therefore has to be added to kStallKinds, and separately to the
// list in is_standing_alarm_kind if it is to count as standing.
std::string_view alarm_event_kind(std::string_view alarm) {
  if (alarm == "update.pause" || alarm == "judging.paused") return "pause";
  if (alarm == "projection.stale") return "stale";
  for (std::string_view k : detail_feed_step::kStallKinds)
    if (k == alarm) return "stall";
  return "alarm";
}

bool is_standing_alarm_kind(std::string_view alarm) {
  static constexpr std::string_view kStanding[] = {
      "judging.paused",    "promotion.blocked",   "shadow.stall",      "backend.none",     "stall.loop",
      "stall.flow",        "stall.live",          "pass.empty",        "move.error",       "wait.unexplained",
      "backend.isolation", "backend.environment", "check.unplaceable", "conflict.stalled", "projection.stale",
      "agents.none",       "head.unseen",         "release.failed",    "landed.waiting",   "landed.failed",
      "change.unseen",     "ladder.exhausted",    "work.unclaimed",    "target.red"};
  return std::find(std::begin(kStanding), std::end(kStanding), alarm) != std::end(kStanding);
}

AlarmSubject alarm_subject_parts(std::string_view subject) {
  AlarmSubject out;
  const size_t space = subject.find(' ');
  const std::string_view head = subject.substr(0, space);
  // Without a slash in the first word there is no repo, and the whole subject, blanks included,
  // goes into branch.
  if (head.find('/') == std::string_view::npos) {
    out.branch = std::string(subject);
    return out;
  }
  out.repo = std::string(head);
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : subject.substr(space + 1);
  // Only a number that fills the rest is a change: x/y #12 and x/y #+12 give change 12 and no
  // branch, while x/y #12a gives the branch #12a. A number that decimal_whole does not accept also
  // stays as branch text.
  if (rest.starts_with('#')) {
    std::string_view digits = rest.substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                           [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits) {
      if (auto n = base::decimal_whole(digits)) {
        out.change = *n;
        return out;
      }
    }
  }
  out.branch = std::string(rest);
  return out;
}

void feed_step(TenantService& service) {
  namespace d = detail_feed_step;
  incident_step(service);
  const std::vector<Alarm> alarms = d::current_alarms(service);

  std::vector<d::Raised> raised;
  std::vector<d::Cleared> cleared;
  const uint64_t now = core::now_unix_secs();
  {
    // The old maps are taken and the new ones stored under one lock, so no other holder of it sees
    // the maps half updated.
    auto feed = events::events_of(service).feed.lock();
    feed->last_step = std::chrono::steady_clock::now();
    std::map<d::Key, uint64_t> old_active = std::move(feed->alarms_active);
    std::map<d::Key, uint64_t> old_fading = std::move(feed->alarms_fading);
    std::map<d::Key, uint64_t> active, fading;
    for (const Alarm& a : alarms) {
      d::Key key{a.name, a.subject};
      // Two alarms with the same name and subject count as one; the first in the list supplies the
      // detail.
      if (active.contains(key)) continue;
      uint64_t since = now;
      // An alarm already active or fading keeps its start time and is not raised again. Raised at
      // 1000, absent at 1060 and back at 1120, it is active since 1000 with no new event.
      if (auto it = old_active.find(key); it != old_active.end()) since = it->second;
      else if (auto f = old_fading.find(key); f != old_fading.end()) since = f->second;
      else raised.push_back(d::Raised{a, now});
      active.emplace(std::move(key), since);
    }
    // Absence from one step only moves an alarm to fading, with no event, so that a brief gap does
    // not produce a cleared and raised pair.
    for (const auto& [key, since] : old_active)
      if (!active.contains(key)) fading.emplace(key, since);
    // An alarm that was fading and is still absent is cleared, so clearing takes two steps in a
    // row without it. It is put in neither map, and if it returns later it is raised afresh with a
    // new start time.
    for (const auto& [key, since] : old_fading)
      if (!active.contains(key) && !fading.contains(key)) cleared.push_back(d::Cleared{key, since});
    feed->alarms_active = std::move(active);
    feed->alarms_fading = std::move(fading);
  }

  // Works from the local lists, since the feed lock has been released by now.
  for (const d::Raised& r : raised)
    d::publish_alarm(service, r.alarm.name, r.alarm.subject, "raised",
                     fmt::format("{}: {}", r.alarm.name, r.alarm.detail), r.since);
  for (const d::Cleared& c : cleared)
    d::publish_alarm(service, c.key.first, c.key.second, "cleared", c.key.first, c.since);

  // Comes after the events, so a hook notice follows the feed event that carries the same alarm
  // id.
  d::queue_alarm_notices(service, raised);
  d::heartbeat(service);
}

}  // namespace halvorix::daemon
