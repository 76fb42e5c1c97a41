#include "daemon/service/pass/state_since.hpp"

#include <nlohmann/json.hpp>

#include "daemon/service/pass/pass_state.hpp"

namespace halvorix::daemon {

namespace detail_state_since {

std::string text_member(const nlohmann::json& entry, const char* name) {
  if (!entry.is_object()) return {};
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace detail_state_since

void annotate_since(nlohmann::json& answer, const SinceTable& since) {
  using detail_state_since::text_member;
  if (!answer.is_array()) return;
  for (nlohmann::json& entry : answer) {
    if (!entry.is_object()) continue;
    auto it = since.find({text_member(entry, "repo"), text_member(entry, "from"), text_member(entry, "state")});
    if (it != since.end()) entry["since"] = it->second;
  }
}

void add_since(TenantService& service, nlohmann::json& answer) {
  auto since = repo_tables(service).move_state_since.lock();
  annotate_since(answer, *since);
}

std::map<std::string, std::vector<DriftEntry>> config_drift_table(TenantService& service) {
  return *repo_tables(service).config_drift_items.lock();
}

}  // namespace halvorix::daemon
