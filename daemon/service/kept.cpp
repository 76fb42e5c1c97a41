#include "daemon/service/kept.hpp"

#include <cstdio>
#include <map>
#include <string>

#include <fmt/core.h>

#include "base/json_write.hpp"

namespace halvorix::daemon {

namespace detail_kept {

std::string table_text(bound::Guarded<nlohmann::json>& table) {
  nlohmann::json copy;
  {
    auto t = table.lock();
    copy = *t;
  }
  if (!copy.is_array()) copy = nlohmann::json::array();
  return base::json_compact(copy);
}

}  // namespace detail_kept

std::string kept_key(std::string_view name) { return fmt::format("state/kept/{}.json", name); }

void save_kept_tallies(TenantService& service) {
  auto kept_texts = service.kept_files.lock();
  // Copied one table at a time, each under its own lock.
  std::map<std::string_view, std::string> texts;
  texts["approvals"] = detail_kept::table_text(service.approvals);
  texts["held"] = detail_kept::table_text(service.held);
  texts["arrived"] = detail_kept::table_text(service.arrived);
  texts["stops"] = detail_kept::table_text(service.stops);
  texts["pins"] = detail_kept::table_text(service.pins);
  texts["moots"] = detail_kept::table_text(service.moots);

  const seam::TenantStore store = service.tenant_store();
  for (std::string_view name : kKeptTables) {
    const std::string& text = texts[name];
    auto it = kept_texts->find(std::string(name));
    if (it != kept_texts->end() && it->second == text) continue;
    if (auto written = seam::store_write(store, kept_key(name), text); !written) {
      fmt::print(stderr, "halvorix: {}: {} not kept: {}\n", service.tenant, name, written.error().to_string());
      continue;
    }
    (*kept_texts)[std::string(name)] = text;
  }
}

}  // namespace halvorix::daemon
