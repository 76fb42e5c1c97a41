// The web router over real TLS on 127.0.0.1, through the daemon's listener:
// the API with tokens, MCP, sign-in and sign-out with cookies, the live
// stream's first events and the fixed answers; then the request helpers,
// the install sessions and the project redirect as tables of cases.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/accounts.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/owners.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/tests/web_site_fixture.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/http.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/session.hpp"
#include "daemon/web/ui_tls.hpp"
#include "daemon/web/web_helpers.hpp"
#include "daemon/web/web_routes.hpp"
#include "store/secret_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::web_router_test {

using nlohmann::json;
using web_fixture::Answer;
using web_fixture::Client;
namespace fs = std::filesystem;

// The form bodies below send these spaces unencoded, so the sign-in tests also need the form
// parser to pass a plain space through unchanged.
constexpr std::string_view kPassword = "correct horse battery";

// One served site per test: the tenant `acme` with a token for each of three scopes, one password
// account, and two admin tokens kept in the host's store. The base class supplies `service`,
// `home`, `state`, `ca_pem` and the request calls; the tests differ mainly in which credential
// they attach.
class WebRouterTest : public web_fixture::AcmeSiteTest {
 protected:
  // The order matters. `open_acme` comes first because the minting below reads `service` and
  // `home`, and `serve` comes last so that the credentials are stored before a request can arrive.
  void SetUp() override {
    open_acme("hx-router");
    const uint64_t now = core::now_unix_secs();
    // A token belongs to the store it is minted in. The first three go in the tenant's own store
    // and the next two in the host's, which is why `host` has to name a tenant in its request to
    // reach a tenant's op.
    const TokenPlace tenant = TokenPlace::of(service->tenant_store());
    reader = mint_at_shell(tenant, "ann", {TokenScope::read}, 0, now)->token;
    manager = mint_at_shell(tenant, "bob", {TokenScope::manage}, 0, now)->token;
    agent = mint_at_shell(tenant, "robo", {TokenScope::agent}, 0, now)->token;
    host = mint_at_shell(TokenPlace::host(home->store), "ops", {TokenScope::admin}, 0, now)->token;
    // Same store and scope as `host`, under another name. Where one is accepted and the other
    // refused, the scope cannot be the reason.
    ticket = mint_at_shell(TokenPlace::host(home->store), "setup-ticket", {TokenScope::admin}, 0, now)->token;
    // The account shares the name `ann` with the reader token but has the operate scope. The
    // password tests sign in through this account, not through that token.
    ASSERT_TRUE(add_account(service->tenant_store(), "ann", kPassword, {TokenScope::operate}, now));
    serve();
  }

  // Posts one JSON-RPC message and checks the HTTP status before it returns the parsed answer. An
  // empty body comes back as a null value, since parsing it would fail. The check is an EXPECT
  // because the ASSERT macros cannot be used in a function that returns a value.
  json mcp(std::string_view token, const json& request, int want_status = 200) {
    auto a = send("POST", "/mcp", bearer(token), request.dump());
    EXPECT_EQ(a.status, want_status) << a.body;
    return a.body.empty() ? json() : body_of(a);
  }

  // The token texts as a client would send them. `SetUp` fills them anew for each test, so a test
  // that ends a token does not affect the next one.
  std::string reader, manager, agent, host, ticket;
};

TEST_F(WebRouterTest, ApiCallsWithTokens) {
  auto ok = send("GET", "/api/tenant", bearer(reader));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("Content-Type"), "application/json");

  auto none = send("GET", "/api/tenant");
  EXPECT_EQ(none.status, 401);
  // The whole object is compared, so an added field would fail here. The refusals further down are
  // checked by their `code` or `error` alone.
  EXPECT_EQ(body_of(none), json({{"error", "a token is required"}}));
  // A bearer word in any case; a token nobody knows is no caller.
  EXPECT_EQ(send("GET", "/api/tenant", "Authorization: bEaReR " + reader + "\r\n").status, 200);
  EXPECT_EQ(send("GET", "/api/tenant", bearer("hvx_nobody")).status, 401);

  // The token is known but its scope is too small, which gives 403. An absent or unknown token
  // gives 401, as above.
  auto out_of_scope = send("POST", "/api/tenant_title", bearer(reader), R"({"title": "Acme"})");
  EXPECT_EQ(out_of_scope.status, 403) << out_of_scope.body;
  EXPECT_EQ(body_of(out_of_scope)["code"], "permission_denied");

  // The manager token may run this op, as the POST below shows, so the 405 comes from the method
  // and not from the scope.
  auto get_change = send("GET", "/api/tenant_title?title=x", bearer(manager));
  EXPECT_EQ(get_change.status, 405);
  EXPECT_EQ(body_of(get_change), json({{"error", "changes are POSTed"}}));
  auto posted = send("POST", "/api/tenant_title", bearer(manager), R"({"title": "Acme"})");
  EXPECT_EQ(posted.status, 200) << posted.body;

  // The rest of the message is the parser's own text, so the check stops at the fixed beginning.
  auto not_json = send("POST", "/api/tenant_title", bearer(manager), "{title");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(body_of(not_json)["error"].get<std::string>().starts_with("the body is not JSON: ")) << not_json.body;
  // White space alone is the empty object.
  EXPECT_EQ(send("POST", "/api/tenant", bearer(reader), " \n ").status, 200);
  auto unknown = send("GET", "/api/no_such_op", bearer(reader));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown)["code"], "unknown_op");

  // The index is not cut down to what the caller may run: a read token also finds `tenant_add`, a
  // host op. `tools/list` in the MCP test does filter by token.
  auto index = send("GET", "/api/ops", bearer(reader));
  ASSERT_EQ(index.status, 200);
  auto ops = body_of(index);
  EXPECT_EQ(ops["tenant"], "acme");
  EXPECT_EQ(ops["who"], "ann");
  EXPECT_EQ(ops["engine"], "9.9.9");
  // Without these flags the loop would also pass on an empty index, or on one that lacks the two
  // rows.
  bool saw_read = false, saw_admin = false;
  for (const auto& row : ops["ops"]) {
    if (row["name"] == "tenant") {
      saw_read = true;
      EXPECT_EQ(row["method"], "GET");
      EXPECT_EQ(row["face"], "tenant");
      EXPECT_EQ(row["path"], "/api/tenant");
    }
    if (row["name"] == "tenant_add") {
      saw_admin = true;
      EXPECT_EQ(row["method"], "POST");
      EXPECT_EQ(row["face"], "host");
    }
  }
  EXPECT_TRUE(saw_read && saw_admin);

  // A host token reaches a tenant's op by naming the tenant; an unknown
  // tenant is named in the refusal.
  auto as_host = send("POST", "/api/tenant", bearer(host), R"({"tenant": "acme"})");
  EXPECT_EQ(as_host.status, 200) << as_host.body;
  // The tenant name is looked up before the op runs, so a host token with enough scope still gets
  // 404 for a name that is not served.
  auto no_tenant = send("POST", "/api/tenant", bearer(host), R"({"tenant": "zed"})");
  EXPECT_EQ(no_tenant.status, 404);
  EXPECT_EQ(body_of(no_tenant)["error"], "no tenant `zed` is served here");
}

// The setup wizard's ticket travels in a URL: it is never a bearer
// credential, on the API, MCP, the host's pages or the full health answer.
TEST_F(WebRouterTest, TheSetupTicketIsNoBearer) {
  // The host token goes first to show that the request itself is good. The 401 for the ticket on
  // the next line then depends on the credential alone.
  EXPECT_EQ(send("POST", "/api/tenants", bearer(host)).status, 200);
  EXPECT_EQ(send("POST", "/api/tenants", bearer(ticket)).status, 401);
  EXPECT_EQ(send("POST", "/api/tenant", bearer(ticket), R"({"tenant": "acme"})").status, 401);
  EXPECT_EQ(send("POST", "/mcp", bearer(ticket), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 401);
  // Three views of the same answer. The host's must differ from the one without a credential, or
  // the last comparison would hold even if the ticket got the full view.
  auto full = body_of(send("GET", "/healthz", bearer(host)));
  auto with_ticket = body_of(send("GET", "/healthz", bearer(ticket)));
  auto bare = body_of(send("GET", "/healthz"));
  EXPECT_NE(full, bare);
  EXPECT_EQ(with_ticket, bare);
}

// The supervisor's pause lies in the install's home: a daemon serving no
// tenant yet is paused and quiet by it, so a swap need not wait it out.
TEST_F(WebRouterTest, AnInstallWithNoTenantIsQuietOnceItsHomeIsPaused) {
  // The state is built by hand and `healthz` is called directly, without the listener. The home
  // and host store come from the fixture, but the tenant table is empty, so the tenant `acme`
  // plays no part in the answer.
  WebState alone;
  alone.home = home->path;
  alone.host = home;
  alone.tenants = std::make_shared<LiveTenants>();
  const HttpHeaders with_host{{"authorization", "Bearer " + host}};
  auto before = json::parse(healthz(alone, with_host).body);
  // With no tenant there is no work, and yet `quiet` is false. It turns true only once the pause
  // is seen, so having nothing to do is not enough.
  EXPECT_EQ(before["paused"], false);
  EXPECT_EQ(before["quiet"], false);
  // Opening the stream creates the file, and the temporary closes it at the end of the statement.
  // The file stays empty: its presence is what pauses the install.
  std::ofstream(home->path / "pause").flush();
  auto after = json::parse(healthz(alone, with_host).body);
  EXPECT_EQ(after["paused"], true);
  EXPECT_EQ(after["quiet"], true);
  fs::remove(home->path / "pause");
}

// Ops that write, whatever the scope of their row, are never run from a GET,
// so a password never rides in a URL: each answers 405 and changes nothing,
// is still answered when POSTed, keeps its read scope, and a read op still
// answers a GET.
TEST_F(WebRouterTest, ReadScopedWritesArePosted) {
  const seam::TenantStore& ts = service->tenant_store();
  // The claim is filed under `bob`, the name the manager token was minted for. `me_update` acts on
  // the caller, so with that token it has a claim to remove.
  ASSERT_TRUE(put_forge_claim(ts, "bob", ForgeClaim{"github:7", "bob-gh", 7, true, 1}));
  // A channel to a closed port here: its test fails at once, and is booked.
  std::ofstream(service->home / "seams.yaml", std::ios::app) << "private_webhooks: true\n";
  auto added = send("POST", "/api/notify_channel_add", bearer(manager),
                    R"({"kind": "webhook", "name": "team", "fields": {"url": "https://127.0.0.1:1/in"}})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = body_of(added)["id"].get<std::string>();
  // Reads the list back over HTTP at each call, so the comparisons below see the stored state and
  // not a copy held by the test.
  auto channels = [&] { return body_of(send("GET", "/api/notify_channels", bearer(manager))); };
  const json channels_before = channels();
  ASSERT_EQ(channels_before.size(), 1u) << channels_before.dump();

  const std::string new_password = "a-new-password-of-length";
  // The targets carry usable values, such as the real channel id and an existing account name. If
  // a GET did run one of these ops, the checks after the loop would see the change.
  const std::string gets[] = {
      "account_password?name=ann&password=" + new_password,
      "me_update?remove=true",
      "notify_channel_add?kind=webhook&name=other&fields=x",
      "notify_channel_test?id=" + id,
      "notify_channel_remove?id=" + id,
  };
  for (const std::string& target : gets) {
    auto got = send("GET", "/api/" + target, bearer(manager));
    EXPECT_EQ(got.status, 405) << target;
    EXPECT_EQ(body_of(got), json({{"error", "changes are POSTed"}})) << target;
  }
  // The 405s alone do not prove that nothing ran. The old password must still sign in, bob's claim
  // must still be there, and the channel list must equal the earlier snapshot, including the
  // result of its last test.
  EXPECT_TRUE(password_sign_in(ts, "ann", kPassword).has_value());
  EXPECT_EQ(read_forge_claims(ts)->count("bob"), 1u);
  EXPECT_EQ(channels(), channels_before);  // not tested, not removed, none added

  auto index = body_of(send("GET", "/api/ops", bearer(reader)));
  std::set<std::string> posted;
  for (const auto& row : index["ops"]) {
    if (row["method"] == "POST") posted.insert(row["name"].get<std::string>());
    if (row["name"] == "notify_channels") {
      EXPECT_EQ(row["method"], "GET");
    }
  }
  // These ops are listed as POST although their scope is read. The method therefore cannot be
  // derived from the scope, and a new op that writes with a read scope has to be marked as a
  // change in its own right.
  for (const char* op : {"account_password", "me_update", "notify_channel_test", "notify_channel_remove"}) {
    EXPECT_EQ(posted.count(op), 1u) << op;
    EXPECT_EQ(lookup_op(op)->scope, TokenScope::read) << op;
  }

  // POSTed, each is answered and changes what it says.
  auto password = send("POST", "/api/account_password", bearer(manager),
                       json({{"name", "ann"}, {"password", new_password}}).dump());
  EXPECT_EQ(password.status, 200) << password.body;
  EXPECT_TRUE(password_sign_in(ts, "ann", new_password).has_value());
  auto me = send("POST", "/api/me_update", bearer(manager), R"({"remove": true})");
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(read_forge_claims(ts)->count("bob"), 0u);
  // Delivery to the closed port fails, but the request is still answered 200. The outcome is
  // booked in `last_test`, which was null in effect until now. This has to run before the removal
  // below, which takes the channel away.
  auto tried = send("POST", "/api/notify_channel_test", bearer(manager), json({{"id", id}}).dump());
  EXPECT_EQ(tried.status, 200) << tried.body;
  EXPECT_FALSE(channels().at(0)["last_test"].is_null()) << channels().dump();
  auto removed = send("POST", "/api/notify_channel_remove", bearer(manager), json({{"id", id}}).dump());
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(channels().empty());
}

TEST_F(WebRouterTest, McpOverHttp) {
  // No `protocolVersion` is sent, so the server answers with its own, 2025-06-18. A version it
  // knows is echoed, as 2025-03-26 is below, and an unknown one such as `1999` gets the server's
  // own again.
  auto init = mcp(reader, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object()}});
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["jsonrpc"], "2.0");
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"], json({{"name", "halvorix"}, {"version", "9.9.9"}}));
  EXPECT_EQ(init["result"]["capabilities"], json::parse(R"({"tools":{"listChanged":false}})"));
  // This message has no `jsonrpc` member and a string id. Both are accepted, and the id comes back
  // with its type unchanged.
  auto older = mcp(reader, {{"id", "a"}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-03-26"}}}});
  EXPECT_EQ(older["id"], "a");
  EXPECT_EQ(older["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(mcp(reader, {{"id", nullptr}, {"method", "initialize"}, {"params", {{"protocolVersion", "1999"}}}})
                ["result"]["protocolVersion"],
            "2025-06-18");

  // A read token lists no manage op and cannot call one by name.
  auto listed = mcp(reader, {{"id", 2}, {"method", "tools/list"}});
  std::set<std::string> names;
  for (const auto& tool : listed["result"]["tools"]) {
    names.insert(tool["name"].get<std::string>());
    EXPECT_TRUE(tool.contains("inputSchema"));
  }
  EXPECT_TRUE(names.contains("tenant"));
  EXPECT_FALSE(names.contains("tenant_title"));
  EXPECT_FALSE(names.contains("tenant_add"));
  // A tool outside the token's scope is a protocol error with code -32602, in the same words as
  // for a tool that does not exist. The HTTP status stays 200, which `mcp` checks by default.
  auto refused = mcp(reader, {{"id", 3}, {"method", "tools/call"}, {"params", {{"name", "tenant_title"}}}});
  EXPECT_EQ(refused["error"], json({{"code", -32602}, {"message", "no tool `tenant_title` for this token"}}));

  // The result comes twice: as text in `content`, and as an object in `structuredContent` for
  // clients that read data.
  auto called = mcp(reader, {{"id", 4}, {"method", "tools/call"}, {"params", {{"name", "tenant"}}}});
  EXPECT_EQ(called["result"]["isError"], false) << called.dump();
  EXPECT_EQ(called["result"]["content"][0]["type"], "text");
  EXPECT_TRUE(called["result"]["structuredContent"].is_object());
  // A failing tool is a successful JSON-RPC answer.
  auto failed = mcp(manager, {{"id", 5},
                              {"method", "tools/call"},
                              {"params", {{"name", "tenant_title"}, {"arguments", {{"nope", 1}}}}}});
  EXPECT_EQ(failed["result"]["isError"], true) << failed.dump();
  EXPECT_TRUE(failed["result"]["structuredContent"].contains("error"));

  // An agent token lists the agent operations beside its own scope's.
  auto agent_tools = mcp(agent, {{"id", 6}, {"method", "tools/list"}});
  std::set<std::string> agent_names;
  for (const auto& tool : agent_tools["result"]["tools"]) agent_names.insert(tool["name"].get<std::string>());
  // The expectation follows `op_wired`, so an op that is not in this build must be absent from the
  // list, and one that is wired must be present.
  for (const char* op : {"log", "poke", "watch", "my_work", "measure", "artifact", "me_update"})
    EXPECT_EQ(agent_names.contains(op), op_wired(*lookup_op(op))) << op;
  EXPECT_FALSE(agent_names.contains("tenant"));

  // Host mode: the admin operations alone.
  auto host_tools = mcp(host, {{"id", 7}, {"method", "tools/list"}});
  for (const auto& tool : host_tools["result"]["tools"])
    EXPECT_EQ(lookup_op(tool["name"].get<std::string>())->scope, TokenScope::admin) << tool["name"];
  // The loop above would pass on an empty list, so this makes sure that the host token is offered
  // some tools.
  EXPECT_FALSE(host_tools["result"]["tools"].empty());

  // Notifications run nothing and are answered 202; a batch is refused.
  auto note = send("POST", "/mcp", bearer(reader), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_TRUE(note.body.empty());
  auto batch = send("POST", "/mcp", bearer(reader), R"([{"id":1,"method":"ping"}])");
  EXPECT_EQ(batch.status, 400);
  EXPECT_EQ(body_of(batch)["error"]["code"], -32600);
  // The same method as in the note above, but now with an id. That makes it a request which needs
  // an answer, so it gets -32601, method not found, instead of a silent 202.
  EXPECT_EQ(mcp(reader, {{"id", 8}, {"method", "notifications/initialized"}})["error"]["code"], -32601);
  EXPECT_EQ(mcp(reader, {{"id", 9}, {"method", "ping"}})["result"], json::object());
  // The text cannot be parsed, so there is no id to give back: the error is -32700 with a null id.
  // The batch above did parse, and is refused as an invalid request with -32600.
  auto bad = send("POST", "/mcp", bearer(reader), "{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_of(bad)["error"]["code"], -32700);
  EXPECT_TRUE(body_of(bad)["id"].is_null());

  EXPECT_EQ(send("POST", "/mcp", "", R"({"id":1,"method":"ping"})").status, 401);
  auto stream = send("GET", "/mcp", bearer(reader));
  EXPECT_EQ(stream.status, 405);
  EXPECT_EQ(body_of(stream)["error"], "this server sends no stream; POST JSON-RPC");
}

TEST_F(WebRouterTest, SignInAndSignOutWithCookies) {
  // The password path runs first: a wrong password with a token is refused.
  auto wrong = send("POST", "/login", "Origin: https://127.0.0.1\r\n", fmt::format("user=ann&password=nope&token={}", reader));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("That name and password do not match."), std::string::npos);

  // The name matches without regard to case, as `ANN` signs in the account `ann`. `next` is
  // percent-encoded in the form, so `%2Fwork` has to arrive as `/work` in the Location header.
  auto signed_in = send("POST", "/login", "Origin: https://127.0.0.1\r\n", fmt::format("user=ANN&password={}&next=%2Fwork", kPassword));
  ASSERT_EQ(signed_in.status, 303) << signed_in.body;
  EXPECT_EQ(signed_in.header("Location"), "/work");
  auto set = cookies(signed_in);
  // An ASSERT, because both elements are indexed below.
  ASSERT_EQ(set.size(), 2u);
  ASSERT_TRUE(set[0].starts_with("hvx=hvx_"));
  EXPECT_TRUE(set[0].ends_with("; Path=/; HttpOnly; SameSite=Strict; Secure"));
  EXPECT_EQ(set[1], "hvx_session=1; Path=/; HttpOnly; SameSite=Strict; Secure");
  // Cuts the token out of the first cookie. `hvx=` is 4 characters, so for `hvx=hvx_ab; Path=/`
  // the semicolon is at 10 and the cut takes 6 characters from 4, giving `hvx_ab`.
  const std::string session = set[0].substr(4, set[0].find(';') - 4);
  // `hvx_projects` stands in front on purpose of the lookup: its name begins with `hvx`, and a
  // search by prefix would return `x` instead of the session token.
  const std::string cookie = fmt::format("Cookie: hvx_projects=x; hvx={}; hvx_session=1\r\n", session);
  EXPECT_EQ(send("GET", "/api/tenant", cookie).status, 200);
  // A change with the cookie comes from this site's own page only.
  auto borrowed = send("POST", "/api/tenant", cookie + "Origin: https://evil.example\r\n", "{}");
  EXPECT_EQ(borrowed.status, 403);
  EXPECT_EQ(body_of(borrowed)["code"], "permission_denied");
  // Neither `Origin` nor `Sec-Fetch-Site` is sent, and that counts as another site. The bearer
  // requests in these tests send neither header and are accepted, so the check applies to the
  // cookie credential.
  EXPECT_EQ(send("POST", "/mcp", cookie, R"({"id":1,"method":"ping"})").status, 403);
  EXPECT_EQ(send("POST", "/api/tenant", cookie + "Origin: https://127.0.0.1\r\n", "{}").status, 200);
  EXPECT_EQ(send("POST", "/api/tenant", cookie + "Sec-Fetch-Site: same-origin\r\n", "{}").status, 200);
  // A remembered project moves a project page to its path; a project the
  // tenant does not have is not found.
  const std::string remembered = fmt::format("Cookie: hvx_project=web; hvx={}\r\n", session);
  // The redirect is made from the cookie alone and keeps the query. Whether the project exists is
  // decided at the new path, which is why the next request gets 404.
  EXPECT_EQ(send("GET", "/work?tab=1", remembered).header("Location"), "/web/work?tab=1");
  auto unknown_project = send("GET", "/web/work", remembered);
  EXPECT_EQ(unknown_project.status, 404);
  EXPECT_EQ(unknown_project.header("Content-Type"), "text/html; charset=utf-8");
  auto page = send("GET", "/work", cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");

  // Sign-out ends the session token and clears the three cookies.
  auto out = send("GET", "/logout", cookie);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location"), "/login");
  // The vector is compared as a whole, so the order counts too. `hvx_host` is cleared although
  // this sign-in did not set it.
  EXPECT_EQ(cookies(out), (std::vector<std::string>{
                              "hvx=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure",
                              "hvx_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure",
                              "hvx_host=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure"}));
  // The test still sends the old cookie, as a browser that ignored the clearing would. The 401
  // shows that the token itself was ended in the store.
  EXPECT_EQ(send("GET", "/api/tenant", cookie).status, 401);
  EXPECT_EQ(send("GET", "/logout").status, 303);

  // A token sign-in: `hvx` set, `hvx_session` cleared; a foreign next stays home.
  auto by_token = send("POST", "/login", "Origin: https://127.0.0.1\r\n", fmt::format("token=+{}+&next=%2F%2Fevil.example", reader));
  // The two pluses decode to spaces and are trimmed, since the cookie below holds the bare token.
  // `%2F%2Fevil.example` decodes to `//evil.example`, which a browser reads as another host, so
  // the target falls back to `/`.
  ASSERT_EQ(by_token.status, 303);
  EXPECT_EQ(by_token.header("Location"), "/");
  EXPECT_EQ(cookies(by_token)[0], strict_cookie("hvx", reader));
  EXPECT_EQ(cookies(by_token)[1], cleared_cookie("hvx_session"));
  auto bad_token = send("POST", "/login", "Origin: https://127.0.0.1\r\n", "token=hvx_nope");
  EXPECT_EQ(bad_token.status, 401);
  EXPECT_NE(bad_token.body.find("That token is not valid here."), std::string::npos);

  // Pages ask a browser without a credential to sign in.
  auto ask = send("GET", "/work");
  // The page asked for travels along in `next`, encoded. The root page needs no `next`, because
  // `/` is where a sign-in without one ends up.
  EXPECT_EQ(ask.status, 303);
  EXPECT_EQ(ask.header("Location"), "/login?next=%2Fwork");
  EXPECT_EQ(send("GET", "/").header("Location"), "/login");
  EXPECT_EQ(send("GET", "/login").status, 200);
  EXPECT_EQ(send("PUT", "/work").status, 404);

  // The operator's sign-in: `hvx_host` and an install session; the setup
  // ticket opens neither.
  auto op = send("POST", "/login", "Origin: https://127.0.0.1\r\n", fmt::format("token={}&next=%2Foperator%2Fjobs", host));
  ASSERT_EQ(op.status, 303);
  EXPECT_EQ(op.header("Location"), "/operator/jobs");
  // Both cookies name the one session; neither holds the token.
  auto op_cookies = cookies(op);
  ASSERT_EQ(op_cookies.size(), 2u);
  EXPECT_TRUE(op_cookies[0].starts_with("__Host-hvx_install="));
  EXPECT_TRUE(op_cookies[0].ends_with("; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict; Secure"));
  // `__Host-hvx_install=` is 19 characters long and the session id after it is 64. The same id
  // must be the value of `hvx_host`, checked on the next line.
  const std::string op_session = op_cookies[0].substr(19, 64);
  EXPECT_EQ(op_cookies[1], strict_cookie("hvx_host", op_session));
  EXPECT_EQ(op_cookies[1].find(host), std::string::npos);
  // Counts the sessions held by the server. The count must still be 1 after the ticket's sign-in
  // below, which shows that no session was opened even if no cookie was sent.
  EXPECT_EQ(state->install_sessions.size(), 1u);
  auto with_ticket = send("POST", "/login", "Origin: https://127.0.0.1\r\n", fmt::format("token={}", ticket));
  for (const auto& c : cookies(with_ticket)) EXPECT_FALSE(c.starts_with("__Host-hvx_install")) << c;
  EXPECT_EQ(state->install_sessions.size(), 1u);
}

TEST_F(WebRouterTest, LiveStreamsFirstEvents) {
  // The stream needs a credential and answers 401 instead of the sign-in redirect that pages give.
  EXPECT_EQ(send("GET", "/live").status, 401);
  // A tenant's stream reads its feed through `watch`: its hello, or the
  // op's own error answer while the op is not in the build.
  auto tenant_hello = send("GET", "/live", bearer(reader));
  if (tenant_hello.status == 200) {
    EXPECT_TRUE(tenant_hello.body.starts_with("retry: 250\n\nid: ")) << tenant_hello.body;
    EXPECT_NE(tenant_hello.body.find("\"why\":\"hello\""), std::string::npos);
  } else {
    EXPECT_EQ(body_of(tenant_hello)["code"], "not_available") << tenant_hello.body;
  }
  // The host's stream: hello gives the cursor of every tenant ...
  auto hello = send("GET", "/live", bearer(host));
  ASSERT_EQ(hello.status, 200) << hello.body;
  EXPECT_EQ(hello.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(hello.header("Cache-Control"), "no-store");
  // Nothing has been published yet, so the cursor is `acme=0` and the count is 0. `id:` carries
  // the cursor, which an event stream client sends back as `Last-Event-ID` when it reconnects.
  EXPECT_EQ(hello.body, "retry: 250\n\nid: acme=0\nevent: at\ndata: {\"events\":0,\"why\":\"hello\"}\n\n");
  // ... and the next request brings what was published since, in order.
  events::publish_event(*service, "merged", "o/r", "fix", "landed", "", 7, json::object());
  events::publish_event(*service, "failed", "o/r", "feat", "red", "lint", 8, json::object());
  // The cursor goes in the header, as a reconnecting browser sends it, and `wait=0` keeps the
  // request from waiting. Two events were published after `acme=0`, so the new id is `acme=2`. The
  // entry `gone=4` names no served tenant and is handed back unchanged.
  auto batch = send("GET", "/live?wait=0", bearer(host) + "Last-Event-ID: acme=0&gone=4\r\n");
  ASSERT_EQ(batch.status, 200);
  const size_t first = batch.body.find("event: feed\ndata: {");
  ASSERT_NE(first, std::string::npos) << batch.body;
  EXPECT_LT(batch.body.find("\"kind\":\"merged\""), batch.body.find("\"kind\":\"failed\""));
  EXPECT_NE(batch.body.find("id: acme=2&gone=4\nevent: at\ndata: {\"events\":2,\"why\":\"events\"}\n\n"),
            std::string::npos)
      << batch.body;
  // Nothing new, no wait: ping with the same cursor.
  auto ping = send("GET", "/live?wait=0&since=acme%3D2", bearer(host));
  // Here the cursor comes in the query, with `%3D` for the equals sign. It is already at 2, so the
  // count is 0 and the id does not move.
  EXPECT_NE(ping.body.find("id: acme=2\nevent: at\ndata: {\"events\":0,\"why\":\"ping\"}"), std::string::npos)
      << ping.body;
}

// Signing in and the theme set cookies, so a post from another site (or one
// that does not say where it comes from) is refused before any cookie is set:
// a page elsewhere cannot sign the browser in as its own account.
TEST_F(WebRouterTest, SignInAndThemeRefuseAnotherSite) {
  const std::string password = fmt::format("user=ann&password={}", kPassword);
  // The password and tokens in these bodies are valid, so the 403 can come only from the headers.
  // The second row sends no origin at all, and the last shows that `same-site` is not enough: a
  // sibling host counts as another site.
  struct Case {
    std::string path, headers, body;
  } cases[] = {
      {"/login", "Origin: https://evil.example\r\n", password},
      {"/login", "", password},
      {"/login", "Sec-Fetch-Site: cross-site\r\n", password},
      {"/login", "Origin: null\r\n", fmt::format("token={}", reader)},
      {"/login", "Origin: https://evil.example\r\n", fmt::format("token={}&next=%2Foperator%2Fjobs", host)},
      {"/theme", "Origin: https://evil.example\r\n", "to=dark"},
      {"/theme", "Sec-Fetch-Site: same-site\r\n", "to=dark"},
  };
  for (const Case& c : cases) {
    auto a = send("POST", c.path, c.headers, c.body);
    EXPECT_EQ(a.status, 403) << c.path << " " << c.headers << a.body;
    EXPECT_TRUE(cookies(a).empty()) << c.path << " " << c.headers;
  }
  auto page = send("POST", "/login", "Origin: https://evil.example\r\n", password);
  EXPECT_NE(page.body.find("Signing in is done from this site"), std::string::npos) << page.body;
  // The same posts from this site's own page go through.
  EXPECT_EQ(send("POST", "/login", "Origin: https://127.0.0.1\r\n", password).status, 303);
  EXPECT_EQ(send("POST", "/theme", "Sec-Fetch-Site: same-origin\r\n", "to=dark").status, 303);
}

TEST_F(WebRouterTest, FixedAnswersAndTheLivenessCheck) {
  // No credential is sent: a client has to fetch this certificate before it can trust the server's
  // TLS.
  auto ca = send("GET", "/ca.crt");
  EXPECT_EQ(ca.status, 200);
  EXPECT_EQ(ca.body, ca_pem);
  EXPECT_EQ(ca.header("Content-Disposition"), "attachment; filename=halvorix-ca.crt");

  auto theme = send("POST", "/theme", "Origin: https://127.0.0.1\r\nReferer: https://127.0.0.1/work?tab=x\r\n", "to=purple");
  // `purple` is not a theme, so `system` is stored instead. The way back is taken from the Referer
  // with its host removed, leaving `/work?tab=x`. Without a Referer it is `/`, as the next post
  // shows.
  EXPECT_EQ(theme.status, 303);
  EXPECT_EQ(theme.header("Location"), "/work?tab=x");
  EXPECT_EQ(cookies(theme), std::vector<std::string>{"hvx_theme=system; Path=/; Max-Age=31536000; SameSite=Lax"});
  EXPECT_EQ(send("POST", "/theme", "Sec-Fetch-Site: same-origin\r\n", "to=dark").header("Location"), "/");

  // A doubled leading slash reaches the same document.
  for (const char* path : {"/mcp/tools.json", "//mcp/tools.json"}) {
    auto doc = send("GET", path);
    ASSERT_EQ(doc.status, 200) << path;
    EXPECT_EQ(doc.header("Cache-Control"), "public, max-age=300");
    auto tools = body_of(doc);
    EXPECT_EQ(tools["server"]["name"], "halvorix");
    // Equal sizes mean that the two tables cover the same number of tools. The loop below then
    // makes sure that no admin op is published in this public document.
    EXPECT_EQ(tools["tools"].size(), tools["scopes"].size());
    for (const auto& [name, scope] : tools["scopes"].items()) EXPECT_NE(scope, "admin") << name;
    EXPECT_TRUE(doc.body.ends_with("}\n"));
  }
  // The other documents by the same road, each with its own content type;
  // a path that is not a document's goes on to the later routes.
  struct Doc {
    const char* path;
    const char* type;
  };
  for (const Doc& d : {Doc{"/api/openapi.json", "application/json"}, Doc{"//api/openapi.json", "application/json"},
                       Doc{"/facts.json", "application/json"}, Doc{"/facts.md", "text/markdown; charset=utf-8"}}) {
    auto doc = send("GET", d.path);
    ASSERT_EQ(doc.status, 200) << d.path;
    EXPECT_EQ(doc.header("Content-Type"), d.type) << d.path;
    EXPECT_EQ(doc.header("Cache-Control"), "public, max-age=300") << d.path;
  }
  EXPECT_EQ(body_of(send("GET", "/api/openapi.json"))["info"]["x-halvorix-engine"], "9.9.9");
  EXPECT_TRUE(send("GET", "/facts.md").body.starts_with("# Halvorix facts\n"));
  // Without the `.json` ending this is no document's path. The missing `Cache-Control` shows that
  // a later route answered it.
  auto bare = send("GET", "/api/openapi");
  EXPECT_NE(bare.status, 200);
  EXPECT_EQ(bare.header("Cache-Control"), "");

  // The host token gets the full view. Its `ui` part is checked to be an object with a string
  // fingerprint first, because the public view below is compared with that value.
  auto full = body_of(send("GET", "/healthz", bearer(host)));
  EXPECT_EQ(full["ok"], true);
  EXPECT_EQ(full["busy"], 0);
  EXPECT_EQ(full["running"], 0);
  EXPECT_EQ(full["paused"], false);
  ASSERT_TRUE(full["ui"].is_object());
  ASSERT_TRUE(full["ui"]["ca_fingerprint"].is_string());
  // Anyone reads the CA's fingerprint, which a login compares: it is no secret.
  auto public_view = body_of(send("POST", "/healthz?x=1"));
  // The public view has exactly three members, `engine`, `last_swap` and `ui`, and `ui` holds the
  // fingerprint alone. That is also the 3 counted in the next check. A POST with a query is
  // answered like a plain GET.
  EXPECT_EQ(public_view, json({{"engine", "9.9.9"},
                               {"last_swap", nullptr},
                               {"ui", {{"ca_fingerprint", full["ui"]["ca_fingerprint"]}}}}));
  // A lower-case scheme word gets the public view; "Bearer " the full one.
  EXPECT_EQ(body_of(send("GET", "/healthz", "Authorization: bearer " + host + "\r\n")).size(), 3u);

  // The setup wizard takes host tokens alone: a tenant's is no sign-in there.
  for (const char* path : {"/setup", "/setup/step"}) {
    auto wizard = send("GET", path, bearer(reader));
    EXPECT_EQ(wizard.status, 401) << path;
    EXPECT_EQ(body_of(wizard), json({{"error", "a host token is required"}})) << path;
  }
  // The tenant name after `/hook/` is empty here, and it is refused like a name that is not
  // served.
  EXPECT_EQ(body_of(send("POST", "/hook/", "", "{}"))["error"], "no such tenant");
}

// ---- request helpers, sessions, project redirects -------------------------------------

TEST(RequestHelpers, Forms) {
  // The empty piece between the two ampersands is skipped, and `c` without an equals sign becomes
  // an empty value. On the next line the later `a` wins, and a piece with an empty name is kept
  // under the empty key.
  EXPECT_EQ(parse_form_urlencoded("a=1+2&&b=%21x&c"), json({{"a", "1 2"}, {"b", "!x"}, {"c", ""}}));
  EXPECT_EQ(parse_form_urlencoded("a=1&a=2&=e"), json({{"a", "2"}, {"", "e"}}));
  // A percent sign without two hex digits after it stays as it is. `%ff` decodes to a byte that is
  // not UTF-8 and becomes the three-byte replacement character. In `a+b%2Bc` the plus turns into a
  // space while `%2B` gives a real plus, so pluses must be replaced before the escapes are
  // decoded.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {{"50%", "50%"},        {"%zz1", "%zz1"},  {"%4", "%4"},
               {"%41%42", "AB"},      {"%ff", "\xEF\xBF\xBD"}, {"a+b%2Bc", "a b+c"}};
  for (const auto& c : cases) EXPECT_EQ(percent_decode_form(c.in), c.out) << c.in;
  // The first argument wins when it is present; otherwise the form's token is taken and trimmed.
  EXPECT_EQ(login_form_token(std::nullopt, "token=%20t%20"), "t");
  EXPECT_EQ(login_form_token(std::string("held"), "token=t"), "held");
}

TEST(RequestHelpers, CookiesRedirectsOriginsAndBearers) {
  // The lookup compares whole names, so `hvx_project` in front does not answer for `hvx`. A cookie
  // with an empty value is present and empty, while `bare`, which has no equals sign, counts as
  // absent.
  HttpHeaders h{{"cookie", "hvx_project=p; hvx=tok; empty=; bare"}};
  EXPECT_EQ(cookie_value(h, "hvx"), "tok");
  EXPECT_EQ(cookie_value(h, "empty"), "");
  EXPECT_EQ(cookie_value(h, "bare"), std::nullopt);
  EXPECT_EQ(cookie_value({}, "hvx"), std::nullopt);

  // Only a path on this host may pass. Two leading slashes name another host, and browsers read a
  // backslash as a slash. Control characters are refused too, among them `\x7f` and U+0085,
  // written `\xc2\x85`. Other text beyond ASCII, such as `\xc3\xa9`, is left alone.
  struct Redirect {
    std::string in, out;
  } redirects[] = {{"", "/"},           {"work", "/"},         {"//evil.example", "/"}, {"/a\\b", "/"},
                   {"/a\tb", "/"},      {"/a\x7f", "/"},       {"/a\xc2\x85", "/"},     {"/work?x=1", "/work?x=1"},
                   {"/caf\xc3\xa9", "/caf\xc3\xa9"}};
  for (const auto& r : redirects) EXPECT_EQ(local_redirect_path(r.in), r.out) << r.in;

  // Host names are compared without regard to case and the port counts, so `ci.example:8443` does
  // not match an origin without a port. The scheme is not compared: the `http` row is accepted.
  // Without an `Origin`, `Sec-Fetch-Site: same-origin` decides, and with neither header the answer
  // is no.
  struct Origin {
    HttpHeaders headers;
    bool same;
  } origins[] = {
      {{{"host", "Ci.Example:8443"}, {"origin", "https://ci.example:8443"}}, true},
      {{{"host", "ci.example"}, {"origin", "http://CI.example"}}, true},
      {{{"host", "ci.example:8443"}, {"origin", "https://ci.example"}}, false},
      {{{"host", "ci.example"}, {"origin", "null"}}, false},
      {{{"host", "ci.example"}, {"origin", "https://evil.example"}}, false},
      {{{"host", "ci.example"}}, false},
      {{{"host", "ci.example"}, {"sec-fetch-site", "same-origin"}}, true},
      {{{"host", "ci.example"}, {"sec-fetch-site", "same-site"}}, false},
      {{{"origin", "https://ci.example"}}, false},
  };
  for (const auto& o : origins) EXPECT_EQ(same_origin(o.headers), o.same) << json(o.headers).dump();

  // The port and the case of the host are ignored. A host must lie below the pages domain: the
  // domain itself does not count.
  EXPECT_TRUE(host_on_pages_domain(std::string("CI.example"), "Acme.ci.example:443"));
  EXPECT_FALSE(host_on_pages_domain(std::string("ci.example"), "ci.example"));
  EXPECT_EQ(bearer_token({{"authorization", "Basic x"}}), std::nullopt);
  // One space after the scheme word is removed and a second one stays in the token, so such a
  // token will not match a stored one.
  EXPECT_EQ(bearer_token({{"authorization", "bearer  t"}}), " t");
  EXPECT_TRUE(same_text_constant_time("abc", "abc"));
  EXPECT_FALSE(same_text_constant_time("abc", "abd"));
  EXPECT_FALSE(same_text_constant_time("abc", "ABC"));
  EXPECT_FALSE(same_text_constant_time("abc", "abcd"));
}

TEST(RequestHelpers, SmallHelpersOfTheWebModule) {
  // Trailing slashes of the base are dropped so that the path does not start with two. In the
  // query a slash becomes `%2F` and a space `%20`, not a plus.
  EXPECT_EQ(move_url("https://ci//", "o/r", "a b", "c"), "https://ci/move?repo=o%2Fr&from=a%20b&head=c");
  // The space and the slash both become underscores, which keeps the file directly in
  // `backends-state` instead of in a subdirectory.
  EXPECT_EQ(fair_usage_path("/d", "a b/c"), fs::path("/d/backends-state/fair-a_b_c.json"));
  // A label word has 1 to 63 characters: 63 pass here, while none and 64 fail below.
  EXPECT_TRUE(is_label_word(std::string(63, 'a')));
  for (std::string bad : {std::string(), std::string(64, 'a'), std::string("a b"), std::string("caf\xc3\xa9")})
    EXPECT_FALSE(is_label_word(bad)) << bad;
  EXPECT_FALSE(parse_holder_kind("Human"));
  EXPECT_EQ(parse_holder_kind("Human").error().to_string(), "no kind `Human` (human, agent)");
  // The two-byte character takes bytes 64 and 65. The cut has to fall before it, because keeping
  // its first byte alone would leave text that is not UTF-8, and nothing after it may survive
  // either.
  std::string text = std::string(63, 'a') + "\xc3\xa9" + "bbbbb";
  clean_short_text(text);
  EXPECT_EQ(text, std::string(63, 'a'));
  std::string blanks = "\t\n\r";
  clean_short_text(blanks);
  EXPECT_TRUE(blanks.empty());

  EXPECT_EQ(json_array_items(json::array({1, 2}))->size(), 2u);
  EXPECT_FALSE(json_array_items(json::object()));
  // This is a JSON string whose text looks like an array. It is not parsed a second time, so it
  // has no items.
  EXPECT_FALSE(json_array_items(json("[1]")));
  // Text that parses gives a value, and broken text gives none instead of throwing.
  EXPECT_EQ(json_value_opt(R"({"to":"1.2"})"), (json{{"to", "1.2"}}));
  EXPECT_EQ(json_value_opt("{\"to\""), std::nullopt);
  auto dir = testing::make_temp_dir("hx-update");
  // No file means no value. The next check gets the text as it stands in the file, not parsed.
  EXPECT_EQ(read_update_json(dir), std::nullopt);
  std::ofstream(dir / "update.json") << "{}";
  EXPECT_EQ(read_update_json(dir), "{}");
  fs::remove_all(dir);

  LiveTenants none;
  EXPECT_TRUE(none.live_tenants_empty());
}

TEST(WebHelpers, ScopeWordsAndPrivateDirectories) {
  EXPECT_EQ(parse_scope_word("admin").value(), TokenScope::admin);
  EXPECT_EQ(parse_scope_word("manage").value(), TokenScope::manage);
  // The words are compared exactly, so a capital or a leading space is refused, and the message
  // quotes the word as it was given.
  for (std::string bad : {"Admin", " read", ""})
    EXPECT_EQ(parse_scope_word(bad).error().to_string(),
              fmt::format("no scope `{}` (read, operate, manage, agent, admin)", bad));

  // Real directories with their modes: exactly 0700 and the user's own.
  const fs::path dir = testing::make_temp_dir("hx-private");
  const uint32_t me = ::getuid();
  // One directory per row. `mode_text` is the octal mode the refusal must name.
  struct Case {
    const char* name;
    fs::perms mode;
    std::optional<std::string> mode_text;  // none: accepted
  };
  // Just the nine permission bits have to equal 0700, so the sticky bit does no harm. `shut` shows
  // that too few rights are refused as well: 0500 keeps others out, but its owner cannot write
  // there.
  const Case cases[] = {
      {"own", fs::perms::owner_all, std::nullopt},
      {"sticky", fs::perms::owner_all | fs::perms::sticky_bit, std::nullopt},
      {"group", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, "750"},
      {"shut", fs::perms::owner_read | fs::perms::owner_exec, "500"},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / c.name;
    fs::create_directory(p);
    // The mode is set after creation and replaces what is there, because the mode of a new
    // directory depends on the umask of the process running the test.
    fs::permissions(p, c.mode, fs::perm_options::replace);
    const Status checked = check_private_dir(p, me);
    if (!c.mode_text) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().to_string(),
                fmt::format("{} is not its user's own 0700 dir (owner {}, mode {}): refused", p.string(), me, *c.mode_text));
    }
  }
  // Another user's 0700 directory names that owner.
  EXPECT_EQ(check_private_dir(dir / "own", me + 1).error().to_string(),
            fmt::format("{} is not its user's own 0700 dir (owner {}, mode 700): refused", (dir / "own").string(), me));
  // A link to a private directory is not one.
  fs::create_directory_symlink(dir / "own", dir / "link");
  EXPECT_FALSE(check_private_dir(dir / "link", me));
  EXPECT_EQ(check_private_dir(dir / "missing", me).error().to_string(),
            (dir / "missing").string() + ": No such file or directory");
  // `shut` can be removed despite its mode because it is empty: deleting it needs write permission
  // on the parent. The link is deleted as a link.
  fs::remove_all(dir);

  // The host agent's controller: the meter for this process's processors with
  // the default tuning, beside this machine's pressure.
  const HostGrantController controller = host_grant_controller();
  ASSERT_TRUE(controller.meter);
  EXPECT_GE(controller.meter->cpus, 1u);
  EXPECT_EQ(controller.meter->tuning, config::Tuning{});
  // This reads the real machine, so the figure cannot be predicted. The test asks just that there
  // is one and that it is not negative.
  const auto pressure = controller.pressure();
  ASSERT_TRUE(pressure);
  EXPECT_GE(pressure->percent, 0.0);
}

TEST(WebHelpers, ProcessorPressureAndTheWakeCallback) {
  auto dir = testing::make_temp_dir("hx-pressure");
  // With a sample: its CPU pressure figure when it has one, with the memory figure.
  fs::create_directories(dir / "proc" / "pressure");
  // A load of 8 on 4 processors would give 50, as the sysctl cases below show. The expected 12.5
  // therefore proves that the pressure file is preferred over the load average.
  std::ofstream(dir / "proc" / "loadavg") << "8.00 7.00 6.00 2/300 12345\n";
  std::ofstream(dir / "proc" / "pressure" / "cpu") << "some avg10=12.50 avg60=1.00 avg300=0.50 total=1\n";
  std::ofstream(dir / "proc" / "pressure" / "memory") << "some avg10=3.25 avg60=0 avg300=0 total=1\n";
  auto sampled = machine_cpu_pressure(4, (dir / "proc").string());
  ASSERT_TRUE(sampled);
  EXPECT_DOUBLE_EQ(sampled->percent, 12.5);
  // The second figure is the `avg10` value from the memory file.
  EXPECT_EQ(sampled->second, 3.25);
  // Without /proc: the system's load average from sysctl, over this process's count.
  const fs::path sysctl = dir / "sysctl";
  struct Case {
    std::string out;
    std::optional<double> percent;
  };
  // The count is 4 throughout. A load of 3 is below it and gives 0, while a load of 8 is twice the
  // count and gives 50. Empty output gives no value, which differs from no pressure.
  for (const Case& c : std::vector<Case>{{"{ 3.00 2.00 1.00 }", 0.0}, {"{ 8.00 7.00 6.00 }", 50.0}, {"", std::nullopt}}) {
    // The temporary stream is closed at the end of the statement, before the script is run. Linux
    // refuses to execute a file that is still open for writing. Opening it again on the next round
    // replaces the previous script.
    std::ofstream(sysctl) << "#!/bin/sh\necho '" << c.out << "'\n";
    fs::permissions(sysctl, fs::perms::owner_all);
    auto p = machine_cpu_pressure(4, (dir / "none").string(), sysctl.string());
    // Must stop the test on a mismatch, because `c.percent` is dereferenced below whenever `p` has
    // a value.
    ASSERT_EQ(p.has_value(), c.percent.has_value()) << c.out;
    if (p) {
      EXPECT_DOUBLE_EQ(p->percent, *c.percent) << c.out;
      EXPECT_FALSE(p->second);
    }
  }
  EXPECT_FALSE(machine_cpu_pressure(4, (dir / "none").string(), (dir / "missing").string()));
  // With the count taken as 1, a load of 2 is again twice the count, so the result is 50 and there
  // is no division by zero.
  EXPECT_DOUBLE_EQ(pressure_from_load(2.0, 0), 50.0);  // a count below 2 counts as 1
  fs::remove_all(dir);
}

TEST(WebHelpers, TheWakeCallbackHoldsTheServiceWeakly) {
  auto dir = testing::make_temp_dir("hx-wake");
  auto opened = open_home_store(dir / "home");
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), opened->path, opened->store,
                                                 ForgeClientFactory{});
  const ServiceWake wake = service_wake_callback(service);
  // The callback was made from the shared pointer, yet the count is still 1, so it keeps no owning
  // reference. Otherwise the service would stay alive after `reset` below and its teardown would
  // wait for the callback.
  EXPECT_EQ(service.use_count(), 1);
  wake("o/app", "mark");
  const auto reasons = events::take_due_reasons(*service, "o/app");
  // Exactly one reason under the same repository name: the wake was recorded, and nothing else had
  // marked it due.
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].reason, "mark");
  service.reset();
  wake("o/app", "mark");  // the tenant is gone: nothing to wake
  fs::remove_all(dir);
}

TEST(JsonResponse, AnAnswerThatIsNotUtf8IsAFailureNotTheAnswer) {
  auto good = json_response(201, json{{"name", "caf\xc3\xa9"}});
  EXPECT_EQ(good.status, 201);
  EXPECT_EQ(json::parse(good.body)["name"], "caf\xc3\xa9");
  // The single byte `\xe9` is Latin-1, not UTF-8, and the JSON library throws when it has to write
  // it. The requested status 200 must then give way to 500 with a body that can be written.
  auto bad = json_response(200, json{{"name", "caf\xe9"}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(json::parse(bad.body), json({{"error", "the answer could not be written as JSON"}}));
}

TEST(McpToolResult, AnswersAndFailures) {
  const json id = 7;
  auto fine = mcp_tool_result(id, "repos", json{{"a", 1}});
  EXPECT_EQ(fine["result"]["isError"], false);
  EXPECT_EQ(fine["result"]["structuredContent"], (json{{"a", 1}}));
  // Text that is not UTF-8 cannot go out as JSON: the tool fails instead.
  auto bad = mcp_tool_result(id, "log", json{{"log", "\xff\xfe"}});
  // The request's id is kept in the failure too, so that the client can match the answer to its
  // call.
  EXPECT_EQ(bad["id"], 7);
  EXPECT_EQ(bad["result"]["isError"], true);
  EXPECT_EQ(bad["result"]["structuredContent"]["code"], "internal");
  EXPECT_TRUE(bad["result"]["content"][0]["text"].get<std::string>().starts_with(
      "`log` gave an answer that cannot be written as JSON: "));
  // The failure has to be writable itself, so its message must not carry the offending bytes
  // along.
  EXPECT_NO_THROW((void)bad.dump());
  // An error from the op becomes the tool's text unchanged. It is a result with `isError` set, not
  // a JSON-RPC error.
  auto refused = mcp_tool_result(id, "x", Result<json>(std::unexpected(Error("`x` needs the Read scope"))));
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(refused["result"]["content"][0]["text"], "`x` needs the Read scope");
}

TEST(ProjectRedirect, Cases) {
  // `project` is taken out of the query and the other parameter stays, which leaves `/work?tab=x`.
  // `all` adds no project to the path, but it is still handed back in `remember`.
  auto r = project_redirect("/work", "project=all&tab=x", false, std::nullopt, std::string("all"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->location, "/work?tab=x");
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->remember, "all");
  // At the root the target is `/web`, without a slash at the end. Moving to a named project's path
  // is a permanent 301, while the `all` case above is a 303.
  r = project_redirect("/", "project=web", false, std::nullopt, std::string("web"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->location, "/web");
  EXPECT_EQ(r->status, 301);
  // The path is built from the fifth argument, `a b/c`, not from the text in the query. Its slash
  // becomes `%2F`, so the name stays one path segment.
  r = project_redirect("/work", "project=a%20b", false, std::nullopt, std::string("a b/c"), std::nullopt);
  EXPECT_EQ(r->location, "/a%20b%2Fc/work");
  // With nothing in the query and no fifth argument, the last argument decides. There `all` means
  // no move, as the next check shows.
  r = project_redirect("/work", "", false, std::nullopt, std::nullopt, std::string("web"));
  EXPECT_EQ(r->location, "/web/work");
  EXPECT_FALSE(project_redirect("/work", "", false, std::nullopt, std::nullopt, std::string("all")));
  // The third argument being true stops a redirect that would otherwise happen. On the next line a
  // value in the fourth argument does the same, even though the last one names another project.
  EXPECT_FALSE(project_redirect("/work", "project=web", true, std::nullopt, std::string("web"), std::nullopt));
  EXPECT_FALSE(project_redirect("/work", "", false, std::string("web"), std::nullopt, std::string("x")));
  // The project's settings are a project page too.
  r = project_redirect("/settings", "", false, std::nullopt, std::string("web"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->location, "/web/settings");
  // Pages of the install are not project pages, so a chosen project does not move them, unlike
  // `/settings` above.
  EXPECT_FALSE(project_redirect("/install/machines", "", false, std::nullopt, std::string("web"), std::nullopt));
}

TEST(ProjectPicker, ChoiceByNameIdOrTheOnlyOne) {
  const json two = json::parse(R"([{"id": "p1", "name": "web", "title": "Web"},
                                   {"id": "p2", "name": "api", "title": "API"}])");
  const json one = json::parse(R"([{"id": "p1", "name": "web", "title": "Web"}])");
  // `matched` is the project the text really names, and `chosen` is the one to use. They differ
  // when there is a single project: `nope` matches nothing, yet `web` is chosen. With two projects
  // and no match, both stay empty.
  struct Case {
    json projects;
    std::optional<std::string> text, matched, chosen;
  };
  const std::vector<Case> cases{
      {two, "api", "api", "api"},
      {two, "p1", "web", "web"},  // an id shows the project's name
      {two, "all", std::nullopt, std::nullopt},
      {two, "nope", std::nullopt, std::nullopt},
      {two, std::nullopt, std::nullopt, std::nullopt},
      {one, "all", std::nullopt, "web"},  // the only project is chosen
      {one, "nope", std::nullopt, "web"},
      {json::object(), "web", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ProjectPicker p = pick_project(c.projects, c.text);
    EXPECT_EQ(p.matched, c.matched) << c.text.value_or("-") << " of " << c.projects.dump();
    EXPECT_EQ(p.chosen, c.chosen) << c.text.value_or("-") << " of " << c.projects.dump();
  }
  // The list holds pairs of name and title, in the order of the input. A failed read, as on the
  // line after, gives an empty list instead of an error.
  EXPECT_EQ(pick_project(two, std::nullopt).projects,
            (std::vector<std::pair<std::string, std::string>>{{"web", "Web"}, {"api", "API"}}));
  EXPECT_TRUE(pick_project(Result<json>(std::unexpected(Error("no"))), "web").projects.empty());
}

TEST(InstallSessionsTest, OpenFindRenewAndEnd) {
  auto dir = testing::make_temp_dir("hx-sessions");
  auto home = open_home_store(dir / "home");
  ASSERT_TRUE(home);
  set_token_cache_settle_secs(0);
  const TokenPlace host = TokenPlace::host(home->store);
  // The time is read once and passed into the calls, so the eight hours below pass by adding
  // seconds and the test does not sleep.
  const uint64_t now = core::now_unix_secs();
  auto token = mint_at_shell(host, "ops", {TokenScope::admin}, 0, now);
  ASSERT_TRUE(token);
  InstallSessions sessions;
  // Takes the 64 characters after the first equals sign in the first header. `at` throws if no
  // header was set, so it must not be used on `refused`.
  auto id_of = [](const HttpResponse& a) {
    const std::string& c = a.headers.at(0).second;
    return c.substr(c.find('=') + 1, 64);
  };
  HttpResponse first, second, refused;
  // The same token opens two sessions, and they must get different ids so that one can be ended
  // without the other. The unknown token below sets no header at all.
  sessions.start_install_session(host, token->token, first, now);
  sessions.start_install_session(host, token->token, second, now);
  sessions.start_install_session(host, "hvx_nope", refused, now);
  EXPECT_TRUE(refused.headers.empty());
  const std::string a = id_of(first), b = id_of(second);
  ASSERT_NE(a, b);
  auto cookie = [](const std::string& id) { return HttpHeaders{{"cookie", "__Host-hvx_install=" + id}}; };
  // One second before the limit of 28800, the session is still found. It carries the name the
  // token was minted under.
  auto found = sessions.find_install_session(host, cookie(a), now + 28799);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->entry.who, "ops");
  EXPECT_FALSE(sessions.find_install_session(host, cookie("f00"), now));

  // The form token: one wrong character fails and changes nothing; a match
  // renews it, so the same form sent twice fails the second time.
  std::string form = found->form_token;
  std::string wrong = form;
  // Picks a replacement that differs from the first character whatever that is, so the changed
  // token can never equal the real one.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(sessions.check_form_token(a, wrong, now));
  // Succeeds with the original form token, which shows that the failed attempt just before did not
  // use it up or replace it.
  auto renewed = sessions.check_form_token(a, form, now);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->form_token, form);
  EXPECT_FALSE(sessions.check_form_token(a, form, now));

  // Ending one leaves the other; at second 28800 a session is gone.
  sessions.end_install_session(a);
  EXPECT_FALSE(sessions.find_install_session(host, cookie(a), now));
  EXPECT_TRUE(sessions.find_install_session(host, cookie(b), now));
  // The same session was found at `now` on the line above, so just the time differs. The size of 0
  // that follows shows that an expired session is removed when it is looked up, not merely hidden.
  EXPECT_FALSE(sessions.find_install_session(host, cookie(b), now + 28800));
  EXPECT_EQ(sessions.size(), 0u);

  // Revoking the host token ends its sessions at their next request.
  HttpResponse third;
  sessions.start_install_session(host, token->token, third, now);
  ASSERT_TRUE(revoke_token(host, token->id));
  // The session is new and well within its time, so the refusal comes from the revoked token. The
  // lookup has to check the token again and cannot rely on the check made when the session was
  // opened.
  EXPECT_FALSE(sessions.find_install_session(host, cookie(id_of(third)), now));
  fs::remove_all(dir);
}

}  // namespace halvorix::daemon::web_router_test
