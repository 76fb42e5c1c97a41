#include "daemon/boot/notes.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/facts_log.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

void note_fact(TenantService& service, core::Fact fact) { (void)core::append_fact(store_handle(service), fact); }

seam::TenantStore store_handle(const TenantService& service) { return service.tenant_store(); }

std::string alarm_key(const AlarmNote& alarm) { return fmt::format("{} {}", alarm.name, alarm.subject); }

bool note_alarm_starts(std::map<std::string, uint64_t>& since, const std::vector<AlarmNote>& alarms, uint64_t now) {
  std::map<std::string, uint64_t> next;
  for (const auto& a : alarms) {
    const std::string key = alarm_key(a);
    auto it = since.find(key);
    next.emplace(key, it == since.end() ? now : it->second);
  }
  const bool changed = next != since;
  since = std::move(next);
  return changed;
}

std::vector<AlarmSince> alarms_joined_since(const std::vector<AlarmNote>& alarms,
                                            const std::map<std::string, uint64_t>& since) {
  std::vector<AlarmSince> out;
  for (const auto& a : alarms) {
    auto it = since.find(alarm_key(a));
    out.push_back(AlarmSince{a, it == since.end() ? 0 : it->second});
  }
  return out;
}

std::map<std::string, uint64_t> alarm_starts(TenantService& service, const std::vector<AlarmNote>& alarms,
                                             uint64_t now) {
  const seam::TenantStore ts = store_handle(service);
  std::map<std::string, uint64_t> since;
  if (auto bytes = seam::store_read(ts, kAlarmsSinceKey); bytes && *bytes)
    if (auto read = base::from_json<std::map<std::string, uint64_t>>(**bytes)) since = std::move(*read);
  if (note_alarm_starts(since, alarms, now)) (void)seam::store_write(ts, kAlarmsSinceKey, base::to_json(since));
  return since;
}

std::vector<AlarmSince> alarms_with_since(TenantService& service, const std::vector<AlarmNote>& alarms,
                                          uint64_t now) {
  return alarms_joined_since(alarms, alarm_starts(service, alarms, now));
}

std::vector<alarms::AlarmGroup> tenant_alarm_groups(TenantService& service, uint64_t now) {
  const std::vector<Alarm> report = alarms_report(service);
  return alarms::group_alarms(report, alarm_starts(service, report, now));
}

void publish_issue_item(TenantService& service, const IssueItem& issue, std::string_view kind, std::string_view text) {
  const std::string id = fmt::format("issue_item {} #{} {} {} {}", issue.repo, issue.number, kind,
                                     issue.holder.value_or(""), issue.change.value_or(0));
  nlohmann::json data = nlohmann::json::object();
  data["id"] = id;
  data["issue"] = issue.number;
  data["title"] = issue.title;
  data["url"] = issue.url;
  data["holder"] = issue.holder ? nlohmann::json(*issue.holder) : nlohmann::json(nullptr);
  data["change"] = issue.change ? nlohmann::json(*issue.change) : nlohmann::json(nullptr);
  events::publish_event(service, "issue_item", issue.repo, "", kind, text, issue.change, std::move(data));
}

}  // namespace halvorix::daemon
