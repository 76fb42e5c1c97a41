/*
 * Converts the console's settings between the form the daemon works with and the stored record,
 * and moves records and claims to and from JSON text. It also reads single entries of the
 * console's tenant list, leaving out what does not fit.
 */
#include "daemon/cloud/console_records.hpp"

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

ConsoleLink console_link_of(const ConsoleConfig& config) {
  ConsoleLink link;
  link.ceiling = config.operate ? Ceiling::operate : Ceiling::read;
  if (config.issuer) link.issuer = Issuer{*config.issuer};
  return link;
}

ConsoleConfig console_config_of(const ConsoleLink& link) {
  ConsoleConfig config;
  config.operate = link.ceiling == Ceiling::operate;
  // The variant has one alternative, so std::get cannot throw; with a second kind of issuer this
  // line would need a case for it.
  if (link.issuer) config.issuer = std::get<ConsolePin>(*link.issuer);
  return config;
}

std::string console_link_text(const ConsoleLink& link) { return base::to_json_pretty(link); }

std::string console_claims_text(const std::vector<ConsoleClaim>& claims) { return base::to_json_pretty(claims); }

Result<ConsoleLink> read_console_link(std::string_view text) { return base::from_json<ConsoleLink>(text); }

Result<std::vector<ConsoleClaim>> read_console_claims(std::string_view text) {
  return base::from_json<std::vector<ConsoleClaim>>(text);
}

std::optional<ConsoleTenant> console_tenant_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto name = entry.find("name");
  if (name == entry.end() || !name->is_string() || !seam::parse_tenant_id(name->get<std::string>()))
    return std::nullopt;
  ConsoleTenant out;
  out.tenant = name->get<std::string>();
  // A whole number built in code may be held as signed, so 5 is taken in either form. -1 or 2.5
  // leaves `alarms` empty but keeps the entry.
  if (auto a = entry.find("alarms"); a != entry.end() && a->is_number_integer() &&
                                      (a->is_number_unsigned() || a->get<int64_t>() >= 0))
    out.alarms = a->get<uint64_t>();
  if (auto o = entry.find("online"); o != entry.end() && o->is_boolean()) out.online = o->get<bool>();
  return out;
}

}  // namespace halvorix::daemon
