// The links between a daemon and its hub, with real processes and sockets
// on 127.0.0.1: a hub process relays a member's page request down a linked
// daemon's link and the daemon answers it as the bound member; the daemon's
// link to a fake relay over wss:// proves its token in the upgrade alone,
// pins the relay's key, answers a relayed request whose assertion verifies,
// refuses the bad ones, and refuses a hub whose key changed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "bound/child_process.hpp"
#include "core/clock.hpp"
#include "daemon/accounts.hpp"
#include "daemon/boot/hub_start.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "hub/hub.hpp"
#include "hub/hub_assertion.hpp"
#include "store/disk_store.hpp"
#include "testing/fake_hub_relay.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::daemon::hub_link_test {

namespace fs = std::filesystem;

using boot_fixture::TempDir;
using daemon_proc::DaemonProc;
using namespace std::chrono_literals;

// Shared tools for the tests below. Each process gets its own home under the fixture's temporary
// directory, and the tests learn what a process did from three places: its error output, the files
// in its home, and its answers over sockets.
class HubLinkTest : public TempDir {
 protected:
  fs::path home_of(std::string_view name) {
    fs::path p = dir / std::string(name);
    fs::create_directories(p);
    return p;
  }
  // Runs the built binary to its end against one home, for at most 60 seconds. The method returns
  // a value, so gtest's ASSERT macros can't be used here; a run that fails to finish is recorded
  // and gives an empty Finished, and callers go on to check success().
  bound::Finished cli(const fs::path& home, const std::vector<std::string>& args) {
    bound::Command c(HALVORIX_BIN, args);
    c.env = {{"HALVORIX_HOME", home.string()}, {"HALVORIX_URL", std::nullopt}, {"HALVORIX_TOKEN", std::nullopt}};
    auto done = bound::run_bounded_no_input(c, 60s);
    EXPECT_TRUE(done) << done.error().to_string();
    return done ? *done : bound::Finished{};
  }
  // A home with the tenant acme linked to the relay at `relay`: its link code.
  std::string linked_home(const fs::path& home, const std::string& relay) {
    // The tenant has to exist before cloud_connect can name it. Both steps only record a failure,
    // so callers check the size of the returned code before they go on.
    auto added = cli(home, {"tenant", "acme"});
    EXPECT_TRUE(added.success()) << added.err;
    auto linked = cli(home, {"call", "cloud_connect", "--tenant", "acme", "--url", relay});
    EXPECT_TRUE(linked.success()) << linked.err << linked.out;
    // Parsing without exceptions turns bad output into a discarded value, which is_object()
    // rejects. The test then fails with the command's output shown and an empty code is returned,
    // instead of an exception from the JSON library.
    auto answer = nlohmann::json::parse(linked.out, nullptr, false);
    if (answer.is_object() && answer.contains("hash") && answer["hash"].is_string()) return answer["hash"];
    ADD_FAILURE() << linked.out;
    return {};
  }
  // Reads the port out of the process's startup line, so call it only after wait_for has seen that
  // line; before that it gives 0. The searched text is 23 characters long, and stoul stops at the
  // first character after the digits.
  static uint16_t port_of(const DaemonProc& proc) {
    const std::string& err = proc.err();
    const size_t at = err.find("tenant(s) on 127.0.0.1:");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(err.substr(at + 23)));
  }
  // The tenant's pin file as text. A missing file reads as empty, so a poll can start before the
  // daemon has written it. A check that something is absent also passes on an empty file, so pair
  // it with one that something is present.
  static std::string pin_file(const fs::path& home) {
    return base::read_file_if_exists(home / "store" / "t" / "acme" / "cloud-hub.json").value().value_or("");
  }
  // Polls every 20 ms until the condition holds. The condition is tried before the clock is looked
  // at, so it runs at least once, and a slow condition can carry the wait past the limit, since
  // the time is checked only between tries.
  static bool eventually(const std::function<bool()>& f, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

// One GET on a connection of its own. The connection goes to the local port while the Host header
// names the origin, so no name has to resolve. When no answer comes the result is a default
// Answer, so check the status before trusting the rest.
web_fixture::Answer get(uint16_t port, const std::string& host, const std::string& target,
                        const std::string& cookie = {}) {
  web_fixture::Client c(port, std::nullopt, 30000ms);
  c.send(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", target, host,
                     cookie.empty() ? "" : "Cookie: " + cookie + "\r\n"));
  return c.answer().value_or(web_fixture::Answer{});
}

TEST_F(HubLinkTest, AHubRelaysAMembersPageToALinkedDaemonThatAnswersAsTheBoundMember) {
  const fs::path hub_home = home_of("hub");
  DaemonProc hub(hub_home, {{"HALVORIX_ROLES", "web,hub"},
                            {"HALVORIX_PAGES_DOMAIN", "pages.localhost"},
                            {"HALVORIX_PUBLIC_URL", "https://hub.localhost"}});
  // The port is known only from this line, so the wait must come before port_of. The count is 0
  // because this home has no tenants.
  ASSERT_TRUE(hub.wait_for("serving 0 tenant(s) on 127.0.0.1:")) << hub.err();
  const uint16_t hub_port = port_of(hub);

  // The upgrade is refused without a well-formed, claimed token.
  for (const auto& [token, status] : std::vector<std::pair<std::string, int>>{
           {"hvl_" + std::string(63, 'a'), 400}, {"hvl_" + std::string(64, 'a'), 401}}) {
    // Two kinds of refusal: 63 characters after the prefix make a malformed token and give 400,
    // while 64 make a well-formed token that no one has claimed and give 401.
    web_fixture::Client c(hub_port);
    c.send(fmt::format("GET /link HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                       "Authorization: Bearer {}\r\n\r\n",
                       token));
    auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, status) << a->body;
  }

  const fs::path daemon_home = home_of("daemon");
  const std::string code = linked_home(daemon_home, fmt::format("http://127.0.0.1:{}", hub_port));
  // The code is the SHA-256 of the link's token in hex, hence 64 characters. An empty string here
  // means linked_home failed, and the claim below would have nothing to match.
  ASSERT_EQ(code.size(), 64u);
  // The org and its claim, through the hub's own operations on its store.
  auto hub_state = hub::open_hub(std::make_shared<store::DiskStore>(hub_home / "store"));
  // The test opens the same store directory that the running hub process uses, so the org and the
  // claim written here are what that process finds when the daemon connects.
  const uint64_t now = core::now_unix_secs();
  ASSERT_TRUE(hub::run_hub_op(*hub_state, "ada", "org_create", {{"org", "acme-org"}}, now));
  // The claim names the link by its hash; the token itself stays in the daemon's home. It has to
  // be made before the daemon starts, since an unclaimed token is refused as shown above.
  auto claimed = hub::run_hub_op(*hub_state, "ada", "link_claim", {{"org", "acme-org"}, {"hash", code}, {"name", "ci"}}, now);
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  // The daemon's id doubles as the first label of its host name under the pages domain.
  const std::string origin = (*claimed)["daemon_id"];

  DaemonProc daemon(daemon_home, {});
  ASSERT_TRUE(daemon.wait_for("cloud link acme: linked to 127.0.0.1", 30s)) << daemon.err();
  // The hub's key is pinned and the person who claimed the link is bound.
  ASSERT_TRUE(eventually([&] { return pin_file(daemon_home).find("\"ada\": \"operate\"") != std::string::npos; }))
      << pin_file(daemon_home);
  EXPECT_NE(pin_file(daemon_home).find(hub::hub_public_key(*hub_state).value()), std::string::npos);

  // Handed over to the daemon's origin, then a page.
  const std::string host = origin + ".pages.localhost";
  // The clock is read again rather than reusing the earlier value, as starting and linking the
  // daemon may have taken many seconds since then.
  auto code_text = hub::make_handoff(*hub_state, "ada", "acme-org", origin, core::now_unix_secs()).value();
  // A next value starting with two slashes is a URL on another host to a browser. The hub must not
  // send the person there, so the redirect falls back to "/".
  auto session = get(hub_port, host, "/_session?code=" + code_text + "&next=//elsewhere.test/");
  ASSERT_EQ(session.status, 303) << session.body;
  EXPECT_EQ(session.header("Location"), "/");
  const std::string set_cookie = session.header("Set-Cookie");
  // Browsers accept a __Host- cookie only when it is Secure, has Path=/ and names no Domain, which
  // ties the session to this one daemon's origin.
  ASSERT_TRUE(set_cookie.starts_with("__Host-hvd=hds_")) << set_cookie;
  // Only the name=value part goes back in a Cookie header; the attributes after the first
  // semicolon are for the browser.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  EXPECT_EQ(get(hub_port, host, "/_session?code=" + code_text).status, 403);  // used once

  bool served = false;
  web_fixture::Answer page;
  // Up to 50 tries with 100 ms between them, so about five seconds of waiting besides the requests
  // themselves.
  for (int i = 0; i < 50 && !served; ++i) {  // the link registers just after its hello
    page = get(hub_port, host, "/", cookie);
    served = page.status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(served) << page.status << " " << page.body << hub.err() << daemon.err();
  // The page names the person as the daemon knows them, which shows that the daemon answered for
  // the bound member and not the hub for itself.
  EXPECT_NE(page.body.find("ada@cloud"), std::string::npos) << page.body;

  // Without a session: back to the hub's page that opens the daemon.
  auto away = get(hub_port, host, "/queue?x=1");
  EXPECT_EQ(away.status, 303);
  EXPECT_EQ(away.header("Location"), "https://hub.localhost/app/open/" + origin + "?next=%2Fqueue%3Fx%3D1");
  // An origin that belongs to no daemon is not found, rather than redirected to sign in.
  EXPECT_EQ(get(hub_port, "d000000000000000000000000.pages.localhost", "/").status, 404);

  // The daemon's state reports reach the fleet; the link ends with the daemon.
  daemon.kill_now();
  EXPECT_TRUE(eventually([&] {
    return get(hub_port, host, "/", cookie).body.find("is not linked right now") != std::string::npos;
  }));
}

// One request to the hub on its own host or a daemon's origin.
web_fixture::Answer ask_hub(uint16_t port, const std::string& method, const std::string& host,
                            const std::string& target, const std::vector<std::string>& headers = {},
                            const std::string& body = {}) {
  web_fixture::Client c(port, std::nullopt, 30000ms);
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host);
  for (const auto& h : headers) head += h + "\r\n";
  // A POST states its length even when the body is empty, as in the sign-out without fields below;
  // the server then knows that no body follows.
  if (method == "POST") head += fmt::format("Content-Length: {}\r\n", body.size());
  c.send(head + "Connection: close\r\n\r\n" + body);
  return c.answer().value_or(web_fixture::Answer{});
}

// "name=value" of a Set-Cookie header.
std::string cookie_of(const web_fixture::Answer& a) {
  // For "a=b; Path=/" this gives "a=b". Without a semicolon find returns npos and the whole header
  // is kept.
  const std::string set = a.header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

TEST_F(HubLinkTest, AMemberSignsInAtTheHubRunsItsOperationsAndIsHandedToTheLinkedDaemon) {
  const fs::path hub_home = home_of("hub");
  DaemonProc hub(hub_home, {{"HALVORIX_ROLES", "web,hub"},
                            {"HALVORIX_PAGES_DOMAIN", "pages.localhost"},
                            {"HALVORIX_PUBLIC_URL", "https://hub.localhost"}});
  ASSERT_TRUE(hub.wait_for("serving 0 tenant(s) on 127.0.0.1:")) << hub.err();
  const uint16_t port = port_of(hub);
  // A second view of the running hub's store, used only to create the account that signs in over
  // HTTP below.
  auto hub_state = hub::open_hub(std::make_shared<store::DiskStore>(hub_home / "store"));
  const std::string password = "correct horse battery";
  ASSERT_TRUE(add_account(hub_state->store(), "ada", password, TokenScopes{TokenScope::read, TokenScope::operate},
                          core::now_unix_secs()));

  // The sign-in page ties its form to the browser's form cookie.
  auto page = ask_hub(port, "GET", "hub.localhost", "/app/signin?next=%2Fapp%2Forgs");
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string form_cookie = cookie_of(page);
  ASSERT_TRUE(form_cookie.starts_with("hvx_form=")) << form_cookie;
  // The text searched for is 17 characters long and the form token is the 32 characters after it.
  // The attribute is unquoted, so a change in how the page writes it breaks this lookup.
  const size_t at = page.body.find("name=_csrf value=");
  ASSERT_NE(at, std::string::npos) << page.body;
  const std::string csrf = page.body.substr(at + 17, 32);
  // Posts the sign-in form with or without the form cookie. Leaving the cookie out swaps in a
  // header of no meaning, so the rest of the request stays the same.
  const auto sign_in = [&](const std::string& fields, bool with_form_cookie = true) {
    return ask_hub(port, "POST", "hub.localhost", "/app/signin",
                   {"Content-Type: application/x-www-form-urlencoded",
                    with_form_cookie ? "Cookie: " + form_cookie : "X-None: 1"},
                   fields);
  };
  // The form needs both halves: this post has the cookie but no token, the next has the token but
  // no cookie. Both stop at 403, while a wrong password with both halves present reaches the
  // password check and gives 401.
  EXPECT_EQ(sign_in("user=ada&password=x&next=%2F").status, 403);  // no form token
  EXPECT_EQ(sign_in("_csrf=" + csrf + "&user=ada&password=x&next=%2F", false).status, 403);
  auto wrong = sign_in("_csrf=" + csrf + "&user=ada&password=wrong-password&next=%2F");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("That name and password do not match."), std::string::npos) << wrong.body;
  // The account was made as "ada", so signing in as "Ada" shows that case does not matter in the
  // name. In form encoding the plus signs stand for the spaces of the password.
  auto signed_in = sign_in("_csrf=" + csrf + "&user=Ada&password=correct+horse+battery&next=%2Fapp%2Forgs");
  ASSERT_EQ(signed_in.status, 303) << signed_in.body;
  EXPECT_EQ(signed_in.header("Location"), "/app/orgs");
  const std::string hvx = cookie_of(signed_in);
  ASSERT_TRUE(hvx.starts_with("hvx=hvx_")) << hvx;
  // Drops "hvx=", four characters, leaving the bare token. The same token works as a Bearer header
  // for operations and as a cookie for pages.
  const std::string token = hvx.substr(4);

  // The hub's operations, for the person the token stands for.
  const auto api = [&](const std::string& op, const nlohmann::json& args) {
    auto a = ask_hub(port, "POST", "hub.localhost", "/api/" + op,
                     {"Authorization: Bearer " + token, "Content-Type: application/json"}, args.dump());
    // A body that is not JSON becomes a discarded value instead of throwing, so the comparisons
    // below fail with a message.
    return std::pair<int, nlohmann::json>{a.status, nlohmann::json::parse(a.body, nullptr, false)};
  };
  EXPECT_EQ(api("org_create", {{"org", "acme-org"}}),
            (std::pair<int, nlohmann::json>{200, {{"org", "acme-org"}, {"role", "owner"}}}));
  // Even the owner cannot create the org again: a name is taken no matter who asks.
  auto taken = api("org_create", {{"org", "acme-org"}});
  EXPECT_EQ(taken.first, 403) << taken.second.dump();
  EXPECT_EQ(taken.second["error"], "acme-org is taken") << taken.second.dump();
  auto orgs = ask_hub(port, "GET", "hub.localhost", "/api/orgs", {"Cookie: " + hvx});
  EXPECT_EQ(orgs.status, 200);
  EXPECT_EQ(nlohmann::json::parse(orgs.body, nullptr, false),
            nlohmann::json::array({{{"org", "acme-org"}, {"role", "owner"}}}));
  EXPECT_EQ(ask_hub(port, "GET", "hub.localhost", "/api/orgs", {"Cookie: hvx=hvx_" + std::string(48, '0')}).status,
            ask_hub(port, "GET", "hub.localhost", "/api/orgs").status);  // a token the hub never made: not the hub's

  const fs::path daemon_home = home_of("daemon");
  const std::string code = linked_home(daemon_home, fmt::format("http://127.0.0.1:{}", port));
  ASSERT_EQ(code.size(), 64u);
  auto claimed = api("link_claim", {{"org", "acme-org"}, {"hash", code}, {"name", "ci"}});
  ASSERT_EQ(claimed.first, 200) << claimed.second.dump();
  const std::string origin = claimed.second["daemon_id"];
  auto fleet = ask_hub(port, "GET", "hub.localhost", "/api/fleet?org=acme-org", {"Cookie: " + hvx});
  EXPECT_EQ(nlohmann::json::parse(fleet.body, nullptr, false)["daemons"][0]["daemon"], "ci") << fleet.body;

  DaemonProc daemon(daemon_home, {});
  ASSERT_TRUE(daemon.wait_for("cloud link acme: linked to 127.0.0.1", 30s)) << daemon.err();
  // The hub's hello named the link the daemon is claimed as.
  ASSERT_TRUE(eventually([&] { return pin_file(daemon_home).find("\"daemon\": \"ci\"") != std::string::npos; }))
      << pin_file(daemon_home);
  EXPECT_NE(pin_file(daemon_home).find("\"org\": \"acme-org\""), std::string::npos);

  // The fleet page, in the hub's layout with the org's daemons in its rail.
  auto fleet_page = ask_hub(port, "GET", "hub.localhost", "/app/", {"Cookie: " + hvx});
  EXPECT_EQ(fleet_page.status, 200);
  EXPECT_NE(fleet_page.body.find("href=\"/app/d/ci/\""), std::string::npos) << fleet_page.body;
  // Without a session the hub asks for sign-in first and carries the whole path in next, so the
  // person ends up at the daemon they meant to open.
  EXPECT_EQ(ask_hub(port, "GET", "hub.localhost", "/app/open/" + origin).header("Location"),
            "/app/signin?next=%2Fapp%2Fopen%2F" + origin);

  // Opening the daemon: a one-use code for its origin, then a session there.
  auto by_name = ask_hub(port, "GET", "hub.localhost", "/app/d/ci/queue", {"Cookie: " + hvx});
  EXPECT_EQ(by_name.status, 303);
  EXPECT_TRUE(by_name.header("Location").ends_with("&next=%2Fqueue")) << by_name.header("Location");
  auto open = ask_hub(port, "GET", "hub.localhost", "/app/open/" + origin, {"Cookie: " + hvx});
  ASSERT_EQ(open.status, 303) << open.body;
  const std::string to = open.header("Location");
  const std::string prefix = "https://" + origin + ".pages.localhost/_session?code=hhc_";
  ASSERT_TRUE(to.starts_with(prefix)) << to;
  EXPECT_TRUE(to.ends_with("&next=%2F")) << to;
  const std::string host = origin + ".pages.localhost";
  // Scheme and host are cut from the redirect, because the request goes to the hub's local port in
  // plain HTTP and the origin is given in the Host header.
  auto session = ask_hub(port, "GET", host, to.substr(to.find("/_session")));
  ASSERT_EQ(session.status, 303) << session.body;
  const std::string hvd = cookie_of(session);
  ASSERT_TRUE(hvd.starts_with("__Host-hvd=hds_")) << hvd;
  // Declared outside the poll so that the last answer is there for the failure message and for the
  // check that follows.
  web_fixture::Answer relayed;
  ASSERT_TRUE(eventually([&] {
    relayed = ask_hub(port, "GET", host, "/", {"Cookie: " + hvd});
    return relayed.status == 200;
  })) << relayed.status << " " << relayed.body << hub.err() << daemon.err();
  EXPECT_NE(relayed.body.find("ada@cloud"), std::string::npos) << relayed.body;
  // The relayed pages' own files come from the hub itself, without a session.
  auto style = ask_hub(port, "GET", host, "/assets/app.css");
  EXPECT_EQ(style.status, 200);
  EXPECT_TRUE(style.header("Content-Type").starts_with("text/css")) << style.header("Content-Type");
  // The hub's sign-in cookie is no session on the daemon's origin.
  EXPECT_EQ(ask_hub(port, "GET", host, "/", {"Cookie: " + hvx}).status, 303);

  // The printed link code is in no answer and no line of either process.
  for (const std::string& text : {claimed.second.dump(), fleet.body, fleet_page.body, hub.err(), daemon.err()})
    EXPECT_EQ(text.find(code), std::string::npos);

  // The account menu signs out of the hub: its form posts with the page's
  // form token, and the session's token ends with it.
  EXPECT_NE(fleet_page.body.find("action=/app/signout>"), std::string::npos) << fleet_page.body;
  // Sends the form cookie along with the session cookie, since the token from the sign-in page is
  // checked against it as before.
  const auto sign_out = [&](const std::string& fields) {
    return ask_hub(port, "POST", "hub.localhost", "/app/signout",
                   {"Content-Type: application/x-www-form-urlencoded", "Cookie: " + form_cookie + "; " + hvx}, fields);
  };
  EXPECT_EQ(sign_out("").status, 403);  // no form token
  // The refused sign-out must leave the session alone; without this check the test could not tell
  // a refusal from a sign-out that merely answered 403.
  EXPECT_EQ(ask_hub(port, "GET", "hub.localhost", "/api/orgs", {"Cookie: " + hvx}).status, 200);
  auto out = sign_out("_csrf=" + csrf);
  EXPECT_EQ(out.status, 303) << out.body;
  EXPECT_EQ(out.header("Location"), "/app/signin");
  EXPECT_EQ(cookie_of(out), "hvx=");
  // The old cookie is sent on purpose. An emptied cookie only clears the browser, so this shows
  // that the hub itself no longer accepts the token.
  EXPECT_NE(ask_hub(port, "GET", "hub.localhost", "/api/orgs", {"Cookie: " + hvx}).status, 200);
  EXPECT_EQ(ask_hub(port, "GET", "hub.localhost", "/app/", {"Cookie: " + hvx}).header("Location"),
            "/app/signin?next=%2Fapp%2F");
}

// Plays the hub's side with signing keys held by the test, so it can send messages that a real hub
// would not, such as ones altered after signing or signed with another key.
class FakeRelayTest : public HubLinkTest {
 protected:
  // A relay message signed by the hub of `signer` for the request.
  static nlohmann::json signed_request(hub::Hub& signer, const std::string& user, const std::string& path,
                                       uint64_t now, const std::string& org = "acme-org",
                                       const std::string& daemon = "ci") {
    // The request id is the same in every message. Bob's request is still answered after ada's
    // with that id, so the replay refusal does not rest on the id alone.
    auto text = hub::sign_hub_assertion(
        signer, hub::RelayRequest{"0123456789abcdef", org, daemon, user, "member", "GET", path, "", ""},
        nlohmann::json{{"org", "acme-org"}, {"hub", "https://hub.test/"}, {"current", "ci"}}, now);
    EXPECT_TRUE(text);
    return nlohmann::json::parse(*text);
  }
};

TEST_F(FakeRelayTest, TheLinkProvesItsTokenPinsTheKeyAndAnswersOnlyWhatItsHubSigned) {
  // Keys made here, for this test: the relay's and another hub's.
  auto relay_hub = hub::open_hub(std::make_shared<store::DiskStore>(home_of("relay-keys")));
  auto other_hub = hub::open_hub(std::make_shared<store::DiskStore>(home_of("other-keys")));
  const std::string relay_key = hub::hub_public_key(*relay_hub).value();
  const std::string other_key = hub::hub_public_key(*other_hub).value();

  const fs::path daemon_home = home_of("daemon");
  auto added = cli(daemon_home, {"tenant", "acme"});
  ASSERT_TRUE(added.success()) << added.err;
  // A ws:// address off this machine is refused when it is written.
  auto off = cli(daemon_home, {"call", "cloud_connect", "--tenant", "acme", "--url", "ws://10.0.0.1:9/x"});
  EXPECT_FALSE(off.success());
  EXPECT_NE((off.out + off.err).find("a link off this host is wss:// only"), std::string::npos) << off.out << off.err;

  // The order is forced: the relay must exist before linking because its port goes into the URL,
  // and the code it should expect comes only from cloud_connect. The code and the hello are then
  // set before the daemon starts and connects.
  testing::FakeHubRelay relay(std::string(64, '0'));
  const std::string code = linked_home(daemon_home, fmt::format("https://127.0.0.1:{}", relay.port()));
  ASSERT_EQ(code.size(), 64u);
  relay.set_link_code(code);
  relay.set_hello(relay_key, "ada");

  const fs::path ca = dir / "ca.pem";
  testing::write_test_ca(ca);
  DaemonProc daemon(daemon_home, {{"SSL_CERT_FILE", ca.string()}});
  ASSERT_TRUE(relay.wait_linked(1, 30s)) << daemon.err();
  // Wait for the pin before asking anything, because assertions are checked against the pinned
  // key.
  ASSERT_TRUE(eventually([&] { return pin_file(daemon_home).find(relay_key) != std::string::npos; }))
      << daemon.err();

  auto ask = [&](const nlohmann::json& message) {
    auto answer = relay.ask(message.dump());
    EXPECT_TRUE(answer) << daemon.err();
    return answer ? nlohmann::json::parse(*answer, nullptr, false) : nlohmann::json();
  };
  // One clock reading signs all the messages below, so those meant to be accepted have to arrive
  // within the assertion's lifetime. That lifetime is shorter than 120 seconds, as the expired
  // case shows.
  const uint64_t now = core::now_unix_secs();
  // Kept in a variable because the replay case sends this very message again; that case depends on
  // this first use having been accepted.
  const nlohmann::json good = signed_request(*relay_hub, "ada", "/", now);
  auto answered = ask(good);
  EXPECT_EQ(answered["id"], "0123456789abcdef");
  EXPECT_EQ(answered["status"], 200) << answered.dump();
  EXPECT_NE(answered["body"].get<std::string>().find("ada@cloud"), std::string::npos);

  // The path is changed after signing, so the signature is still good for "/" while the request
  // now asks for "/queue".
  nlohmann::json other_path = signed_request(*relay_hub, "ada", "/", now);
  other_path["http"]["path"] = "/queue";
  struct Case {
    std::string name;
    nlohmann::json message;
    std::string text;
  };
  // Each entry differs from an accepted message in one respect, and the expected text names that
  // respect, so a refusal for some other reason fails the test. Wrong org and wrong daemon name
  // are tried apart because both must match.
  const std::vector<Case> refusals{
      {"replayed", good, "that assertion was already used"},
      {"signed by another hub", signed_request(*other_hub, "ada", "/", now),
       "the assertion is not signed by the hub this daemon pinned"},
      {"expired", signed_request(*relay_hub, "ada", "/", now - 120), "the assertion has expired"},
      {"for another request", other_path, "the assertion is for another request"},
      {"for another daemon of the org", signed_request(*relay_hub, "ada", "/", now, "acme-org", "cd"),
       "that assertion was made for another daemon"},
      {"for the daemon of that name in another org", signed_request(*relay_hub, "ada", "/", now, "other-org", "ci"),
       "that assertion was made for another daemon"},
      {"for a person not bound here", signed_request(*relay_hub, "bob", "/", now),
       "bob is not bound to a member of this daemon: an operator here runs `hub_bind`"},
  };
  for (const Case& c : refusals) {
    auto a = ask(c.message);
    EXPECT_EQ(a["status"], 403) << c.name << ": " << a.dump();
    EXPECT_NE(a["body"].get<std::string>().find(c.text), std::string::npos) << c.name << ": " << a.dump();
  }
  // An operator binds bob; his page is answered.
  auto bound = cli(daemon_home, {"call", "hub_bind", "--tenant", "acme", "--user", "bob"});
  ASSERT_TRUE(bound.success()) << bound.err << bound.out;
  EXPECT_EQ(ask(signed_request(*relay_hub, "bob", "/", now))["status"], 200);

  // Claimed again under another name: the next hello renames the daemon,
  // and assertions for the old name are another daemon's.
  relay.set_hello(relay_key, "ada", "acme-org", "ci-2");
  relay.drop_link();
  ASSERT_TRUE(relay.wait_linked(2, 30s)) << daemon.err();
  ASSERT_TRUE(eventually([&] { return pin_file(daemon_home).find("\"ci-2\"") != std::string::npos; }))
      << pin_file(daemon_home);
  // This message would have been accepted before the rename. Key, person and org are unchanged, so
  // only the daemon's name can cause the refusal.
  EXPECT_EQ(ask(signed_request(*relay_hub, "ada", "/", now))["status"], 403);
  EXPECT_EQ(ask(signed_request(*relay_hub, "ada", "/", now, "acme-org", "ci-2"))["status"], 200);

  // The token travelled in the upgrade and nowhere else.
  const auto auths = relay.authorizations();
  ASSERT_FALSE(auths.empty());
  // Skips "Bearer ", seven characters. Hashing the rest gives the printed link code, so the code
  // shown to people is only a digest of the token.
  const std::string token = auths.back().substr(7);
  EXPECT_EQ(base::sha256_hex(token), code);
  for (const auto& text : relay.texts()) EXPECT_EQ(text.find(token), std::string::npos);

  // The relay comes back with another key: refused, the pin kept.
  relay.set_hello(other_key, "eve");
  relay.drop_link();
  ASSERT_TRUE(daemon.wait_for("the hub's assertion key changed: this daemon pinned another", 30s)) << daemon.err();
  // Finding the old key first shows that the file is still there, which gives the search for "eve"
  // its meaning: nothing from the refused hello was stored.
  EXPECT_NE(pin_file(daemon_home).find(relay_key), std::string::npos);
  EXPECT_EQ(pin_file(daemon_home).find("eve"), std::string::npos);
}

TEST_F(HubLinkTest, TheHubStartsWithTheSignInProvidersTheEnvironmentConfigures) {
  const char* names[] = {"HALVORIX_GITHUB_CLIENT_ID", "HALVORIX_GITHUB_CLIENT_SECRET", "HALVORIX_GOOGLE_CLIENT_ID",
                         "HALVORIX_GOOGLE_CLIENT_SECRET"};
  // Cleared first so that values from the surrounding environment can't add providers to the empty
  // case.
  for (const char* n : names) ::unsetenv(n);
  auto store = std::make_shared<store::DiskStore>(home_of("signin"));
  EXPECT_TRUE(hub::signin_provider_names(*hub_with_sign_in(store)).empty());
  ::setenv("HALVORIX_GOOGLE_CLIENT_ID", "g.apps", 1);
  ::setenv("HALVORIX_GOOGLE_CLIENT_SECRET", "gs", 1);
  ::setenv("HALVORIX_GITHUB_CLIENT_ID", "Iv1.abc", 1);
  ::setenv("HALVORIX_GITHUB_CLIENT_SECRET", "s", 1);
  auto hub_state = hub_with_sign_in(store);
  // Cleared before the checks, because a failed ASSERT leaves the test early and would leave the
  // variables set for later tests. The providers are still listed afterwards, so they were read
  // when the hub was opened.
  for (const char* n : names) ::unsetenv(n);
  // The list has github before google although google's variables were set first, so the order
  // does not follow the environment.
  EXPECT_EQ(hub::signin_provider_names(*hub_state), (std::vector<std::string>{"github", "google"}));
  auto github = hub::find_signin_provider(*hub_state, "github");
  ASSERT_NE(github, nullptr);
  EXPECT_TRUE(github->authorize_url("st", "https://hub.example/cb")
                  .starts_with("https://github.com/login/oauth/authorize?client_id=Iv1.abc&"));
}

}  // namespace halvorix::daemon::hub_link_test
