#include "daemon/service/judging/event_runs.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/name_helpers.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_event_runs {

std::string text_of(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An object whose fields read here, where present, have the record's types
// (absent ones take the record's defaults: empty, false, none).
bool reads_as_event_run(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  for (const char* key : {"repo", "to", "event", "state"})
    if (auto it = v.find(key); it != v.end() && !it->is_string()) return false;
  if (auto it = v.find("blocks"); it != v.end() && !it->is_boolean()) return false;
  if (auto it = v.find("reds"); it != v.end()) {
    if (!it->is_array()) return false;
    for (const auto& r : *it)
      if (!r.is_string()) return false;
  }
  return true;
}

std::vector<std::string> reds_of(const nlohmann::json& run) {
  std::vector<std::string> out;
  if (auto it = run.find("reds"); it != run.end() && it->is_array())
    for (const auto& r : *it) out.push_back(r.get<std::string>());
  return out;
}

bool fixed_by(const std::vector<std::string>& reds, const std::optional<MoveOutcomes>& outcomes) {
  if (!outcomes || !outcomes->complete || reds.empty() || outcomes->outcomes.empty()) return false;
  for (const std::string& red : reds) {
    const bool passes = std::any_of(outcomes->outcomes.begin(), outcomes->outcomes.end(), [&](const auto& o) {
      return o.first == red && (o.second == "green" || o.second == "reused");
    });
    if (!passes) return false;
  }
  return true;
}

}  // namespace detail_event_runs

std::string event_runs_prefix(std::string_view repo, std::string_view to) {
  return fmt::format("{}{}/{}/", kEventRunsPrefix, core::sanitize_name_dash(repo), core::sanitize_name_dash(to));
}

Result<std::vector<nlohmann::json>> list_event_runs(const seam::TenantStore& store, std::string_view prefix) {
  namespace d = detail_event_runs;
  auto keys = seam::store_list(store, prefix);
  if (!keys) return fail(std::move(keys.error()).context("listing {}", prefix));
  std::vector<nlohmann::json> runs;
  for (const std::string& key : *keys) {
    auto bytes = seam::store_read(store, key);
    if (!bytes) return fail(std::move(bytes.error()).context("reading {}", key));
    if (!*bytes) continue;
    nlohmann::json run = nlohmann::json::parse(**bytes, nullptr, false);
    if (!d::reads_as_event_run(run)) continue;
    runs.push_back(std::move(run));
  }
  std::stable_sort(runs.begin(), runs.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return std::make_tuple(d::text_of(a, "repo"), d::text_of(a, "to"), d::text_of(a, "event")) <
           std::make_tuple(d::text_of(b, "repo"), d::text_of(b, "to"), d::text_of(b, "event"));
  });
  return runs;
}

Result<std::vector<nlohmann::json>> list_event_runs(TenantService& service, std::string_view prefix) {
  return list_event_runs(service.tenant_store(), prefix);
}

std::optional<std::string> event_block_text_of(const Result<std::vector<nlohmann::json>>& runs, std::string_view repo,
                                               std::string_view to, const std::optional<MoveOutcomes>& outcomes) {
  namespace d = detail_event_runs;
  if (!runs)
    return fmt::format("blocked: the event results of {} could not be read ({}); moves land once they can", to,
                       runs.error().to_string());
  for (const nlohmann::json& run : *runs) {
    if (d::text_of(run, "repo") != repo || d::text_of(run, "to") != to) continue;
    if (!run.value("blocks", false) || d::text_of(run, "state") != "red") continue;
    const std::vector<std::string> reds = d::reds_of(run);
    if (d::fixed_by(reds, outcomes)) continue;
    return fmt::format("blocked: `{}` fails on {} ({}); PRs merge once it passes again, or at once if they fix it",
                       d::text_of(run, "event"), to, core::joined(reds, ", "));
  }
  return std::nullopt;
}

std::optional<std::string> event_block_text(const seam::TenantStore& store, std::string_view repo,
                                            std::string_view to, const std::optional<MoveOutcomes>& outcomes) {
  return event_block_text_of(list_event_runs(store, event_runs_prefix(repo, to)), repo, to, outcomes);
}

std::optional<std::string> event_block_text(TenantService& service, std::string_view repo, std::string_view to,
                                            const std::optional<MoveOutcomes>& outcomes) {
  return event_block_text(service.tenant_store(), repo, to, outcomes);
}

}  // namespace halvorix::daemon
