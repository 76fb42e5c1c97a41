// Joined compute hosts: join tokens and host records on a real home, the
// CA pin, and the whole road over real TLS on 127.0.0.1: the listener with
// the hosts service, `halvorix host join` and `halvorix host run` as child
// processes, runs on the host through its link, the host killed mid-run,
// and the refusals of the join and of the connection.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "seam/durable.hpp"
#include "bound/ca_pin.hpp"
#include "bound/wake_fd.hpp"
#include "config/backend.hpp"
#include "core/clock.hpp"
#include "daemon/api/install_views.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_feed.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/pull/client_stream.hpp"
#include "daemon/pull/host_agent.hpp"
#include "daemon/pull/host_connect.hpp"
#include "daemon/pull/host_links.hpp"
#include "daemon/pull/join_tokens.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/ui_certificate.hpp"
#include "daemon/web/ui_tls.hpp"
#include "exec/host_link.hpp"
#include "exec/install_backends.hpp"
#include "exec/remote/host_wire.hpp"
#include "forge/forge_helpers.hpp"
#include "seam/cancel.hpp"

namespace halvorix::daemon::compute_hosts_test {

using boot_fixture::TempDir;
using daemon_proc::DaemonProc;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) { return base::read_file_if_exists(p).value().value_or(""); }

// ---- the pin -----------------------------------------------------------------------

// A self-signed certificate of the key, as DER; version 1 when asked.
std::string self_signed(EVP_PKEY* key, long serial, bool v1) {
  X509* x = X509_new();
  if (!v1) X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pin test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), size_t(n));
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

TEST(CaPin, FormsOfThePinAndTheKeyThatKeepsIt) {
  const std::string hex(64, 'a');
  std::string pairs;
  for (int i = 0; i < 32; ++i) pairs += std::string(i ? ":" : "") + "AA";
  for (const std::string& given : {"sha256:" + hex, "  sha256:" + std::string(64, 'A') + " ", "sha256:" + pairs,
                                   hex, "sha256:sha256:" + hex})
    EXPECT_EQ(bound::parse_ca_pin(given).value(), "sha256:" + hex) << given;
  for (const std::string& bad : {"sha256:" + hex.substr(1), "sha256:" + hex + "a", "sha256:g" + hex.substr(1),
                                 "pin sha256:" + hex, "sha256: " + hex, "SHA256:" + hex}) {
    auto r = bound::parse_ca_pin(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("`{}` is not a CA pin: sha256: and 64 hex digits, as the install shows it", bad));
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  const std::string first = self_signed(key, 1, false);
  const std::string reissued = self_signed(key, 2, false);
  const std::string v1 = self_signed(key, 3, true);
  EVP_PKEY_free(key);
  ASSERT_NE(first, reissued);
  EXPECT_EQ(bound::ca_fingerprint(first), bound::ca_fingerprint(reissued));
  EXPECT_EQ(bound::ca_fingerprint(first), bound::ca_fingerprint(v1));
  // The install's own pin is the same digest.
  EXPECT_EQ(ca_pin(first), bound::ca_fingerprint(first));
  EXPECT_FALSE(bound::certificate_spki(first.substr(0, first.size() / 2)));
}

TEST(HostVersion, ReadsSeriesAndPlacesWorkOnHostsOneSeriesBehindAtMost) {
  EXPECT_EQ(read_series("v1.4.2"), (Series{1, 4}));
  EXPECT_EQ(read_series(" 1.4 "), (Series{1, 4}));
  EXPECT_EQ(read_series("+1.+4"), (Series{1, 4}));
  EXPECT_EQ(read_series("18446744073709551615.0"), (Series{UINT64_MAX, 0}));
  for (const char* bad : {" vv2.0-rc1 ", "3", "dev", "1.", ".4", "+.4", "1.-4", "18446744073709551616.0", "1 .4"})
    EXPECT_FALSE(read_series(bad)) << bad;

  const std::string outdated = "is outdated: it runs {}, the install {} serves hosts one series behind at most; upgrade it";
  struct Case {
    const char* host;
    const char* install;
    std::optional<std::string> problem;
  } cases[] = {
      {"1.4", "1.5", std::nullopt},
      {"1.3", "1.5", fmt::format(fmt::runtime(outdated), "1.3", "1.5")},
      {"1.9", "1.5", std::nullopt},
      {"2.0", "1.9", std::nullopt},
      {"0.9", "1.0", fmt::format(fmt::runtime(outdated), "0.9", "1.0")},
      {"1.18446744073709551615", "1.5", std::nullopt},
      {"1", "1.5", "runs version `1`, which the install (1.5) cannot place work on"},
      {"dev", "1.5", "runs version `dev`, which the install (1.5) cannot place work on"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_version_problem(c.host, c.install), c.problem) << c.host;
}

TEST(HostVersion, TheJoinTokensFileReadsAsNoTokensWhenMissingOrEmptyList) {
  const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("tokens-{}", ::getpid());
  fs::remove_all(dir);
  EXPECT_TRUE(read_join_tokens(dir).value().empty());
  fs::create_directories(dir / "hosts");
  std::ofstream(dir / "hosts" / "tokens.json") << "";
  auto empty = read_join_tokens(dir);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().to_string().starts_with("hosts/tokens.json: ")) << empty.error().to_string();
  std::ofstream(dir / "hosts" / "tokens.json") << "[]";
  EXPECT_TRUE(read_join_tokens(dir).value().empty());
  fs::remove_all(dir);
}

// ---- tokens and records ------------------------------------------------------------------

class HostRecords : public TempDir {
 protected:
  Joining joining(std::string token, std::string name = "Build Box") {
    Joining j;
    j.token = std::move(token);
    j.name = std::move(name);
    j.key = forge::base64_encode(std::string(32, '\x07'));
    j.workdir = "/srv/work/";
    return j;
  }
  std::pair<JoinToken, std::string> mint(JoinTokenAsk ask = {}, uint64_t now = 1000) {
    auto m = mint_join_token(dir, ask, now);
    EXPECT_TRUE(m) << m.error().to_string();
    return *m;
  }
};

TEST_F(HostRecords, MintDefaultsAndTheFileKeepsOnlyTheHash) {
  struct Case {
    std::optional<uint64_t> uses, hours;
    std::optional<std::string> tenant;
    uint32_t want_uses;
    uint64_t want_hours;
    bool want_approve;
  };
  for (const Case& c : std::vector<Case>{{{}, {}, {}, 1, 1, true},
                                          {5, {}, {}, 5, 24, true},
                                          {{}, 1000, {}, 1, 720, true},
                                          {{}, {}, "acme", 1, 1, false}}) {
    JoinTokenAsk ask;
    ask.uses = c.uses;
    ask.hours = c.hours;
    ask.tenant = c.tenant;
    auto [t, text] = mint(ask);
    EXPECT_EQ(t.uses, c.want_uses);
    EXPECT_EQ(t.expires, 1000 + c.want_hours * 3600);
    EXPECT_EQ(t.approve, c.want_approve);
    EXPECT_TRUE(text.starts_with("hvj_"));
    EXPECT_EQ(text.size(), 68u);
    EXPECT_FALSE(read_text(dir / "hosts" / "tokens.json").contains(text));
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir / "hosts" / "tokens.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Old tokens go 30 days after they expire.
  auto [old, _] = mint({}, 1000);
  mint({}, 1000 + 3600 + 2592000 - 1);
  EXPECT_TRUE(read_text(dir / "hosts" / "tokens.json").contains(old.id));
  mint({}, 1000 + 3600 + 2592000);
  EXPECT_FALSE(read_text(dir / "hosts" / "tokens.json").contains(old.id));
}

// A mint writes back the tokens that expired less than 30 days ago and any
// whose expiry is still ahead, however far.
// The files of the hosts' records: the token list and a host written as
// pretty JSON, the settings read whole or not at all, and a tenant's count.
TEST_F(HostRecords, FilesAreWrittenPrettyAndSettingsThatDoNotReadAreEmpty) {
  JoinToken t;
  t.id = "jt_1";
  t.hash = "9f86";
  ASSERT_TRUE(save_join_tokens(dir, {t}));
  auto tokens_text = base::read_file_if_exists(dir / "hosts" / "tokens.json");
  ASSERT_TRUE(tokens_text && *tokens_text);
  EXPECT_EQ(**tokens_text,
            "[\n  {\n    \"id\": \"jt_1\",\n    \"hash\": \"9f86\",\n    \"created\": 0,\n    \"expires\": 0,\n"
            "    \"uses\": 1,\n    \"used\": 0,\n    \"labels\": {},\n    \"approve\": false,\n    \"by\": \"\"\n  }\n]\n");
  ASSERT_TRUE(seam::write_file_atomic_mode(dir / "hosts" / "tokens.json", R"([{"id":"j","hash":"h","created":1}])", 0600));
  auto cut = read_join_tokens(dir);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "hosts/tokens.json: missing field `expires` at line 1 column 34");

  struct Case {
    const char* text;
    size_t proxies, quotas;
  };
  for (const Case& c : std::vector<Case>{{R"({"quota":{"acme":2}})", 0, 1},
                                          {R"({"proxies":["10.0.0.1/32"],"quota":{}})", 1, 0},
                                          {R"({"proxies":["10.0.0.1/32"],"proxies":[]})", 0, 0},
                                          {R"({"proxies":["10.0.0.1/32"],"quota":{"acme":-1}})", 0, 0},
                                          {"{\"proxies\":[", 0, 0}}) {
    ASSERT_TRUE(seam::write_file_atomic_mode(dir / "hosts" / "settings.json", c.text, 0600));
    const HostsConfig got = load_hosts_config(dir);
    EXPECT_EQ(got.proxies.size(), c.proxies) << c.text;
    EXPECT_EQ(got.quota.size(), c.quotas) << c.text;
  }

  std::vector<Host> hosts(4);
  hosts[0].tenant = "a";
  hosts[1].tenant = "b";
  hosts[3].tenant = "a";
  EXPECT_EQ(count_tenant_hosts(hosts, "a"), 2u);
}

TEST_F(HostRecords, MintingForgetsTokensThirtyDaysPastTheirExpiry) {
  const uint64_t now = 100'000'000, day = 86400;
  struct Case {
    const char* id;
    uint64_t expires;
    bool kept;
  };
  const Case cases[] = {
      {"jt_29days", now - 29 * day, true},
      {"jt_30days", now - 30 * day, false},
      {"jt_31days", now - 31 * day, false},
      {"jt_ahead", now + 3600, true},
      {"jt_farthest", UINT64_MAX, true},
  };
  std::vector<JoinToken> stored;
  for (const Case& c : cases) {
    JoinToken t;
    t.id = c.id;
    t.hash = std::string(64, 'a');
    t.expires = c.expires;
    stored.push_back(t);
  }
  ASSERT_TRUE(save_join_tokens(dir, stored));
  const std::string minted = mint({}, now).first.id;
  auto left = read_join_tokens(dir);
  ASSERT_TRUE(left) << left.error().to_string();
  std::vector<std::string> ids, want;
  for (const JoinToken& t : *left) ids.push_back(t.id);
  for (const Case& c : cases)
    if (c.kept) want.push_back(c.id);
  want.push_back(minted);
  EXPECT_EQ(ids, want);
}

TEST_F(HostRecords, RedeemChecksTheTokenAndNamesTheHost) {
  JoinTokenAsk ask;
  ask.uses = 2;
  ask.cidrs = {"10.0.0.0/8"};
  ask.approve = false;
  auto [t, text] = mint(ask);
  const PeerAddress inside = parse_ip("10.1.2.3");
  const PeerAddress mapped = parse_ip("::ffff:10.1.2.4");
  auto a = redeem_join_token(dir, joining(text), inside, 1001);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->name, "build-box");
  EXPECT_EQ(a->workdir, "/srv/work");
  EXPECT_EQ(a->state, HostState::active);
  auto b = redeem_join_token(dir, joining(text), mapped, 1002);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->name, "build-box-2");

  struct Case {
    std::string token;
    PeerAddress peer;
    uint64_t now;
    std::string error;
  };
  JoinTokenAsk narrow;
  narrow.cidrs = {"192.168.0.0/16"};
  auto [other, other_text] = mint(narrow);
  auto [revoked, revoked_text] = mint();
  ASSERT_TRUE(revoke_join_token(dir, revoked.id, std::nullopt, 1003).value());
  EXPECT_FALSE(revoke_join_token(dir, revoked.id, std::nullopt, 1004).value());
  for (const Case& c : std::vector<Case>{
           {text, inside, 1005, "the join token has been used up"},
           {other_text, inside, 1005, "10.1.2.3 is outside the join token's addresses"},
           {other_text, std::nullopt, 1005,
            "the join came through a proxy that did not say who sent it, and the token allows only some addresses"},
           {revoked_text, inside, 1005, "the join token was revoked"},
           {other_text, parse_ip("192.168.1.1"), 1000 + 3600, "the join token has expired"},
           {"hvj_nothing", inside, 1005, "no such join token"},
       }) {
    auto r = redeem_join_token(dir, joining(c.token), c.peer, c.now);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  Joining comma = joining(other_text);
  comma.labels = {{"k", "x,k=v"}};
  EXPECT_EQ(redeem_join_token(dir, comma, parse_ip("192.168.1.1"), 1005).error().to_string(),
            "a label holds a comma or an equals sign");
  EXPECT_EQ(parse_join_labels("a b=c").error().to_string(), "label `a b=c`: keys and values are letters, digits and -_.:/");
  EXPECT_EQ(parse_join_labels("k,x=y").error().to_string(), "label `k` is not key=value");
}

// A host's file leaves out the tenant and the reports it has none of, ends
// at its closing brace, and reads back as it was.
TEST_F(HostRecords, AHostsFileLeavesOutWhatItHasNot) {
  Host h;
  h.id = "h_0123456789ab";
  h.name = "box";
  h.key = "AAAA";
  h.joined = 5;
  h.last_seen = 6;
  const std::string text = host_json_text(h);
  const auto v = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, x] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "key", "labels", "joined", "token", "state", "workdir",
                                            "address", "facts", "last_seen"}));
  EXPECT_EQ(text.back(), '}');
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"h_0123456789ab\",\n"));
  h.tenant = "acme";
  h.reported = {{"gpu", "none"}};
  const auto back = read_host_json(host_json_text(h));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->tenant, "acme");
  EXPECT_EQ(back->reported, h.reported);
  EXPECT_EQ(host_json_text(*back), host_json_text(h));

  // Another tenant's host is no host to this tenant, in the same words as
  // one that does not exist; its file is left as it was.
  ASSERT_TRUE(save_host(dir, h));
  EXPECT_EQ(set_host_state(dir, h.id, HostState::paused, std::string("beta")).error().to_string(),
            "no host `h_0123456789ab`");
  EXPECT_EQ(load_host(dir, h.id).value()->state, HostState::active);
  EXPECT_EQ(set_host_state(dir, h.id, HostState::draining, std::string("acme")).value().state, HostState::draining);
  EXPECT_EQ(load_host(dir, h.id).value()->state, HostState::draining);
  // A settings file that is not JSON reads as none.
  std::ofstream(dir / "hosts" / "settings.json") << "proxies: [";
  EXPECT_TRUE(load_hosts_config(dir).proxies.empty());
  EXPECT_TRUE(load_hosts_config(dir).quota.empty());
}

TEST_F(HostRecords, ViewsStatesAndClientAddresses) {
  auto [t, text] = mint();
  auto host = redeem_join_token(dir, joining(text), parse_ip("192.0.2.1"), 1001);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->state, HostState::pending);
  auto view = hosts_list_view(dir, std::nullopt, std::nullopt);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0]["status"], "offline");
  EXPECT_EQ(view[0]["backend"], "host-build-box");
  EXPECT_TRUE(hosts_list_view(dir, "acme", std::nullopt).empty());
  EXPECT_FALSE(load_host(dir, "../x").value());
  EXPECT_FALSE(load_host(dir, "h_zz").value());
  EXPECT_EQ(set_host_state(dir, "h_000000000000", HostState::paused, std::nullopt).error().to_string(),
            "no host `h_000000000000`");

  // A paused host is a disabled backend, the install's hosts keep the
  // tenant placeholder.
  install_joined_hosts_reader();
  ASSERT_TRUE(set_host_state(dir, host->id, HostState::paused, std::nullopt));
  auto backends = exec::backends_from_hosts(dir, std::nullopt);
  ASSERT_EQ(backends.count("host-build-box"), 1u);
  EXPECT_FALSE(backends["host-build-box"].enabled);
  EXPECT_EQ(backends["host-build-box"].run_as, "halvorix-check-{tenant}");
  EXPECT_TRUE(exec::backends_from_hosts(dir, "acme").empty());

  ASSERT_TRUE(set_hosts_config(dir, std::vector<std::string>{"10.0.0.0/8"}, std::nullopt));
  EXPECT_EQ(set_hosts_config(dir, std::vector<std::string>{"nope"}, std::nullopt).error().to_string(), "`nope` is no CIDR");
  struct Case {
    std::string peer;
    std::optional<std::string> forwarded;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.7", "203.0.113.9, 10.0.0.8", "203.0.113.9"},
                                          {"10.0.0.7", "10.0.0.8", std::nullopt},
                                          {"10.0.0.7", std::nullopt, std::nullopt},
                                          {"192.0.2.1", "203.0.113.9", "192.0.2.1"}}) {
    HttpHeaders h;
    if (c.forwarded) h["x-forwarded-for"] = *c.forwarded;
    auto got = client_address(dir, *parse_ip(c.peer), h);
    EXPECT_EQ(got ? std::optional<std::string>(ip_text(*got)) : std::nullopt, c.want) << c.peer;
  }
  EXPECT_EQ(join_address_key(*parse_ip("2001:db8:1:2::5")), join_address_key(*parse_ip("2001:db8:1:2::9")));
  EXPECT_EQ(join_address_key(*parse_ip("::ffff:192.0.2.7")), "192.0.2.7");
}

// ---- the road over TLS ---------------------------------------------------------------------

// Serves the install's CA at /ca.crt, as the daemon's router does.
class CaRouter : public RequestHandler {
 public:
  explicit CaRouter(std::string pem) : pem_(std::move(pem)) {}
  HttpResponse route_request(const HttpRequest& request) override {
    HttpResponse out;
    if (request.path() == "/ca.crt") {
      out.content_type = "application/x-pem-file";
      out.body = pem_;
    } else {
      out.status = 404;
    }
    return out;
  }

 private:
  std::string pem_;
};

// A fake sudo for the host: `-n -u <user> --` dropped, `id -u` answered
// with a user's uid.
void write_fake_sudo(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path p = dir / "sudo";
  std::ofstream(p) << "#!/bin/bash\n"
                      "[ \"$1\" = -n ] && [ \"$2\" = -u ] && [ \"$4\" = -- ] || exit 1\n"
                      "shift 4\n"
                      "[ \"$1\" = id ] && { echo 4242; exit 0; }\n"
                      "exec \"$@\"\n";
  fs::permissions(p, fs::perms::owner_all);
}

// The host's end of a link sleeps on its socket and on its bell: a bell
// rung (a job's output queued) ends the wait at once, not a read that runs
// out its deadline first; bytes from the install end it as readable.
TEST(HostLinkWait, TheHostsEndWakesForItsBellAndForTheInstallsBytes) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  bound::TcpStream install_end(fds[1]);
  ClientStream stream{bound::TcpStream(fds[0])};
  EXPECT_EQ(stream.poll_fd(), fds[0]);
  EXPECT_FALSE(stream.has_buffered());
  exec::WireLink wire(stream, true);
  bound::WakeFd bell;
  bell.ring();
  EXPECT_EQ(wire.wait(bell.fd(), std::chrono::hours(1)), exec::WireWait::woken);
  bell.drain();
  ASSERT_TRUE(install_end.write_all(exec::encode_ws_frame(1, R"({"t":"drain"})", false).value()));
  EXPECT_EQ(wire.wait(bell.fd(), std::chrono::hours(1)), exec::WireWait::readable);
  stream.set_deadline(std::chrono::seconds(30));
  auto got = wire.recv();
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messages[0]["t"], "drain");
}

// The host's end of a TLS link whose install went away (a removed host's
// link is closed at once): its next write fails as an error the agent
// handles, never a SIGPIPE that ends the host with its key still on disk.
TEST(HostLinkWait, AWriteAfterTheInstallClosedIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  const std::string der = self_signed(key, 1, false);
  std::thread install([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_ASN1(ctx, int(der.size()), reinterpret_cast<const unsigned char*>(der.data()));
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fds[1]);
    EXPECT_EQ(SSL_accept(ssl), 1);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fds[1]);
  });
  ClientStream stream{bound::TcpStream(fds[0])};
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());  // the pin is not what this is about
  auto started = stream.start_tls(ctx, "127.0.0.1", "the install");
  install.join();
  EVP_PKEY_free(key);
  ASSERT_TRUE(started) << started.error().to_string();
  exec::WireLink wire(stream, true);
  Status sent = ok();
  for (int i = 0; i < 3 && sent; ++i) sent = wire.send_frame(8, "");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().to_string().starts_with("writing: ")) << sent.error().to_string();
}

class HostRoad : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    install = dir / "install";
    host_dir = dir / "host";
    fs::create_directories(install);
    auto tls = start_ui_tls(install, "127.0.0.1:0");
    ASSERT_TRUE(tls) << tls.error().to_string();
    ui = *tls;
    ca_pem = *current_ca_pem(*ui);
    pin = *ca_pin(*first_pem_certificate(ca_pem));
    set_install_version_text("0.1.0");
    auto context = std::make_shared<ListenerContext>();
    context->home = install;
    context->live = std::make_shared<LiveTenants>();
    context->ui = ui;
    context->router = std::make_shared<CaRouter>(ca_pem);
    LinkTimes times;
    times.check = 200ms;
    context->hosts = make_host_service(install, times);
    context->version = "0.1.0";
    auto socket = bind_ui_listener("127.0.0.1:0");
    ASSERT_TRUE(socket);
    auto handle = start_listener_with(context, std::move(*socket), ListenLimits{});
    ASSERT_TRUE(handle) << handle.error().to_string();
    listener = std::move(*handle);
    port = parse_bind_addr(listener.local_address).second;
    url = fmt::format("https://127.0.0.1:{}", port);
    write_fake_sudo(dir / "bin");
  }

  // Mints a token for the install's own compute that needs no approval.
  std::string mint_text() {
    JoinTokenAsk ask;
    ask.approve = false;
    auto m = mint_join_token(install, ask, core::now_unix_secs());
    EXPECT_TRUE(m);
    return m->second;
  }

  // `halvorix host join` as the mint's answer prints it (less `sudo`), with
  // the token in a file; its exit code and standard error.
  std::pair<int, std::string> join(const std::string& command, const std::string& token) {
    const fs::path token_file = dir / "token";
    std::ofstream(token_file) << token << "\n";
    std::vector<std::string> args;
    std::istringstream words(command);
    for (std::string w; words >> w;) args.push_back(w);
    EXPECT_GE(args.size(), 4u);
    args.erase(args.begin(), args.begin() + 2);  // "sudo halvorix"
    // `--no-setup`: a test run as root leaves this machine's users and services alone.
    for (const std::string& extra : std::vector<std::string>{"--no-setup", "--state", host_dir.string(), "--machine-name", "Build Box",
                                                             "--token-file", token_file.string(), "--workdir",
                                                             (dir / "work").string()})
      args.push_back(extra);
    // A plain join goes on to take work in the foreground: a leave asked for
    // beforehand ends it once it has joined, and `run_host` takes work.
    fs::create_directories(host_dir);
    std::ofstream(host_dir / "leave").flush();
    DaemonProc p(dir / "host-home", {}, args);
    const int code = p.wait_exit(60s);
    fs::remove(host_dir / "leave");
    return {code, p.err()};
  }

  std::unique_ptr<DaemonProc> run_host() {
    const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
    return std::make_unique<DaemonProc>(dir / "host-home", daemon_proc::Env{{"PATH", path}},
                                        std::vector<std::string>{"host", "run", "--state", host_dir.string()});
  }

  std::string host_id() { return read_joined_json(read_text(host_dir / "host.json")).value().id; }

  bool wait_link(bool present, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if ((exec::find_host_link(host_id()) != nullptr) == present) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path install, host_dir;
  std::shared_ptr<UiTlsState> ui;
  std::string ca_pem, pin, url;
  ListenerHandle listener;
  uint16_t port = 0;
};

TEST_F(HostRoad, JoinsWithThePrintedCommandRunsJobsAndALostHostIsTheHostsFailure) {
  const std::string token = mint_text();
  auto minted = join_token_minted_view(token, JoinToken{}, url, pin);
  const std::string command = minted["command"];
  EXPECT_EQ(command, fmt::format("sudo halvorix host join {} --ca {}", url, pin));
  auto [code, err] = join(command, token);
  ASSERT_EQ(code, 0) << err;
  struct stat st{};
  ASSERT_EQ(::stat((host_dir / "host.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto host = run_host();
  ASSERT_TRUE(wait_link(true)) << host->err();
  auto listed = hosts_list_view(install, std::nullopt, std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "online");
  EXPECT_EQ(listed[0]["name"], "build-box");

  // A run: its output and exit code come back.
  const std::string user = config::check_user_name("acme");
  auto done = exec::run_on_host("host-build-box", host_id(), "acme", user, "echo out; echo err >&2; exit 3\n", 60,
                                seam::new_cancel(), std::nullopt);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->exit, 3);
  EXPECT_TRUE(done->output.contains("out\n") && done->output.contains("err\n")) << done->output;
  // Another tenant's account is refused by the install before it is sent.
  auto wrong = exec::run_on_host("host-build-box", host_id(), "acme", "root", "true\n", 60, seam::new_cancel(),
                                 std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().to_string().contains("is not tenant acme's check user")) << wrong.error().to_string();

  // Output streams while the run goes on; the host killed mid-run is the
  // host's failure.
  auto link = exec::find_host_link(host_id());
  ASSERT_TRUE(link);
  auto job = link->start("acme", user, true);
  ASSERT_TRUE(job);
  ASSERT_TRUE((*job)->write("echo first\nsleep 60\n"));
  (*job)->finish_input();
  std::string seen;
  for (int i = 0; i < 1500 && !seen.contains("first"); ++i) {
    seen += (*job)->take_output();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seen, "first\n");
  EXPECT_TRUE((*job)->state().running);
  host->kill_now();
  for (int i = 0; i < 3000 && !(*job)->dropped(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE((*job)->dropped());
  EXPECT_TRUE(wait_link(false));
  auto after = exec::run_on_host("host-build-box", host_id(), "acme", user, "true\n", 60, seam::new_cancel(),
                                 std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "host-build-box is offline (its host has not connected)");
}

TEST_F(HostRoad, DrainRemoveAndLeave) {
  const std::string token = mint_text();
  auto [code, err] = join(fmt::format("sudo halvorix host join {}/ --ca {}", url, pin), token);
  ASSERT_EQ(code, 0) << err;
  auto host = run_host();
  ASSERT_TRUE(wait_link(true)) << host->err();
  ASSERT_TRUE(set_host_state(install, host_id(), HostState::draining, std::nullopt));
  auto link = exec::find_host_link(host_id());
  for (int i = 0; i < 500 && !link->report().draining; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(link->report().draining);
  EXPECT_EQ(link->report().state, "is draining");
  // The host itself refuses a start while draining.
  auto job = link->start("acme", config::check_user_name("acme"), true);
  ASSERT_TRUE(job);
  ASSERT_TRUE((*job)->write("true\n"));
  std::optional<std::string> refusal;
  for (int i = 0; i < 500 && !refusal; ++i) {
    refusal = (*job)->refusal();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(refusal, "the host is draining");
  // Removed: the host deletes its key and ends.
  ASSERT_TRUE(remove_host(install, host_id(), std::nullopt));
  EXPECT_EQ(host->wait_exit(30s), 0) << host->err();
  EXPECT_TRUE(host->err().contains("the install removed this host; its key is deleted")) << host->err();
  EXPECT_FALSE(fs::exists(host_dir / "host.key"));

  // A second machine joins and leaves when asked.
  auto [code2, err2] = join(fmt::format("sudo halvorix host join {} --ca {}", url, pin), mint_text());
  ASSERT_EQ(code2, 0) << err2;
  auto second = run_host();
  ASSERT_TRUE(wait_link(true)) << second->err();
  DaemonProc leave(dir / "host-home", {}, {"host", "leave", "--state", host_dir.string()});
  EXPECT_EQ(leave.wait_exit(30s), 0);
  EXPECT_EQ(second->wait_exit(30s), 0) << second->err();
  EXPECT_FALSE(fs::exists(host_dir / "leave"));
  EXPECT_TRUE(fs::exists(host_dir / "host.key"));
}

TEST_F(HostRoad, RefusedJoins) {
  const std::string token = mint_text();
  const std::string wrong_pin = "sha256:" + std::string(64, '0');
  auto [pinned, pinned_err] = join(fmt::format("sudo halvorix host join {} --ca {}", url, wrong_pin), token);
  EXPECT_NE(pinned, 0);
  // The pin is checked in the handshake of the CA's own fetch: nothing is posted.
  EXPECT_TRUE(pinned_err.contains(url + " did not prove it holds the CA pinned by --ca (its certificate must chain to "
                                      "that CA): nothing was joined"))
      << pinned_err;
  EXPECT_FALSE(fs::exists(host_dir / "host.json"));
  auto [unknown, unknown_err] = join(fmt::format("sudo halvorix host join {} --ca {}", url, pin), "hvj_" + std::string(64, 'f'));
  EXPECT_NE(unknown, 0);
  EXPECT_TRUE(unknown_err.contains("the install refused the join (403): the join was refused: the token is unknown, "
                                   "used up, expired or revoked, or this address is not one it allows"))
      << unknown_err;
  auto [plain, plain_err] = join(fmt::format("sudo halvorix host join http://127.0.0.1:{} --ca {}", port, pin), token);
  EXPECT_NE(plain, 0);
  EXPECT_TRUE(plain_err.contains("a host joins the install over https")) << plain_err;
  // The token was never used by the refusals.
  auto [good, good_err] = join(fmt::format("sudo halvorix host join {} --ca {}", url, pin), token);
  EXPECT_EQ(good, 0) << good_err;
  auto [again, again_err] = join(fmt::format("sudo halvorix host join {} --ca {}", url, pin), token);
  EXPECT_NE(again, 0);
  EXPECT_TRUE(again_err.contains("(403)")) << again_err;
}

// A raw connection at /host/connect: the upgrade, then frames.
class RawHost {
 public:
  RawHost(uint16_t port, const std::string& ca, const std::string& id) : c_(port, ca, 5000ms) {
    c_.send(fmt::format("GET /host/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                        "X-Halvorix-Host: {}\r\n\r\n",
                        id));
  }
  std::string status_line() {
    while (!got_.contains("\r\n\r\n") && more()) {
    }
    const size_t end = got_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    std::string line = got_.substr(0, got_.find("\r\n"));
    got_.erase(0, end + 4);
    return line;
  }
  std::optional<nlohmann::json> message() {
    for (;;) {
      auto f = exec::decode_ws_frame(got_);
      if (!f) return std::nullopt;
      if (*f && (*f)->opcode == 1) return nlohmann::json::parse((*f)->payload);
      if (*f) continue;
      if (!more()) return std::nullopt;
    }
  }
  void send(const std::string& bytes) { c_.send(bytes); }
  SSL* ssl() { return c_.ssl(); }

 private:
  bool more() {
    char buf[16384];
    size_t n = 0;
    if (SSL_read_ex(c_.ssl(), buf, sizeof buf, &n) != 1) return false;
    got_.append(buf, n);
    return true;
  }
  web_fixture::Client c_;
  std::string got_;
};

TEST_F(HostRoad, RefusedConnections) {
  const std::string token = mint_text();
  auto [code, err] = join(fmt::format("sudo halvorix host join {} --ca {}", url, pin), token);
  ASSERT_EQ(code, 0) << err;
  const std::string id = host_id();
  auto key = load_host_identity(host_dir).value().second;

  RawHost unknown(port, ca_pem, "");
  EXPECT_EQ(unknown.status_line(), "HTTP/1.1 410 Gone");

  // A proof replayed from another connection (its exporter) is refused.
  {
    RawHost first(port, ca_pem, id);
    EXPECT_EQ(first.status_line(), "HTTP/1.1 101 Switching Protocols");
    auto challenge = first.message();
    ASSERT_TRUE(challenge);
    RawHost second(port, ca_pem, id);
    EXPECT_EQ(second.status_line(), "HTTP/1.1 101 Switching Protocols");
    auto challenge2 = second.message();
    ASSERT_TRUE(challenge2);
    std::string exporter(32, '\0');
    SSL_export_keying_material(first.ssl(), reinterpret_cast<unsigned char*>(exporter.data()), 32,
                               exec::kHostExporterLabel.data(), exec::kHostExporterLabel.size(), nullptr, 0, 0);
    const std::string nonce = (*challenge2)["nonce"];
    auto sig = exec::ed25519_sign(key, exec::host_connect_text(id, nonce, exporter));
    second.send(*exec::encode_ws_frame(
        1, nlohmann::json{{"t", "auth"}, {"sig", forge::base64_encode(*sig)}}.dump(), true));
    auto refused = second.message();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (nlohmann::json{{"t", "refused"}, {"why", "the signature is not this host's"}}));
    // A frame over 1 MiB ends that connection, and nothing else.
    std::string big{char(0x81), char(0xff)};
    for (int i = 7; i >= 0; --i) big += static_cast<char>(((exec::kWireFrameLimit + 1) >> (8 * i)) & 0xff);
    first.send(big + std::string(4, '\0'));
    EXPECT_FALSE(first.message());
  }
  // Frames RFC 6455 says to fail on end the connection at the handshake: a
  // ping over 125 bytes, one that is fragmented, reserved bits, an unmasked
  // frame from the host. Before each, an `auth` that would be answered.
  {
    const std::string auth =
        *exec::encode_ws_frame(1, nlohmann::json{{"t", "auth"}, {"sig", "AAAA"}}.dump(), true);
    std::string fragmented = *exec::encode_ws_frame(9, "a", true);
    fragmented[0] = static_cast<char>(fragmented[0] & 0x7f);
    std::string reserved = auth;
    reserved[0] = static_cast<char>(reserved[0] | 0x20);
    for (const std::string& bad : {*exec::encode_ws_frame(9, std::string(200, 'p'), true), fragmented, reserved,
                                   *exec::encode_ws_frame(1, R"({"t":"auth"})", false)}) {
      RawHost raw(port, ca_pem, id);
      ASSERT_EQ(raw.status_line(), "HTTP/1.1 101 Switching Protocols");
      ASSERT_TRUE(raw.message());  // the challenge
      raw.send(bad + auth);
      EXPECT_FALSE(raw.message());  // no "refused": the link failed first
    }
  }
  // The host still connects: seven attempts so far this minute.
  auto host = run_host();
  ASSERT_TRUE(wait_link(true)) << host->err();
  host->kill_now();
  ASSERT_TRUE(wait_link(false));
  // More than 10 connections a minute from one host.
  std::string last;
  for (int i = 0; i < 8; ++i) {
    RawHost more(port, ca_pem, id);
    last = more.status_line();
  }
  EXPECT_EQ(last, "HTTP/1.1 429 Too Many Requests");
}

// A joined host that goes silent is the install's alarm, raised within its
// link's loss time for `host_alarms` and `host_watch`, and cleared when it
// connects again.
TEST_F(HostRoad, ALostHostRaisesItsAlarmAndItClearsOnItsReturn) {
  auto [code, err] = join(fmt::format("sudo halvorix host join {} --ca {}", url, pin), mint_text());
  ASSERT_EQ(code, 0) << err;
  auto host = run_host();
  ASSERT_TRUE(wait_link(true)) << host->err();
  // A loss time short enough for a test (a link's is 45 s).
  set_host_loss_time(1s);
  auto feed = std::make_shared<HostAlarmFeed>();
  auto watch = [&](uint64_t since) {
    auto got = host_watch_of(install, *feed, nlohmann::json{{"since", since}, {"wait", 0}}, {}, core::now_unix_secs());
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : nlohmann::json();
  };
  const uint64_t start = watch(0)["next"];
  EXPECT_EQ(host_alarms_of(install, {}), nlohmann::json::array());

  host->kill_now();  // kill -9: the agent says no bye
  ASSERT_TRUE(wait_link(false));
  nlohmann::json alarms = nlohmann::json::array();
  for (int i = 0; i < 500 && alarms.empty(); ++i) {
    alarms = host_alarms_of(install, {});
    if (alarms.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(alarms.size(), 1u) << alarms.dump();
  EXPECT_EQ(alarms[0]["name"], "host.lost");
  EXPECT_EQ(alarms[0]["subject"], "build-box");
  EXPECT_TRUE(std::string(alarms[0]["detail"]).starts_with(fmt::format("host build-box ({}) was last heard at ", host_id())))
      << alarms[0].dump();
  const nlohmann::json raised = watch(start)["events"];
  ASSERT_EQ(raised.size(), 1u) << raised.dump();
  EXPECT_EQ(raised[0]["state"], "raised");
  EXPECT_EQ(raised[0]["id"], fmt::format("host-alarm:host.lost:build-box:{}", raised[0]["at"].get<uint64_t>()));
  EXPECT_EQ(raised[0]["name"], "host.lost");

  auto back = run_host();
  ASSERT_TRUE(wait_link(true)) << back->err();
  EXPECT_EQ(host_alarms_of(install, {}), nlohmann::json::array());
  const nlohmann::json cleared = watch(raised[0]["seq"].get<uint64_t>() + 1)["events"];
  ASSERT_EQ(cleared.size(), 1u) << cleared.dump();
  EXPECT_EQ(cleared[0]["state"], "cleared");
  EXPECT_EQ(cleared[0]["id"], raised[0]["id"].get<std::string>() + ":cleared");
  EXPECT_EQ(cleared[0]["subject"], "build-box");
  // A paused host is the operator's own doing: no alarm while it is away.
  ASSERT_TRUE(set_host_state(install, host_id(), HostState::paused, std::nullopt));
  back->kill_now();
  ASSERT_TRUE(wait_link(false));
  std::this_thread::sleep_for(1100ms);  // past the loss time
  EXPECT_EQ(host_alarms_of(install, {}), nlohmann::json::array());
}

// The daemon itself: the mint's printed command joins, the host connects,
// and the install's ops see it.
TEST_F(TempDir, TheDaemonMintsAJoinThatWorksAsPrinted) {
  const fs::path install = dir / "install";
  const fs::path host_dir = dir / "host";
  fs::create_directories(install);
  DaemonProc daemon(install, {});
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s) on 127.0.0.1:")) << daemon.err();
  auto home = open_home_store(install);
  ASSERT_TRUE(home) << home.error().to_string();
  auto minted = host_call(*home, std::nullopt, "join_token_mint_host", nlohmann::json{{"approve", false}});
  ASSERT_TRUE(minted) << minted.error().to_string();
  const std::string command = (*minted)["command"];
  ASSERT_TRUE(command.starts_with("sudo halvorix host join https://127.0.0.1:")) << command;
  ASSERT_TRUE(command.contains(" --ca sha256:")) << command;
  std::ofstream(dir / "token") << std::string((*minted)["token"]) << "\n";
  std::vector<std::string> args;
  std::istringstream words(command);
  for (std::string w; words >> w;) args.push_back(w);
  args.erase(args.begin(), args.begin() + 2);
  for (const std::string& extra :
       std::vector<std::string>{"--no-setup", "--state", host_dir.string(), "--token-file", (dir / "token").string()})
    args.push_back(extra);
  // The plain join takes work in the foreground: it is the host.
  DaemonProc host(dir / "host-home", {}, args);
  ASSERT_TRUE(daemon.wait_for(") connected from 127.0.0.1", 30s)) << daemon.err() << host.err();
  auto listed = host_call(*home, std::nullopt, "hosts_host", nlohmann::json::object());
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["status"], "online");
  auto removed = host_call(*home, std::nullopt, "host_remove_host", nlohmann::json{{"id", (*listed)[0]["id"]}});
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(host.wait_exit(30s), 0) << host.err();
  EXPECT_FALSE(fs::exists(host_dir / "host.json"));
}

// A run on a link as the machine backend drives it: the messages it queues
// for the host, and what the link's loop filed for it.
TEST(HostRuns, StartInputAndOutputOfARunOnALink) {
  auto state = std::make_shared<HostLinkState>();
  auto link = make_host_link(state);
  const std::string user = config::check_user_name("acme");
  const auto drain = [&] {
    auto box = state->outbox.lock();
    std::vector<nlohmann::json> out(box->begin(), box->end());
    box->clear();
    return out;
  };
  auto first = link->start("acme", user, true);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = link->start("acme", user, false);
  ASSERT_TRUE(second);
  auto started = drain();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (nlohmann::json{{"t", "start"}, {"run", 1}, {"tenant", "acme"}, {"run_as", user}, {"job", true}}));
  EXPECT_EQ(started[1]["run"], 2);  // consecutive numbers

  // Input is cut at 262,144 bytes; nothing is sent for none.
  ASSERT_TRUE((*first)->write(std::string(262144, 'a')));
  EXPECT_EQ(drain().size(), 1u);
  ASSERT_TRUE((*first)->write(std::string(262145, 'b')));
  auto cut = drain();
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1], (nlohmann::json{{"t", "in"}, {"run", 1}, {"data", "Yg=="}}));
  ASSERT_TRUE((*first)->write(""));
  EXPECT_TRUE(drain().empty());

  // Output is taken once; the end and the refusal are read as filed.
  state->runs.lock()->at(1).output = "out";
  EXPECT_EQ((*first)->take_output(), "out");
  EXPECT_EQ((*first)->take_output(), "");
  EXPECT_TRUE((*first)->state().running);
  {
    auto runs = state->runs.lock();
    runs->at(1).ended = true;
    runs->at(1).code = 3;
    runs->at(2).refusal = "refused";
  }
  EXPECT_FALSE((*first)->state().running);
  EXPECT_EQ((*first)->state().exit, 3);
  EXPECT_EQ((*second)->refusal(), "refused");
  // A dropped handle leaves no entry behind.
  second->reset();
  EXPECT_FALSE(state->runs.lock()->contains(2));

  // Offline: starting and writing fail, even with no bytes; the end of the
  // input is still queued.
  state->alive = false;
  EXPECT_TRUE((*first)->dropped());
  EXPECT_EQ((*first)->write("").error().to_string(), "the host is offline");
  EXPECT_EQ((*first)->write("x").error().to_string(), "the host is offline");
  EXPECT_EQ(link->start("acme", user, true).error().to_string(), "the host is offline");
  (*first)->finish_input();
  EXPECT_EQ(drain(), (std::vector<nlohmann::json>{{{"t", "eof"}, {"run", 1}}}));

  // A refused start takes no number and makes no entry.
  state->alive = true;
  EXPECT_EQ(link->start("acme", "root", true).error().to_string(),
            fmt::format("`root` is not tenant acme's check user ({})", user));
  EXPECT_EQ(state->next_run.load(), 3u);
  EXPECT_EQ(state->runs.lock()->size(), 1u);
}

}  // namespace halvorix::daemon::compute_hosts_test
