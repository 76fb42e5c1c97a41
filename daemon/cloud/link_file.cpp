#include "daemon/cloud/link_file.hpp"

#include <openssl/rand.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_read.hpp"

namespace halvorix::daemon {

namespace detail_link_file {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace detail_link_file

Result<std::optional<CloudConfig>> read_cloud_link(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, "cloud.json"));
  if (!bytes) return std::optional<CloudConfig>();
  HX_ASSIGN(const nlohmann::json doc, base::json_value_from_bytes(*bytes));
  if (doc.is_null()) return std::optional<CloudConfig>();
  HX_ASSIGN(CloudConfig config, base::from_json_bytes<CloudConfig>(*bytes));
  return std::optional<CloudConfig>(std::move(config));
}

Result<LinkAddress> parse_link_url(std::string_view text) {
  using detail_link_file::ascii_alnum;
  const size_t sep = text.find("://");
  LinkAddress out;
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view() : text.substr(0, sep);
  if (scheme == "wss") {
    out.tls = true;
    out.port = 443;
  } else if (scheme == "ws") {
    out.port = 80;
  } else {
    return fail("`{}` is not a wss:// address", text);
  }
  const std::string_view rest = text.substr(sep + 3);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = authority;
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    host = authority.substr(0, colon);
    if (port.starts_with('+')) port.remove_prefix(1);
    uint16_t value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
      const std::string cause = port.empty()                            ? "cannot parse integer from empty string"
                                : ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                                        : "invalid digit found in string";
      return std::unexpected(Error(cause).context("port in `{}`", text));
    }
    out.port = value;
  }
  const bool path_ok = std::ranges::all_of(
      out.path, [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '/'; });
  const bool host_ok =
      !host.empty() && std::ranges::all_of(host, [](char c) { return ascii_alnum(c) || c == '-' || c == '.'; });
  if (!path_ok || !host_ok) return fail("`{}` is not a link address", text);
  out.host = std::string(host);
  if (!out.tls && out.host != "127.0.0.1" && out.host != "localhost") return fail("a link off this host is wss:// only");
  return out;
}

Result<std::string> link_url_for(std::string_view address, std::string_view tenant) {
  std::string_view a = detail_link_file::trim(address);
  while (a.ends_with('/')) a.remove_suffix(1);
  std::string out(a);
  if (a.starts_with("https://")) out = fmt::format("wss://{}/cloud/link/{}", a.substr(8), tenant);
  else if (a.starts_with("http://")) out = fmt::format("ws://{}/cloud/link/{}", a.substr(7), tenant);
  HX_TRY(parse_link_url(out));
  return out;
}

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

Result<std::string> make_link_token() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("random: the system's random source failed");
  return "hvl_" + base::lower_hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace halvorix::daemon
