#include "daemon/pull/host_join.hpp"

#include "bound/fault_marks.hpp"
#include "core/context_texts.hpp"

#include <sched.h>

#include <cstdio>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "bound/ca_pin.hpp"
#include "bound/child_process.hpp"
#include "bound/http.hpp"
#include "core/clock.hpp"
#include "daemon/pull/join_tokens.hpp"
#include "exec/load_sample.hpp"
#include "forge/forge_helpers.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_host_join {

std::string error_body(std::string_view text) { return nlohmann::json{{"error", text}}.dump(); }

std::string trim_slashes(std::string_view url) {
  std::string u(url);
  while (u.ends_with('/')) u.pop_back();
  return u;
}

std::optional<uint32_t> own_uid() {
  auto r = bound::run_bounded_no_input(bound::Command("id", {"-u"}), std::chrono::seconds(10));
  if (!r || !r->success()) return std::nullopt;
  const std::string_view t = base::trim_unicode_space(r->out);
  if (t.empty() || t.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return uint32_t(n);
}

uint64_t mem_total() {
  auto text = base::read_file_if_exists("/proc/meminfo");
  if (!text || !*text) return 0;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("MemTotal:")) continue;
    line.remove_prefix(9);
    line = base::trim_unicode_space(line);
    if (line.starts_with('+')) line.remove_prefix(1);
    uint64_t n = 0;
    size_t i = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) n = n * 10 + uint64_t(line[i] - '0');
    if (i == 0) return 0;
    return n * 1024;
  }
  return 0;
}

uint32_t cpus_here() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return uint32_t(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace detail_host_join

bool JoinLimiter::allow(std::string_view key, size_t limit, Clock::time_point now) {
  auto seen = seen_.lock();
  auto it = seen->find(key);
  if (it != seen->end()) {
    std::erase_if(it->second, [&](Clock::time_point t) { return now - t >= std::chrono::seconds(60); });
    if (it->second.size() >= limit) return false;
  }
  if (seen->size() > 4096) {
    seen->clear();
    it = seen->end();
  }
  if (it == seen->end()) it = seen->emplace(std::string(key), std::vector<Clock::time_point>{}).first;
  it->second.push_back(now);
  return true;
}

JoinLimiter& join_limiter() {
  static auto* l = new JoinLimiter();
  return *l;
}

JoinLimiter& connect_limiter() {
  static auto* l = new JoinLimiter();
  return *l;
}

std::pair<uint16_t, std::string> serve_host_join(const fs::path& home, std::string_view peer,
                                                 const HttpHeaders& headers, std::string_view body) {
  namespace d = detail_host_join;
  const auto peer_ip = peer_ip_address(peer).value_or(IpAddress{});
  const PeerAddress client = client_address(home, peer_ip, headers);
  const std::string address = client ? ip_text(*client) : std::string("an unknown address");
  const std::string key = join_address_key(client.value_or(peer_ip));
  if (!join_limiter().allow(fmt::format("{}|{}", home.string(), key), 10))
    return {429, d::error_body("too many joins: wait a minute")};
  auto join = read_joining(body);
  if (!join) return {400, d::error_body(fmt::format("not a join: {}", join.error().to_string()))};
  if (!join_token_known(home, join->token) && !join_limiter().allow(fmt::format("{}|*", home.string()), 120))
    return {429, d::error_body("too many joins: wait a minute")};
  auto host = redeem_join_token(home, *join, client, core::now_unix_secs());
  if (!host) {
    std::fprintf(stderr, "halvorix: a join from %s was refused: %s\n", address.c_str(), host.error().to_string().c_str());
    return {403, d::error_body("the join was refused: the token is unknown, used up, expired or revoked, or this "
                               "address is not one it allows")};
  }
  std::fprintf(stderr, "halvorix: host %s (%s) joined from %s%s%s\n", host->name.c_str(), host->id.c_str(),
               address.c_str(), host->tenant ? fmt::format(" as tenant {}'s own", *host->tenant).c_str() : "",
               host->state == HostState::pending ? "; it waits for approval" : "");
  nlohmann::json answer{{"id", host->id},
                        {"name", host->name},
                        {"tenant", host->tenant ? nlohmann::json(*host->tenant) : nlohmann::json(nullptr)},
                        {"version", install_version_text()},
                        {"workdir", host->workdir},
                        {"state", host_state_word(host->state)}};
  return {200, answer.dump()};
}

exec::Report machine_facts(uint32_t running) {
  exec::Report r;
  r.cpus = detail_host_join::cpus_here();
  r.memory = detail_host_join::mem_total();
  if (auto s = exec::sample_machine_load()) {
    r.memory_free = s->mem_available;
    r.pressure = s->load1 / double(std::max<uint32_t>(r.cpus, 1));
  }
  r.running = running;
  // The agent's own account does not change while it runs.
  static const std::optional<uint32_t> uid = detail_host_join::own_uid();
  r.uid = uid;
  r.os = "linux";
#if defined(__aarch64__)
  r.arch = "aarch64";
#else
  r.arch = "x86_64";
#endif
  r.version = install_version_text();
  return r;
}

std::string joined_json_text(const Joined& j) {
  nlohmann::ordered_json o;
  o["url"] = j.url;
  o["id"] = j.id;
  o["name"] = j.name;
  if (j.pin) o["pin"] = *j.pin;
  o["workdir"] = j.workdir;
  if (j.tenant) o["tenant"] = *j.tenant;
  return o.dump(2) + "\n";
}

Result<Joined> read_joined_json(std::string_view text) { return base::from_json<Joined>(text); }

Error pinned_ca_refusal(std::string_view address, Error tls_failure) {
  return std::move(tls_failure)
      .context("{} did not prove it holds the CA pinned by --ca (its certificate must chain to that CA): nothing was "
               "joined",
               address);
}

Error ca_crt_parse_error(std::string_view address, const Error& parse_failure) {
  return Error::make("{}/ca.crt does not parse: {}", address, parse_failure.to_string());
}

Status check_served_ca(std::string_view url, std::string_view pin) {
  const std::string base = detail_host_join::trim_slashes(url);
  bound::HttpAgent agent = bound::bounded_http_agent_default();
  agent.ca_pin = std::string(pin);
  auto answer = bound::bounded_http_request(bound::http_request(agent, "GET", base + "/ca.crt"));
  if (!answer) {
    // A handshake the pinned CA does not vouch for is the install's refusal
    // of the pin; any other failure is the fetch's.
    const auto* unanswered = answer.error().payload_as<bound::HttpUnanswered>();
    if (unanswered && unanswered->tls != bound::TlsFault::none) return fail(pinned_ca_refusal(base, std::move(answer.error())));
    return fail(std::move(answer.error()).context("fetching {}/ca.crt", base));
  }
  if (answer->status >= 400) return fail("fetching {}/ca.crt: status {}", base, answer->status);
  auto der = bound::first_pem_certificate_der(answer->body);
  if (!der) return fail(ca_crt_parse_error(base, Error::make("it holds no PEM certificate")));
  auto served = bound::ca_fingerprint(*der);
  if (!served) return fail("the install's CA has no public key");
  if (!bound::certificate_matches_pin(*der, pin))
    return fail("{} serves a CA pinned {}, not the one given: nothing was joined", base, *served);
  return ok();
}

Result<Joined> join_host(const JoinAsk& ask) {
  namespace d = detail_host_join;
  const std::string url = d::trim_slashes(ask.url);
  if (url.empty() || !url.starts_with("https://")) return fail("`{}`: a host joins the install over https", ask.url);
  const std::string token(base::trim_unicode_space(ask.token));
  if (token.size() < 4 || !token.starts_with("hvj_"))
    return fail("that is not a compute join token (they start with {}): mint one on the install (Backends → Add a "
                "machine, or `join_token_mint_host`)",
                "hvj_");
  std::optional<std::string> pin;
  if (ask.pin) {
    HX_ASSIGN(std::string p, bound::parse_ca_pin(*ask.pin));
    HX_TRY(check_served_ca(url, p));
    pin = std::move(p);
  }
  std::error_code ec;
  fs::create_directories(ask.host_dir, ec);
  if (!ec) fs::permissions(ask.host_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("{}: {}", ask.host_dir.string(), ec.message());
  HX_ASSIGN(std::string document, exec::generate_ed25519_pk8());
  auto key = exec::read_ed25519_pk8(document);
  if (!key) return fail("the host's key does not read");

  Joining body;
  body.token = token;
  body.name = ask.name;
  body.key = forge::base64_encode(key->public_key);
  body.workdir = ask.workdir;
  body.labels = ask.labels;
  body.facts = machine_facts(0);
  bound::HttpAgent agent = bound::bounded_http_agent_default();
  agent.ca_pin = pin;
  agent.follow_redirects = false;
  auto answer = bound::bounded_http_request_with_body(bound::http_request(agent, "POST", url + "/host/join"),
                                                      joining_json(body));
  if (!answer) {
    return fail(std::move(answer.error()).context(core::reaching_context(url, pin.has_value())));
  }
  auto value = base::json_value_from_str(answer->body);
  if (answer->status >= 400) {
    std::string why;
    if (value && value->is_object() && value->contains("error") && (*value)["error"].is_string())
      why = (*value)["error"].get<std::string>();
    return fail("the install refused the join ({}): {}", answer->status, why);
  }
  if (!value || !value->is_object() || !value->contains("id") || !(*value)["id"].is_string())
    return fail("the install gave no host id");
  Joined joined;
  joined.url = url;
  joined.id = (*value)["id"].get<std::string>();
  joined.name = value->contains("name") && (*value)["name"].is_string() ? (*value)["name"].get<std::string>() : ask.name;
  joined.pin = pin;
  joined.workdir = ask.workdir;
  if (value->contains("tenant") && (*value)["tenant"].is_string()) joined.tenant = (*value)["tenant"].get<std::string>();
  HX_TRY(seam::write_file_atomic_mode(ask.host_dir / "host.key", document, 0600));
  HX_TRY(seam::write_file_atomic_mode(ask.host_dir / "host.json", joined_json_text(joined), 0600));
  return joined;
}

Result<std::pair<Joined, exec::Ed25519Key>> load_host_identity(const fs::path& host_dir) {
  auto read = [&]() -> Result<Joined> {
    HX_ASSIGN(std::optional<std::string> text, base::read_file_if_exists(host_dir / "host.json"));
    if (!text) return fail("{} is missing", (host_dir / "host.json").string());
    return read_joined_json(*text);
  };
  auto joined = read();
  if (!joined) return fail("{} (has this machine joined?)", joined.error().to_string());
  auto doc = base::read_file_if_exists(host_dir / "host.key");
  if (!doc || !*doc) return fail("the host's key does not read");
  auto key = exec::read_ed25519_pk8(**doc);
  if (!key) return fail("the host's key does not read");
  return std::pair{std::move(*joined), std::move(*key)};
}

}  // namespace halvorix::daemon
