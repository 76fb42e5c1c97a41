/*
 * Turns a link address into the webhook address on the same host, by cutting the string alone and
 * contacting nothing.
 */
#include "daemon/cloud/link_file.hpp"

#include <fmt/core.h>

namespace halvorix::daemon {

std::optional<std::string> relay_hook_url(std::string_view link) {
  const size_t sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = link.substr(0, sep);
  std::string_view web;
  if (scheme == "ws") web = "http";
  else if (scheme == "wss") web = "https";
  else return std::nullopt;
  const std::string_view rest = link.substr(sep + 3);
  constexpr std::string_view marker = "/cloud/link/";
  const size_t at = rest.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return fmt::format("{}://{}/cloud/hook/{}", web, rest.substr(0, at), rest.substr(at + marker.size()));
}

}  // namespace halvorix::daemon
