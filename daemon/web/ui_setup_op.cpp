/*
 * Turns one setup call into a checked Ui, a certificate and a ui entry, then answers with what now
 * holds. The arguments are laid over the recorded entry, read into a Ui field by field and handed
 * to ensure_ui_certificate; the entry is written once that succeeds, so a refused call leaves the
 * recorded one as it was. The answer comes last, from the same Ui and the certificate's leaf
 * record. A missing key, a null and a blank string all count as not given.
 */
#include "daemon/web/ui_setup_op.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_certificate.hpp"
#include "daemon/web/ui_setup.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_ui_setup_op {

using json = nlohmann::json;

bool blank_string(const json& v) { return v.is_string() && base::trim_unicode_space(v.get<std::string>()).empty(); }
bool absent(const json& args, const std::string& key) {
  // The key is looked for first because operator[] on a const json needs it to exist.
  return !args.contains(key) || args[key].is_null() || blank_string(args[key]);
}

std::optional<std::string> text_of(const json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_string()) return std::nullopt;
  std::string t(base::trim_unicode_space(args[key].get<std::string>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// The host is copied because inet_pton needs a terminated string; 16 bytes hold the larger IPv6
// form.
bool is_address(std::string_view host) {
  const std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Result<uint16_t> read_port(const json& args) {
  auto refuse = [] { return fail("`port` is a port, 1 to 65535"); };
  // 443 stands when no port is given or recorded. The value stays in 64 bits until the range
  // check, since 65979 cut straight to 16 bits would pass as 443.
  uint64_t n = 443;
  if (args.contains("port") && !args["port"].is_null() && !blank_string(args["port"])) {
    const json& p = args["port"];
    // A whole number of either JSON integer kind (a caller in this process
    // builds a signed one); a negative one is refused below.
    if (p.is_number_integer()) {
      // The sign is tested before the unsigned read, which would turn -1 into
      // 18446744073709551615.
      if (!p.is_number_unsigned() && p.get<int64_t>() < 0) return refuse();
      n = p.get<uint64_t>();
    } else if (p.is_string()) {
      std::string_view t = base::trim_unicode_space(p.get<std::string>());
      if (t.starts_with('+')) t.remove_prefix(1);
      if (t.empty()) return refuse();
      n = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return refuse();
        // Leading zeros are digits like any; a value past the range stops here.
        n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'), 1'000'000);
      }
    } else {
      return refuse();  // negative, fractional, or no number
    }
  }
  if (n < 1 || n > 65535) return refuse();
  return static_cast<uint16_t>(n);
}

}  // namespace detail_ui_setup_op

using namespace detail_ui_setup_op;

Result<json> ui_setup_op(const std::filesystem::path& home, const json& given) {
  json args = given.is_object() ? given : json::object();
  // The recorded setup under what the call names; a new kind of
  // certificate drops the recorded names and files.
  const std::optional<Ui> recorded = read_ui_setup(home);
  // Going through ui_json gives the recorded values the same keys and words as the arguments, so
  // the two can be merged key by key.
  const json was = recorded ? ui_json(*recorded) : json::object();
  const bool kind_stays = absent(args, "cert") || (recorded && args["cert"] == was.value("cert", json()));
  for (auto it = was.begin(); it != was.end(); ++it) {
    const bool kind_bound = it.key() == "host" || it.key() == "cert_file" || it.key() == "key_file";
    if (kind_bound && !kind_stays) continue;
    // A null or blank argument is filled in here too, so it does not clear a recorded value.
    if (absent(args, it.key())) args[it.key()] = it.value();
  }
  Ui ui;
  const std::string reach = text_of(args, "reach").value_or("lan");
  const auto reach_word = base::from_word<Reach>(reach);
  if (!reach_word) return fail("`reach` is lan, localhost or link, not `{}`", reach);
  ui.reach = *reach_word;
  HX_ASSIGN(ui.port, read_port(args));
  const std::string cert = text_of(args, "cert").value_or("ip");
  const auto cert_word = base::from_word<Cert>(cert);
  if (!cert_word) return fail("`cert` is ip, hostname or files, not `{}`", cert);
  ui.cert = *cert_word;
  // cert_file and key_file stay unset for these two kinds, so ui_json leaves them out of the
  // entry.
  if (ui.cert != Cert::files) {
    ui.host = text_of(args, "host");
    if (ui.host) {
      const std::string first(base::trim_unicode_space(std::string_view(*ui.host).substr(0, ui.host->find(','))));
      if (ui.cert == Cert::ip && !is_address(first))
        return fail("`host` {} is not an IP address (cert ip; a name is cert hostname)", first);
      const bool name_chars = !first.empty() && std::all_of(first.begin(), first.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      });
      if (ui.cert == Cert::hostname && (is_address(first) || !name_chars))
        return fail("`host` {} is not a host name (cert hostname; an address is cert ip)", first);
    }
  } else {
    ui.host = text_of(args, "host");
    ui.cert_file = text_of(args, "cert_file");
    if (!ui.cert_file) return fail("cert files: `cert_file` is required");
    ui.key_file = text_of(args, "key_file");
    if (!ui.key_file) return fail("cert files: `key_file` is required");
  }
  // The certificate is made or loaded before anything is recorded.
  HX_ASSIGN(UiTls tls, ensure_ui_certificate(home, ui));
  // The file is read whole so that its other entries are written back with this one. The ui entry
  // is replaced, not merged, which is how dropped names and files leave it.
  std::map<std::string, json> setup = read_setup_json(home);
  setup["ui"] = ui_json(ui);
  json whole = json::object();
  for (auto& [k, v] : setup) whole[k] = std::move(v);
  HX_TRY(seam::write_file_atomic_mode(home / "setup.json", whole.dump(2), 0644));

  const bool private_ca = ui.cert != Cert::files;
  const std::string url = ui_url(ui);
  json leaf = private_ca && tls.leaf ? base::json_value_from_bytes(*tls.leaf).value_or(nlohmann::json::value_t::discarded) : json(nullptr);
  // The setup is already recorded at this point, so a leaf record that does not parse leaves null
  // fields in the answer instead of failing the call.
  if (leaf.is_discarded()) leaf = nullptr;
  auto leaf_int = [&](const char* key) -> std::optional<int64_t> {
    if (!leaf.is_object() || !leaf.contains(key) || !leaf[key].is_number_integer()) return std::nullopt;
    return leaf[key].get<int64_t>();
  };
  json answer = json::object();
  answer["url"] = url;
  answer["reach"] = std::string(base::to_word(ui.reach));
  answer["port"] = ui.port;
  answer["cert"] = std::string(base::to_word(ui.cert));
  answer["bind"] = fmt::format("{}:{}", ui.reach == Reach::lan ? "0.0.0.0" : "127.0.0.1", ui.port);
  const std::vector<std::string> names = private_ca ? ui_cert_names(ui) : std::vector<std::string>{};
  answer["names"] = private_ca ? json(names) : json(nullptr);
  answer["ca_fingerprint"] = private_ca && tls.ca ? json(tls.ca->fingerprint) : json(nullptr);
  const auto not_after = leaf_int("not_after");
  answer["not_after"] = not_after ? json(*not_after) : json(nullptr);
  // A leaf without issued_at gets its issue time from not_before plus one day (86400 s):
  // 1700000000 gives 1700086400. ui_tls_view derives it the same way, so the two must change
  // together.
  std::optional<int64_t> issued = leaf_int("issued_at");
  if (!issued)
    if (auto before = leaf_int("not_before")) issued = *before + 86400;
  answer["issued_at"] = issued ? json(*issued) : json(nullptr);
  answer["reason"] = leaf.is_object() && leaf.contains("reason") ? leaf["reason"] : json(nullptr);
  std::vector<std::string> said{fmt::format("UI: {}", url)};
  said.push_back(fmt::format("reached from: {}", ui.reach == Reach::lan         ? "the LAN (every interface)"
                                                 : ui.reach == Reach::localhost ? "this machine only"
                                                                                : "this machine and the cloud link"));
  if (!private_ca) {
    said.push_back(fmt::format("certificate: {} (reloaded when it changes)", *ui.cert_file));
  } else {
    said.push_back(fmt::format("certificate: for {}, from this install's own CA, renewed on its own",
                               core::joined(names, ", ")));
    said.push_back(fmt::format("CA fingerprint (SHA-256): {}", tls.ca ? tls.ca->fingerprint : std::string()));
    said.push_back(fmt::format(
        "trust the CA once on each browser's machine: save {}/ca.crt as halvorix-ca.crt, check the fingerprint, then", url));
    said.push_back(
        "  macOS:   sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain halvorix-ca.crt");
    said.push_back("  Linux:   sudo cp halvorix-ca.crt /usr/local/share/ca-certificates/ && sudo update-ca-certificates");
    said.push_back("  Windows: certutil -addstore -f ROOT halvorix-ca.crt");
  }
  said.push_back("plain http answers this machine alone; every other caller is sent to https");
  answer["said"] = said;
  return answer;
}

}  // namespace halvorix::daemon
