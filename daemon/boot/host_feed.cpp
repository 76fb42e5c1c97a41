/*
 * Turns successive lists of firing alarms into numbered events by comparing each list with the
 * `raised` map. There is no thread of its own here: alarms are looked at when `feed_host_alarms`
 * is called, which `host_watch_op` does before and after every wait. The feed's lock covers
 * `events`, `next` and `raised`; the alarm list is fetched before that lock is taken. The
 * process-wide registry has a separate lock for finding a home's feed.
 */
#include "daemon/boot/host_feed.hpp"

#include <chrono>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/release_lists.hpp"

namespace halvorix::daemon {

namespace detail_host_feed {

using Key = std::pair<std::string, std::string>;

// A member as text; missing or not text: "".
std::string text_of(const nlohmann::json& alarm, const char* key) {
  auto it = alarm.find(key);
  return it != alarm.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A `since` that is missing, negative or not an integer gives way to `now`; a fraction such as
// 12.5 counts as not an integer.
uint64_t since_of(const nlohmann::json& alarm, uint64_t now) {
  auto it = alarm.find("since");
  if (it == alarm.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0))
    return now;
  return it->get<uint64_t>();
}

// Under the feed's lock.
void feed_locked(HostAlarmFeed& feed, const nlohmann::json& alarms, uint64_t now) {
  // The alarms by (name, subject); of two alike the later one counts.
  std::map<Key, const nlohmann::json*> current;
  // `keys[i]` is read as the key of `alarms[i]`, so both lists must stay in step.
  const std::vector<core::TextPair> keys = core::alarm_subjects(alarms);
  for (size_t i = 0; i < keys.size(); ++i)
    if (alarms[i].is_object()) current[keys[i]] = &alarms[i];
  std::vector<HostAlarmEvent> built;
  for (const auto& [key, alarm] : current) {
    // An alarm already raised makes no second event, even when its `detail` or `since` has
    // changed.
    if (feed.raised.contains(key)) continue;
    HostAlarmEvent e;
    e.at = since_of(*alarm, now);
    // The start time sets two episodes of one alarm apart: name `disk`, subject `a`, since 500
    // gives `host-alarm:disk:a:500`, and its end gives `host-alarm:disk:a:500:cleared`.
    e.id = fmt::format("host-alarm:{}:{}:{}", key.first, key.second, e.at);
    e.name = key.first;
    e.subject = key.second;
    e.detail = text_of(*alarm, "detail");
    if (auto t = alarm->find("tenants"); t != alarm->end()) e.tenants_json = t->dump();
    feed.raised.emplace(key, e.id);
    built.push_back(std::move(e));
  }
  for (auto it = feed.raised.begin(); it != feed.raised.end();) {
    if (current.contains(it->first)) {
      ++it;
      continue;
    }
    HostAlarmEvent e;
    e.raised = false;
    e.id = it->second + ":cleared";
    e.at = now;
    e.name = it->first.first;
    e.subject = it->first.second;
    built.push_back(std::move(e));
    // Erased last, since the event's id, name and subject are copied out of this entry.
    it = feed.raised.erase(it);
  }
  // Numbers are given in the order of the ring, so `seq` rises without gaps; a watcher whose
  // `since` has dropped out of the ring gets what is left.
  for (auto& e : built) {
    e.seq = feed.next++;
    feed.events.push_back(std::move(e));
  }
  while (feed.events.size() > HostAlarmFeed::kKept) feed.events.pop_front();
  if (!built.empty()) feed.wake.notify_all();
}

// Reads `next`, so the caller holds the feed's lock. The watcher passes `next` back as `since` to
// go on without missing or repeating events.
nlohmann::json answer(const HostAlarmFeed& feed, nlohmann::json events) {
  return nlohmann::json{{"v", HostAlarmFeed::kVersion}, {"next", feed.next}, {"events", std::move(events)}};
}

struct Feeds {
  bound::CheckedMutex mu{65535};
  std::map<std::string, std::shared_ptr<HostAlarmFeed>> by_home;
};

Feeds& feeds() {
  static auto* f = new Feeds();
  return *f;
}

}  // namespace detail_host_feed

nlohmann::json host_alarm_event_json(const HostAlarmEvent& e) {
  nlohmann::json out = {{"v", HostAlarmFeed::kVersion}, {"seq", e.seq},      {"kind", "alarm"},
                        {"state", e.raised ? "raised" : "cleared"},          {"id", e.id},
                        {"at", e.at},                  {"name", e.name},    {"subject", e.subject}};
  if (e.raised) {
    out["detail"] = e.detail;
    // Parsed without exceptions; text that is not JSON becomes null.
    out["tenants"] = nlohmann::json::parse(e.tenants_json, nullptr, false);
    if (out["tenants"].is_discarded()) out["tenants"] = nullptr;
    out["line"] = fmt::format("raised {} {}: {}", e.name, e.subject, e.detail);
  } else {
    out["line"] = fmt::format("cleared {} {}", e.name, e.subject);
  }
  return out;
}

void feed_host_alarms(HostAlarmFeed& feed, const nlohmann::json& alarms, uint64_t now) {
  auto guard = feed.mu.lock();
  detail_host_feed::feed_locked(feed, alarms, now);
}

nlohmann::json host_watch_op(HostAlarmFeed& feed, std::optional<uint64_t> since, uint64_t wait_secs,
                             const HostAlarmList& alarms, uint64_t now) {
  using detail_host_feed::answer;
  feed_host_alarms(feed, alarms(), now);
  if (!since) {
    auto guard = feed.mu.lock();
    return answer(feed, nlohmann::json::array());
  }
  // Measured on the steady clock, so setting the wall clock doesn't stretch the wait. A
  // `wait_secs` of 60 counts as 25, and 0 answers after the first look.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::min(wait_secs, HostAlarmFeed::kMaxWaitSecs));
  for (;;) {
    {
      auto guard = feed.mu.lock();
      nlohmann::json events = nlohmann::json::array();
      for (const auto& e : feed.events)
        if (e.seq >= *since) events.push_back(host_alarm_event_json(e));
      const auto left = deadline - std::chrono::steady_clock::now();
      if (!events.empty() || left <= std::chrono::steady_clock::duration::zero())
        return answer(feed, std::move(events));
      // Woken by a poll that added events, or at the deadline.
      const uint64_t seen = feed.next;
      (void)feed.wake.wait_timeout_while(guard, left, [&] { return feed.next == seen; });
    }
    // Runs after the lock's scope has ended, because feeding takes the same lock, and with a fresh
    // time, as `now` may be 25 s old. An alarm that began during a lone poll's wait is found here
    // at the deadline and returned by the next pass.
    feed_host_alarms(feed, alarms(), core::now_unix_secs());
  }
}

// Normalising is by text alone: `/a/./b` and `/a/b` share a feed, while a symbolic link to the
// same directory gets another.
std::shared_ptr<HostAlarmFeed> host_feed_for(const std::filesystem::path& home) {
  auto& f = detail_host_feed::feeds();
  auto guard = f.mu.lock();
  auto& feed = f.by_home[home.lexically_normal().string()];
  if (!feed) feed = std::make_shared<HostAlarmFeed>();
  return feed;
}

}  // namespace halvorix::daemon
