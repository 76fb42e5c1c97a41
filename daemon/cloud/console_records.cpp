#include "daemon/cloud/console_records.hpp"

#include "base/json_write.hpp"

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
  if (link.issuer) config.issuer = std::get<ConsolePin>(*link.issuer);
  return config;
}

std::string console_link_text(const ConsoleLink& link) { return base::to_json_pretty(link); }

std::string console_claims_text(const std::vector<ConsoleClaim>& claims) { return base::to_json_pretty(claims); }

Result<ConsoleLink> read_console_link(std::string_view text) { return base::from_json<ConsoleLink>(text); }

Result<std::vector<ConsoleClaim>> read_console_claims(std::string_view text) {
  return base::from_json<std::vector<ConsoleClaim>>(text);
}

}  // namespace halvorix::daemon
