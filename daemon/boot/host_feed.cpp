#include "daemon/boot/host_feed.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace halvorix::daemon {

namespace detail_host_feed {

nlohmann::json event_json(const HostFeedEvent& e) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = e.id;
  out["at"] = e.at;
  out["kind"] = e.raised ? "raised" : "cleared";
  out["name"] = e.alarm.name;
  out["subject"] = e.alarm.subject;
  out["detail"] = e.alarm.detail;
  out["tenants"] = e.alarm.tenants;
  return out;
}

struct Feeds {
  bound::CheckedMutex mu{65535};
  std::map<std::string, std::shared_ptr<HostFeed>> by_home;
};

Feeds& feeds() {
  static auto* f = new Feeds();
  return *f;
}

}  // namespace detail_host_feed

void HostFeed::record(const std::vector<HostAlarm>& alarms, uint64_t now) {
  auto guard = mu_.lock();
  std::map<std::pair<std::string, std::string>, HostAlarm> current;
  for (const auto& a : alarms) current.emplace(std::pair{a.name, a.subject}, a);
  auto push = [&](bool raised, const HostAlarm& alarm) {
    events_.push_back(HostFeedEvent{next_id_++, now, raised, alarm});
    while (events_.size() > kKept) events_.pop_front();
  };
  for (const auto& [key, alarm] : open_)
    if (!current.contains(key)) push(false, alarm);
  for (const auto& [key, alarm] : current)
    if (!open_.contains(key)) push(true, alarm);
  open_ = std::move(current);
}

uint64_t HostFeed::last_id() const { return next_id_ - 1; }

nlohmann::json HostFeed::answer_after(uint64_t since) const {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : events_)
    if (e.id > since) events.push_back(detail_host_feed::event_json(e));
  nlohmann::json out = nlohmann::json::object();
  out["v"] = kVersion;
  out["next"] = last_id();
  out["events"] = std::move(events);
  return out;
}

Result<nlohmann::json> HostFeed::watch(std::optional<uint64_t> since, uint64_t wait_secs, const Look& look,
                                       uint64_t now) {
  HX_ASSIGN(std::vector<HostAlarm> alarms, look());
  record(alarms, now);
  if (!since) {
    auto guard = mu_.lock();
    return answer_after(0);
  }
  const auto limit = std::chrono::seconds(std::min(wait_secs, kMaxWaitSecs));
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      auto guard = mu_.lock();
      if (last_id() > *since || std::chrono::steady_clock::now() >= until) return answer_after(*since);
    }
    const auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(1)));
    HX_ASSIGN(std::vector<HostAlarm> again, look());
    record(again, core::now_unix_secs());
  }
}

std::shared_ptr<HostFeed> host_feed_for(const std::filesystem::path& home) {
  auto& f = detail_host_feed::feeds();
  auto guard = f.mu.lock();
  auto& feed = f.by_home[home.lexically_normal().string()];
  if (!feed) feed = std::make_shared<HostFeed>();
  return feed;
}

}  // namespace halvorix::daemon
