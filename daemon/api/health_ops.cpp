// The status reads of a tenant: `health` (the loop's health and every status
// a person or an agent checks first, in one object), `alarms` (the alarms
// firing now), `events` (the last run of each `on:` event) and `releases`
// (the engine running and what went live). They shape what the owners of
// each member give and compute nothing of their own.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/build_version.hpp"
#include "base/file_read.hpp"
#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "bound/checked_lock.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/service/judging/event_runs.hpp"
#include "daemon/boot/side_threads.hpp"
#include "daemon/supervise/canary.hpp"
#include "daemon/api/api_helpers.hpp"
#include "daemon/api/capacity_answer.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/boot/notes.hpp"
#include "daemon/service/disk.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/update_pause.hpp"
#include "daemon/service/landed/landed_to_live.hpp"
#include "daemon/service/landed/releases_view.hpp"
#include "base/json_value.hpp"
#include "daemon/hooks/hooks_file.hpp"
#include "daemon/web/reach_check.hpp"
#include "daemon/service/pass/loop_report.hpp"
#include "daemon/service/pass/small_tests.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "daemon/service/work/agent_budget.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/webhook/registration.hpp"
#include "daemon/webhook/webhook_state.hpp"

namespace halvorix::daemon {

namespace detail_health_ops {

using json = nlohmann::json;

constexpr std::string_view kHooksKey = "config/hooks.yaml";
constexpr uint64_t kDaySecs = 86400;
// The window of `releases`, in days: 30 unless asked, never above 62.
constexpr uint64_t kDefaultDays = 30;
constexpr uint64_t kMostDays = 62;

std::string hooks_counted(uint64_t n) { return fmt::format("{} hook{}", n, n == 1 ? "" : "s"); }

// The hooks a hooks file declares; 0 for an empty file or one that does not
// read as a hooks file.
uint64_t hooks_in_file(std::string_view text) {
  auto parsed = hooks::parse_hooks_file(text);
  return parsed ? parsed->hooks.size() : 0;
}

// {own: {hooks, says}, operator: {hooks, says}}: the tenant's hooks
// (`config/hooks.yaml`) and the host's (`host-hooks.yaml` in the home).
nlohmann::json alarm_channels_report(TenantService& service) {
  std::string own_text;
  if (auto bytes = seam::store_read(service.tenant_store(), kHooksKey); bytes && *bytes)
    own_text = std::move(**bytes);
  const uint64_t own = hooks_in_file(own_text);
  const uint64_t host = hooks_in_file(hooks::read_host_hooks_text(service.home));
  const std::string own_says =
      own > 0 ? hooks_counted(own) + " sent its alarms as each starts"
              : "none: an alarm that starts (a failed release, a check no backend can run, judging paused) reaches "
                "nobody until someone reads `health`, `alarms` or `watch`; pick what to be told of on Project "
                "settings (/settings), or `halvorix call set_hooks`";
  const std::string host_says =
      host > 0 ? hooks_counted(host) +
                     " sent the install's alarms, and every tenant's that blocks its merge queue or a release, as "
                     "each starts"
               : "none: the install's own alarms, and every tenant's that blocks its merge queue or a release, reach "
                 "nobody until someone reads them; set the host's hooks (`halvorix call set_host_hooks`)";
  return nlohmann::json{{"own", {{"hooks", own}, {"says", own_says}}},
                        {"operator", {{"hooks", host}, {"says", host_says}}}};
}

// The `engine_history` entry of one swap line, or none when its `at` is not
// a whole number of seconds or lies before the window.
std::optional<json> swap_history_entry(const json& line, uint64_t from) {
  const json& at = base::json_member(line, "at");
  if (!at.is_number_unsigned() || at.get<uint64_t>() < from) return std::nullopt;
  auto text_or_null = [&](const char* key) {
    const json& v = base::json_member(line, key);
    return v.is_string() ? v : json();
  };
  const json& pause = base::json_member(line, "pause_secs");
  const json& rolled_back = base::json_member(line, "rolled_back");
  return json{{"version", text_or_null("to")},
              {"from", text_or_null("from")},
              {"at", at},
              {"rolled_back", rolled_back.is_boolean() && rolled_back.get<bool>()},
              {"pause_secs", pause.is_number() ? pause : json()}};
}

// The install's engine, since when it runs, and its swaps within the window
// (newest first): the supervisor's swap log alone.
json engine_report(const std::filesystem::path& home, uint64_t from) {
  std::vector<json> entries;
  for (const json& line : swap_log_lines(home))
    if (auto entry = swap_history_entry(line, from)) entries.push_back(std::move(*entry));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const json& a, const json& b) { return a["at"].get<uint64_t>() > b["at"].get<uint64_t>(); });
  json since = nullptr;
  for (const json& e : entries) {
    const json& version = e["version"];
    if (!e["rolled_back"].get<bool>() && version.is_string() && version.get<std::string>() == base::build_version()) {
      since = e["at"];
      break;
    }
  }
  return json{{"engine", std::string(base::build_version())},
              {"engine_since", since},
              {"engine_history", json(std::move(entries))}};
}

// The runs the service took over from the daemon it replaced, and those it
// gave up; null before its first pass read them back.
json adoption_report(TenantService& service) {
  const std::optional<AdoptionReport> report = *service.adoption.lock();
  if (!report) return nullptr;
  json adopted = json::array();
  for (const AdoptedRun& a : report->adopted)
    adopted.push_back(json{{"repo", a.repo},
                           {"move", a.move},
                           {"check", a.check ? json(*a.check) : json(nullptr)},
                           {"key", a.key ? json(*a.key) : json(nullptr)},
                           {"engine", a.engine},
                           {"elapsed", a.elapsed},
                           {"cancelled", a.cancelled}});
  return json{{"at", report->at}, {"engine", report->engine}, {"adopted", std::move(adopted)}, {"notes", report->notes}};
}

Result<json> health_op(const OpCall& call) {
  auto status_read = bound::status_read_enter();
  TenantService& service = *call.ctx.service;
  const uint64_t now = core::now_unix_secs();
  json answer = loop_report_to_json_value(loop_health(service));
  if (!answer.is_object()) answer = json::object();
  // The version this binary was stamped with, as /healthz says it: after an
  // update that is the release's number, not the one it was built as.
  answer["version"] = std::string(base::build_version());
  answer["pause"] = update_pause_section(service);
  answer["running"] = running_job_count(service);
  answer["adoption"] = adoption_report(service);
  // The side threads started beside the passes, by name.
  json side = json::object();
  for (const auto& [name, seen] : side_threads_of(service.tenant))
    side[name] = {{"running", seen.running},
                  {"started", seen.started},
                  {"last_started", seen.last_started},
                  {"last_ended", seen.last_ended}};
  answer["side_threads"] = std::move(side);
  answer["disk"] = disk_use_report(service);
  // How much room the machines have now and this machine's processor
  // pressure; null while the backends in force cannot be read.
  auto capacity = capacity_report(service);
  answer["capacity"] = capacity ? std::move(*capacity) : json(nullptr);
  answer["canary"] = canary_view(service.home, service.tenant);
  // Answers list object members in byte order of their keys, the rows'
  // members among them, whatever order the view built them in.
  answer["webhooks"] = json(webhook_status_view(webhook_state_of(service), now));
  // The repos whose forge has their landings go another way than a push.
  json landing = json::object();
  for (const auto& [repo, note] : push_merge_notes(service)) landing[repo] = {{"how", note.how}, {"says", note.says}};
  answer["landing"] = std::move(landing);
  answer["forge_budget"] = forge_budget_view(service);
  answer["agent_budget"] = agent_budget_view(service);
  answer["claim_backlog"] = claim_backlog_view(service, std::nullopt);
  answer["flow"] = flow_view(service, now);
  answer["reach"] = base::to_json_value(daemon::read_reach_record(service.home));
  answer["alarms"] = alarms_json(alarms_report(service));
  answer["alarm_channels"] = alarm_channels_report(service);
  answer["v"] = 1;
  return answer;
}

// The alarm groups, each with the time it started (kept in
// `alarms/since.json`).
json alarms_grouped_json(TenantService& service, const std::vector<Alarm>& alarms) {
  return alarms::alarm_groups_json(alarms::group_alarms(alarms, alarm_starts(service, alarms, core::now_unix_secs())));
}

Result<json> alarms_op(const OpCall& call) {
  auto status_read = bound::status_read_enter();
  TenantService& service = *call.ctx.service;
  return alarms::alarm_groups_json(tenant_alarm_groups(service, core::now_unix_secs()));
}

// The last run of each `on:` event on each target, as the trigger runs keep
// them; a record that does not read is passed over.
Result<json> events_op(const OpCall& call) {
  auto runs = list_event_runs(call.store, kEventRunsPrefix);
  if (!runs) return fail(op_invalid(runs.error().to_string()));
  json out = json::array();
  for (const EventRun& run : *runs) out.push_back(event_run_json(run));
  return out;
}

Result<json> releases_op(const OpCall& call) {
  // Clamped while still a number: any finite value, however large, counts.
  HX_ASSIGN(std::optional<double> days, arg_number(call.args, "days"));
  const uint64_t window =
      days ? static_cast<uint64_t>(std::clamp(std::trunc(*days), 1.0, double(kMostDays))) : kDefaultDays;
  const uint64_t now = core::now_unix_secs();
  const uint64_t from = now > window * kDaySecs ? now - window * kDaySecs : 0;
  TenantService& service = *call.ctx.service;
  json answer = engine_report(service.home, from);
  answer["releases"] = tenant_releases(service, from);
  answer["series"] = release_series_list(service);
  return answer;
}

constexpr OpArm kArms[] = {
    {"health", health_op},
    {"alarms", alarms_op},
    {"events", events_op},
    {"releases", releases_op},
};

}  // namespace detail_health_ops

std::span<const OpArm> health_op_arms() { return detail_health_ops::kArms; }

Result<nlohmann::json> alarms_answer(TenantService& service) {
  auto status_read = bound::status_read_enter();
  const std::vector<Alarm> report = alarms_report(service);
  auto compute = compute_names_in_use(service);
  if (!compute) return detail_health_ops::alarms_grouped_json(service, report);
  // The start times follow the whole report, so an alarm the members do not
  // see keeps its own.
  const std::map<std::string, uint64_t> since = alarm_starts(service, report, core::now_unix_secs());
  return alarms::alarm_groups_json(alarms::group_alarms(alarms_for_members(service, report, *compute), since));
}

}  // namespace halvorix::daemon
