/*
 * Reads a tenant's two autofix switches from its store, starting from the defaults and replacing
 * those the file states as booleans.
 */
#include "core/autofix_settings.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"

namespace halvorix::core {

AutofixSettings read_autofix_settings(const seam::TenantStore& store) {
  AutofixSettings out;
  auto bytes = seam::store_read(store, "config/autofix.json");
  if (!bytes || !*bytes) return out;
  // A failed parse becomes a discarded value, which is no object, so the defaults stand.
  const auto doc = base::json_value_from_bytes(**bytes).value_or(nlohmann::json::value_t::discarded);
  if (!doc.is_object()) return out;
  if (auto on = doc.find("on"); on != doc.end() && on->is_boolean()) out.on = on->get<bool>();
  if (auto strict = doc.find("strict"); strict != doc.end() && strict->is_boolean()) out.strict = strict->get<bool>();
  return out;
}

}  // namespace halvorix::core
