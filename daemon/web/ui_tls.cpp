/*
 * Serves the UI over TLS and keeps its certificate current without a restart. start_ui_tls builds
 * one OpenSSL context whose certificate callback asks Keys for the current pair during the
 * handshake; renew_ui_tls later puts a new pair into Keys and updates the URL, CA, leaf record and
 * note beside it. The current_ functions and ui_tls_view read those under the state's lock and
 * return copies. note_bound_address belongs after the listener is bound, and ui_url_and_ca_pin
 * works from the home's files alone.
 */
#include "daemon/web/ui_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/record.hpp"
#include "daemon/boot/files.hpp"
#include "daemon/web/ui_address.hpp"

namespace halvorix::daemon {

namespace detail_ui_tls {

void say(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string library_error() {
  const unsigned long code = ERR_get_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  // Whatever is left in the thread's error queue is dropped, or the next failure could be reported
  // with a reason from this one.
  ERR_clear_error();
  return reason ? reason : "unknown error";
}

// OpenSSL calls this during the handshake: 1 lets it go on, 0 ends it. The shared pointer held
// here keeps the chain and key alive even if replace swaps them out meanwhile.
int pick_certificate(SSL* ssl, void* arg) {
  auto current = static_cast<const Keys*>(arg)->resolve();
  if (!current || current->chain.empty() || !current->key) return 0;
  if (SSL_use_certificate(ssl, current->chain.front().get()) != 1) return 0;
  // The key goes in after its certificate because OpenSSL then checks that the two match and fails
  // on a wrong pair.
  if (SSL_use_PrivateKey(ssl, current->key.get()) != 1) return 0;
  // SSL_add1_chain_cert appends, so a chain already set is cleared first. The loop starts at 1
  // because entry 0 is the leaf, and add1 takes its own reference, leaving ours to the
  // CertifiedKey.
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < current->chain.size(); ++i)
    if (SSL_add1_chain_cert(ssl, current->chain[i].get()) != 1) return 0;
  return 1;
}

int pick_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
  // The ALPN wire form: a length byte, 8, then the eight characters. It is static because the
  // chosen pointer may still point into it after the return.
  static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // The return value has to decide, since chosen can be set even without an overlap. A client
  // offering only h2 is turned away with an alert; one that sends no ALPN does not come through
  // here.
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace detail_ui_tls

Keys::Keys(CertifiedKey first) : current_(std::make_shared<const CertifiedKey>(std::move(first))) {}

std::shared_ptr<const CertifiedKey> Keys::resolve() const {
  auto reading = lock_.read();
  return current_;
}

void Keys::replace(CertifiedKey next) {
  auto fresh = std::make_shared<const CertifiedKey>(std::move(next));
  auto writing = lock_.write();
  // The swap leaves the old pair in fresh, which is destroyed after the lock guard, so it is
  // released outside the lock. A handshake still holding it keeps it alive.
  current_.swap(fresh);
}

Result<std::shared_ptr<ssl_ctx_st>> ui_tls_server_config(std::shared_ptr<Keys> keys) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return fail("the TLS server configuration: {}", detail_ui_tls::library_error());
  // The context keeps the keys it reads for as long as it lives.
  std::shared_ptr<ssl_ctx_st> ctx(raw, [keys](SSL_CTX* c) { SSL_CTX_free(c); });
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1)
    return fail("the TLS server configuration: {}", detail_ui_tls::library_error());
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_cb(raw, detail_ui_tls::pick_certificate, keys.get());
  SSL_CTX_set_alpn_select_cb(raw, detail_ui_tls::pick_protocol, nullptr);
  return ctx;
}

Result<std::shared_ptr<UiTlsState>> start_ui_tls(const fs::path& home, std::string_view bind) {
  namespace d = detail_ui_tls;
  Ui ui = read_ui_setup(home).value_or(default_ui_for_bind(bind));
  std::optional<std::string> note;
  auto tls = ensure_ui_certificate(home, ui);
  if (!tls) {
    if (ui.cert != Cert::files) return fail(std::move(tls.error()));
    const std::string first = tls.error().to_string();
    d::say(fmt::format("halvorix: the UI's own certificate does not load, the install's CA serves it meanwhile: {}",
                       first));
    // The host was recorded for the operator's certificate and may be a name, which does not fit
    // cert ip, so it is dropped along with the kind.
    ui.host.reset();
    ui.cert = Cert::ip;
    tls = ensure_ui_certificate(home, ui);
    if (!tls) return fail(std::move(tls.error()));
    // With the error text kept as the note, a renew_ui_tls that fails with the same text finds it
    // equal and stays quiet.
    note = first;
  } else {
    note = ui_setup_problem(home);
    if (note) d::say(fmt::format("halvorix: {}", *note));
  }
  auto keys = std::make_shared<Keys>(tls->certified);
  HX_ASSIGN(std::shared_ptr<ssl_ctx_st> config, ui_tls_server_config(keys));
  auto state = std::make_shared<UiTlsState>();
  state->config = std::move(config);
  state->home = home;
  state->bind = std::string(bind);
  state->keys = std::move(keys);
  // The URL has to be made before ui is moved into the state below.
  state->url = ui_url(ui);
  state->stamp = std::move(tls->stamp);
  state->ui = std::move(ui);
  state->ca = std::move(tls->ca);
  state->note = std::move(note);
  state->leaf = std::move(tls->leaf);
  return state;
}

void renew_ui_tls(UiTlsState& state) {
  namespace d = detail_ui_tls;
  Ui ui = read_ui_setup(state.home).value_or(default_ui_for_bind(state.bind));
  auto tls = ensure_ui_certificate(state.home, ui);
  if (!tls) {
    std::string text = tls.error().to_string();
    auto writing = state.lock.write();
    if (state.note != text) {
      d::say(fmt::format("halvorix: the UI keeps its last certificate: {}", text));
      state.note = std::move(text);
    }
    return;
  }
  std::string url = ui_url(ui);
  auto writing = state.lock.write();
  if (tls->stamp != state.stamp) {
    // The keys' lock is taken inside the state's, the order the lock levels ask for. An unchanged
    // stamp skips the swap, yet the fields below are still refreshed, as a new port in setup.json
    // changes the URL alone.
    state.keys->replace(tls->certified);
    d::say(fmt::format("halvorix: the UI's certificate is renewed ({})", url));
  }
  state.url = std::move(url);
  state.stamp = std::move(tls->stamp);
  state.ui = std::move(ui);
  state.ca = std::move(tls->ca);
  state.leaf = std::move(tls->leaf);
  std::optional<std::string> problem = ui_setup_problem(state.home);
  if (problem && problem != state.note) d::say(fmt::format("halvorix: {}", *problem));
  // No problem clears the note, so one that is solved and later comes back is said again.
  state.note = std::move(problem);
}

void note_bound_address(UiTlsState& state, std::string_view local) {
  if (parse_bind_addr(state.bind).second != 0 || read_ui_setup(state.home)) return;
  Ui ui = default_ui_for_bind(local);
  std::string url = ui_url(ui);
  auto writing = state.lock.write();
  // The bind is replaced too, or the next renewal would build its default Ui from port 0 again.
  state.bind = std::string(local);
  state.ui = std::move(ui);
  state.url = std::move(url);
}

std::string current_ui_url(const UiTlsState& state) {
  auto reading = state.lock.read();
  return state.url;
}

std::optional<std::string> current_ca_pem(const UiTlsState& state) {
  auto reading = state.lock.read();
  if (!state.ca) return std::nullopt;
  return state.ca->pem;
}

std::optional<std::string> current_ca_fingerprint(const UiTlsState& state) {
  auto reading = state.lock.read();
  if (!state.ca) return std::nullopt;
  return state.ca->fingerprint;
}

nlohmann::json ui_tls_view(const UiTlsState& state) {
  auto reading = state.lock.read();
  nlohmann::json leaf = nullptr;
  if (state.leaf)
    if (auto v = base::json_value_from_str(*state.leaf)) leaf = std::move(*v);
  auto leaf_key = [&](const char* key) -> nlohmann::json {
    if (!leaf.is_object() || !leaf.contains(key)) return nullptr;
    return leaf[key];
  };
  nlohmann::json issued_at = nullptr;
  if (auto v = leaf_key("issued_at"); v.is_number_integer()) issued_at = v;
  else if (auto nb = leaf_key("not_before"); nb.is_number_integer()) issued_at = nb.get<int64_t>() + 86400;
  // A JSON value keeps its keys in byte order, as every answer does.
  nlohmann::json view = nlohmann::json::object();
  view["url"] = state.url;
  view["reach"] = std::string(base::to_word(state.ui.reach));
  view["cert"] = std::string(base::to_word(state.ui.cert));
  view["private_ca"] = state.ca.has_value();
  view["ca_fingerprint"] = state.ca ? nlohmann::json(state.ca->fingerprint) : nlohmann::json();
  view["not_after"] = leaf_key("not_after");
  view["names"] = leaf_key("names");
  view["issued_at"] = issued_at;
  view["reason"] = leaf_key("reason");
  view["why"] = leaf_key("why");
  view["error"] = state.note ? nlohmann::json(*state.note) : nlohmann::json();
  view["note"] = state.ca ? "the UI's certificate is from this install's own CA: trust /ca.crt once on each browser's "
                            "machine (check its fingerprint)"
                          : "";
  return view;
}

JoinAddress ui_url_and_ca_pin(const fs::path& home) {
  JoinAddress out;
  auto ui = read_ui_setup(home);
  // The pin does not need a recorded Ui, only that none names the operator's files. A ca.crt that
  // is missing or holds no certificate leaves it unset.
  if (!ui || ui->cert != Cert::files)
    if (auto text = read_home_file(home / "tls" / "ca.crt"); text && *text)
      if (auto der = first_pem_certificate(**text)) out.ca_pin = ca_pin(*der);
  if (ui) out.url = ui_url(*ui);
  return out;
}

}  // namespace halvorix::daemon
