/*
 * Creates, finds and lists tenants by their record in the store, edits a tenant's title, and links
 * a tenant to a relay. Adding a tenant checks the name against the reserved ones and the install's
 * backends, gives compute to a first tenant, writes the record and then wakes the boot loop.
 * Linking resolves the tenant, turns the relay's address into a link address, seals a fresh token
 * and records the address in `cloud.json`, which `read_cloud_link` reads back.
 */
#include "daemon/boot/tenants.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "daemon/boot/boot_round.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/boot/install_backends.hpp"
#include "daemon/record_readers.hpp"
#include "store/disk_store.hpp"
#include "exec/install_backends.hpp"
#include "daemon/tokens.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_tenants {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Neither set holds `@`, `:`, `[`, `?` or `%`, so a link address with user info, an IPv6 literal,
// a query or an escape is refused.
bool host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }
bool path_char(char c) { return host_char(c) || c == '_' || c == '/'; }

}  // namespace detail_tenants

Result<std::vector<std::string>> list_tenants(seam::Store& store) {
  // The tenants' records, without a walk of every tenant's files: the main
  // loop and the tasks thread ask every few seconds.
  HX_ASSIGN(std::vector<std::string> names, store::names_holding(store, "t", kTenantRecordKey));
  // `unique` drops only neighbouring repeats, so the sort must come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::vector<std::string>> list_tenants(const Home& home) { return list_tenants(*home.store); }

Result<seam::TenantId> read_tenant(seam::Store& store, std::string_view name) {
  HX_ASSIGN(seam::TenantId id, seam::parse_tenant_id(name));
  HX_ASSIGN(auto record, store.read(seam::tenant_key(id, kTenantRecordKey)));
  if (!record) return fail("no tenant `{0}` here (`halvorix tenant {0}` makes it)", name);
  return id;
}

Result<std::optional<seam::TenantId>> tenant_arg(seam::Store& store, const nlohmann::json& args) {
  if (!args.is_object()) return std::optional<seam::TenantId>{};
  auto it = args.find("tenant");
  // A missing, non-text or empty `tenant` means none was named, while a name without a record is
  // an error.
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::optional<seam::TenantId>{};
  HX_ASSIGN(seam::TenantId id, read_tenant(store, it->get_ref<const std::string&>()));
  return std::optional<seam::TenantId>(std::move(id));
}

Result<nlohmann::json> read_tenant_json(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kTenantRecordKey));
  if (!bytes) return nlohmann::json::object();
  auto read = base::json_value_from_bytes(*bytes);
  if (!read) return fail(std::move(read.error()).context("reading tenant.json"));
  return std::move(*read);
}

Result<std::optional<std::string>> read_tenant_title(const seam::TenantStore& store) {
  HX_ASSIGN(nlohmann::json record, read_tenant_json(store));
  // A record that is JSON but not an object counts as untitled here, though `write_tenant_title`
  // refuses it.
  if (!record.is_object()) return std::optional<std::string>{};
  auto it = record.find("title");
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::optional<std::string>{};
  return std::optional<std::string>(it->get<std::string>());
}

namespace detail_tenants {

bool unicode_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s) {
  size_t from = 0;
  while (from < s.size()) {
    const base::Utf8Char c = base::utf8_decode_at(s, from);
    if (!c.ok || !unicode_white(c.cp)) break;
    from += c.len;
  }
  // The end is found by scanning forwards, since characters are decoded from their first byte:
  // `kept` is the end of the last character that is not white space. For ` a b ` `from` is 1 and
  // `kept` is 4, giving `a b`; text of white space alone gives an empty view.
  size_t to = from, kept = from;
  while (to < s.size()) {
    const base::Utf8Char c = base::utf8_decode_at(s, to);
    to += c.len;
    if (!c.ok || !unicode_white(c.cp)) kept = to;
  }
  return s.substr(from, kept - from);
}

// A character below U+0020 or from U+007F to U+009F.
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const base::Utf8Char c = base::utf8_decode_at(s, i);
    if (c.ok && (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F))) return true;
    i += c.len;
  }
  return false;
}

}  // namespace detail_tenants

Result<std::optional<std::string>> write_tenant_title(const seam::TenantStore& store, std::string_view given) {
  // Trimming comes before the control check, so a line break at the end is dropped while one
  // inside the title is refused.
  const std::string_view title = detail_tenants::trim_unicode(given);
  if (detail_tenants::has_control(title)) return fail("a tenant's title is one line of plain text");
  HX_ASSIGN(nlohmann::json record, read_tenant_json(store));
  if (!record.is_object()) return fail("tenant.json is not an object");
  // Set at each write, as a missing record reads as an empty object without it.
  record["tenant"] = store.tenant.str();
  if (title.empty()) record.erase("title");
  else record["title"] = std::string(title);
  HX_TRY(seam::store_write(store, kTenantRecordKey, base::json_compact(record)));
  return read_tenant_title(store);
}

namespace detail_tenants_add {

Status write_new_tenant(const Home& home, std::string_view name) {
  if (name == "install")
    return fail("`{}` is the install's own account (the operator's tasks and secrets): name the tenant otherwise",
                name);
  if (name == "hub") return fail("`{}` is the hub's own name in the store: name the tenant otherwise", name);
  HX_ASSIGN(seam::TenantId id, seam::parse_tenant_id(name));
  // The install's backends that run each tenant as a user of its own must
  // give this one a name the system takes.
  HX_ASSIGN(auto backends, exec::load_backends(home.path));
  HX_TRY(check_run_as_for_tenant(backends, id.str()));
  // The install's first tenant gets the install's compute.
  HX_ASSIGN(std::vector<std::string> tenants, list_tenants(home));
  // The list was read before the new record is written, or the tenant would count itself. If the
  // compute cannot be set, the call ends with no record written, so this name is not yet a tenant.
  if (tenants.empty()) HX_TRY(set_compute_for_tenant(home.path, id.str(), true));
  const seam::TenantStore ts{id, home.store};
  // A stored record that is not JSON ends the call here and is not overwritten.
  HX_ASSIGN(std::optional<std::string> title, read_tenant_title(ts));
  // A record with a title keeps it, and its other keys, in the written form.
  if (title) {
    auto written = write_tenant_title(ts, *title);
    if (!written) return fail(std::move(written.error()));
    return ok();
  }
  nlohmann::json record = nlohmann::json::object();
  record["tenant"] = id.str();
  return seam::store_write(ts, kTenantRecordKey, base::json_compact(record));
}

}  // namespace detail_tenants_add

// A running daemon starts the tenant at once: its loop is woken.
Status add_tenant(const Home& home, std::string_view name) {
  HX_TRY(detail_tenants_add::write_new_tenant(home, name));
  // Woken only after the record is stored, so the loop can find the tenant.
  wake_boot_round();
  return ok();
}

// Splits the text by hand into scheme, host, port and path. After the scheme, `localhost:8443/a`
// gives host `localhost`, port 8443 and path `/a`; without a port the scheme's default stands, and
// without a slash the path is `/`.
Result<LinkAddress> parse_link_url(std::string_view text) {
  const std::string whole(text);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return fail("`{}` is not a wss:// address", whole);
  std::string_view scheme = text.substr(0, sep);
  LinkAddress out;
  if (scheme == "wss") {
    out.tls = true;
    out.port = 443;
  } else if (scheme == "ws") {
    out.tls = false;
    out.port = 80;
  } else {
    return fail("`{}` is not a wss:// address", whole);
  }
  std::string_view rest = text.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = authority;
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    host = authority.substr(0, colon);
    // A leading plus is accepted: `+80` reads as 80, while a lone `+` is refused as empty.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint32_t port = 0;
    std::string why;
    if (digits.empty()) why = "cannot parse integer from empty string";
    for (char c : digits) {
      if (c < '0' || c > '9') {
        why = "invalid digit found in string";
        break;
      }
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Tested after each digit, so `port` is at most 65535 before the next multiplication and
      // cannot overflow 32 bits: `65536` stops at its fifth digit.
      if (port > 65535) {
        why = "number too large to fit in target type";
        break;
      }
    }
    if (!why.empty()) return fail(Error(why).context(fmt::format("port in `{}`", whole)));
    out.port = static_cast<uint16_t>(port);
  }
  out.host = std::string(host);
  if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), detail_tenants::host_char) ||
      !std::all_of(out.path.begin(), out.path.end(), detail_tenants::path_char))
    return fail("`{}` is not a link address", whole);
  // The two names are compared as text, so another loopback name or address needs wss.
  if (!out.tls && out.host != "127.0.0.1" && out.host != "localhost")
    return fail("a link off this host is wss:// only");
  return out;
}

Result<std::string> link_url_for(std::string_view relay, std::string_view tenant) {
  std::string_view text = detail_tenants::trim(relay);
  while (text.ends_with('/')) text.remove_suffix(1);
  std::string url;
  // An http or https relay becomes a ws or wss link with the tenant's path added; other text is
  // taken as a finished link address, without the tenant. A relay on `localhost:8080/` for `acme`
  // gives `localhost:8080/cloud/link/acme`, its end slash already gone.
  if (text.starts_with("https://")) url = fmt::format("wss://{}/cloud/link/{}", text.substr(8), tenant);
  else if (text.starts_with("http://")) url = fmt::format("ws://{}/cloud/link/{}", text.substr(7), tenant);
  else url = std::string(text);
  // Parsed only for its checks: a plain http relay on another host fails here.
  HX_TRY(parse_link_url(url));
  return url;
}

Result<CloudLink> cloud_connect(const Home& home, std::string_view tenant, std::string_view relay) {
  HX_ASSIGN(seam::TenantId id, read_tenant(*home.store, tenant));
  HX_ASSIGN(std::string url, link_url_for(relay, id.str()));
  std::array<uint8_t, 32> raw{};
  if (auto drawn = store::fill_random(raw); !drawn) return fail("random: {}", drawn.error().root());
  // The 32 random bytes give 64 hex digits after the prefix. Each call draws a new token, so a
  // digest returned earlier does not match it.
  std::string token = "hvl_" + base::lower_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), 32));
  store::Scope scope;
  scope.repos = {"-"};
  // Sealed before the address is written: if this fails, `cloud.json` is left as it was.
  HX_TRY(home.secrets->put_secret(id, kCloudLinkSecret, token, scope));
  nlohmann::json config = nlohmann::json::object();
  config["url"] = url;
  HX_TRY(seam::store_write(seam::TenantStore{id, home.store}, "cloud.json", base::json_pretty(config)));
  return CloudLink{std::move(url), base::sha256_hex(token)};
}

Status cloud_disconnect(const Home& home, std::string_view tenant) {
  HX_ASSIGN(seam::TenantId id, read_tenant(*home.store, tenant));
  // The token goes first, so a failed removal returns with the link still recorded.
  HX_TRY(home.secrets->remove_secret(id, kCloudLinkSecret));
  // Overwritten with `null`, which `read_cloud_link` takes as unlinked.
  return seam::store_write(seam::TenantStore{id, home.store}, "cloud.json", "null");
}

}  // namespace halvorix::daemon

namespace halvorix::daemon {

Result<std::optional<std::string>> read_cloud_link(const seam::TenantStore& store) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, "cloud.json"));
  if (!bytes) return std::optional<std::string>();
  // A null document is no link; anything else must read as the link record.
  HX_ASSIGN(auto config, cloud_link_config_from_json(*bytes));
  if (!config) return std::optional<std::string>();
  return std::optional<std::string>(std::move(config->url));
}

}  // namespace halvorix::daemon
