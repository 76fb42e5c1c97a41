// The operator's console, its updates page and the install's own pages over
// real TLS on 127.0.0.1 through the daemon's listener: who gets in, the
// answers the routes make themselves, the form tokens and the same-origin
// refusals; then the hub's form protection pieces and the live stream's
// positions as tables of cases.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/clock.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/tests/web_site_fixture.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/host_pages.hpp"
#include "daemon/web/hub_forms.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/session.hpp"
#include "daemon/web/ui_tls.hpp"
#include "store/secret_store.hpp"
#include "daemon/web/web_routes.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::web_host_pages_test {

using nlohmann::json;
using web_fixture::Answer;
using web_fixture::Client;
namespace fs = std::filesystem;

constexpr std::string_view kOwnSite = "Origin: https://127.0.0.1\r\n";
constexpr std::string_view kElsewhere = "Origin: https://evil.example\r\n";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class HostPagesTest : public web_fixture::AcmeSiteTest {
 protected:
  void SetUp() override {
    open_acme("hx-host-pages");
    const uint64_t now = core::now_unix_secs();
    reader = mint_at_shell(TokenPlace::of(service->tenant_store()), "ann", {TokenScope::read}, 0, now)->token;
    auto minted = mint_at_shell(TokenPlace::host(home->store), "ops", {TokenScope::admin}, 0, now);
    host = minted->token;
    host_id = minted->id;
    other_host = mint_at_shell(TokenPlace::host(home->store), "ops2", {TokenScope::admin}, 0, now)->token;
    ticket = mint_at_shell(TokenPlace::host(home->store), "setup-ticket", {TokenScope::admin}, 0, now)->token;
    serve();
  }

  static std::string cookie(std::string_view text) { return fmt::format("Cookie: {}\r\n", text); }
  static bool has(const Answer& a, std::string_view text) { return a.body.find(text) != std::string::npos; }
  // The value of the page's hidden `csrf` field.
  static std::string csrf_of(const Answer& a) {
    std::smatch m;
    if (!std::regex_search(a.body, m, std::regex("name=csrf value=\"([0-9a-f]+)\""))) return {};
    return m[1];
  }
  // Signs in at /login with the host token: the install session's cookie.
  std::string install_cookie() {
    auto signed_in = send("POST", "/login", "Origin: https://127.0.0.1\r\n", fmt::format("token={}", host));
    for (const auto& c : cookies(signed_in))
      if (c.starts_with("__Host-hvx_install=")) return c.substr(0, c.find(';'));
    ADD_FAILURE() << "no install session";
    return {};
  }

  // Signs in at /login with the host token: the session `hvx_host` holds.
  std::string operator_session() {
    auto signed_in = send("POST", "/login", "Origin: https://127.0.0.1\r\n", fmt::format("token={}", host));
    for (const auto& c : cookies(signed_in))
      if (c.starts_with("hvx_host=")) return c.substr(9, c.find(';') - 9);
    ADD_FAILURE() << "no operator session";
    return {};
  }

  std::string reader, host, host_id, other_host, ticket;
};

TEST_F(HostPagesTest, ConsoleRecognisesTheOperator) {
  // No sign-in: to the sign-in page, the path and a question mark in `next`.
  auto ask = send("GET", "/operator/health");
  EXPECT_EQ(ask.status, 303);
  EXPECT_EQ(ask.header("Location"), "/login?next=%2Foperator%2Fhealth%3F");
  // A tenant's sign-in alone does not learn the console is there.
  auto tenant_only = send("GET", "/operator/health", bearer(reader));
  EXPECT_EQ(tenant_only.status, 404);
  EXPECT_EQ(body_of(tenant_only), json({{"error", "not found"}}));
  // The setup ticket never signs in, as a bearer or in `hvx_host`.
  EXPECT_EQ(send("GET", "/operator/health", bearer(ticket)).status, 303);
  EXPECT_EQ(send("GET", "/operator/health", cookie("hvx_host=" + ticket)).status, 303);

  // The host's bearer: GET / is the health page; POST / is not the console's.
  auto health = send("GET", "/", bearer(host));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(has(health, "<h1>Health</h1>")) << health.body;
  EXPECT_NE(send("POST", "/", bearer(host), "{}").status, 200);

  // The host's token itself in the cookie signs nobody in: the cookie holds
  // the session of a sign-in (an empty `hvx_host` piece is passed over).
  EXPECT_EQ(send("GET", "/operator/health", cookie("hvx_host=" + host)).status, 303);
  const std::string session = operator_session();
  const std::string host_cookie = cookie("hvx_host=; hvx_host=" + session);
  auto page = send("GET", "/operator/tenants", host_cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(csrf_of(page), csrf_token_for(session));
  EXPECT_EQ(send("GET", "/alarms", host_cookie).status, 200);
  // Alone, it reads the console's pages, not a tenant's.
  auto moves = send("GET", "/moves", host_cookie);
  EXPECT_EQ(moves.status, 403);
  EXPECT_EQ(body_of(moves)["error"],
            "the host's sign-in reads its pages alone: send the host's token as `Authorization: Bearer …` for its "
            "operations");
  EXPECT_EQ(body_of(moves)["code"], "permission_denied");
  // The console's live pages follow the install's stream with the sign-in.
  auto live = send("GET", "/live", host_cookie);
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_TRUE(has(live, "\"why\":\"hello\"")) << live.body;
  EXPECT_EQ(send("GET", "/login", host_cookie).status, 200);
  auto brain = send("GET", "/brain", host_cookie);
  EXPECT_EQ(brain.status, 200);
  EXPECT_TRUE(has(brain, "<h1>Brain</h1>"));
  // With a tenant's cookie as well, the tenant's page, with the operator bar.
  const std::string both = cookie(fmt::format("hvx_host={}; hvx={}", session, reader));
  auto tenant_page = send("GET", "/work", both);
  EXPECT_EQ(tenant_page.status, 200);
  EXPECT_TRUE(has(tenant_page, "class=operator-bar")) << tenant_page.body;
  EXPECT_FALSE(has(send("GET", "/work", cookie("hvx=" + reader)), "operator-bar"));
  EXPECT_EQ(send("GET", "/operator/health", both).status, 200);

  // Read pages read; viewing a tenant's page in the frame.
  auto change = send("POST", "/operator/tenants", host_cookie + std::string(kOwnSite), "csrf=" + csrf_token_for(session));
  EXPECT_EQ(change.status, 403);
  EXPECT_EQ(body_of(change)["error"], "the operator's console reads; it changes nothing");
  auto view = send("GET", "/operator/view/acme", host_cookie);
  EXPECT_EQ(view.status, 200);
  EXPECT_TRUE(has(view, "Viewing as <b>acme</b>"));
  EXPECT_EQ(body_of(send("GET", "/operator/view/zed", host_cookie))["error"], "no such tenant");
  EXPECT_EQ(send("GET", "/operator/view/acme/nowhere", host_cookie).status, 404);
  EXPECT_EQ(send("GET", "/operator/nowhere", host_cookie).status, 404);
}

TEST_F(HostPagesTest, ConsoleFormsAndSignOut) {
  // An `hvx` of an older sign-in holding the host's token is cleared too.
  std::string session = operator_session();
  std::string host_cookie = cookie(fmt::format("hvx_host={}; hvx={}", session, host));
  std::string csrf = "csrf=" + csrf_token_for(session);
  struct Case {
    std::string headers, body;
    int status;
    std::string error;
  };
  const std::string refused = "this form's CSRF token is missing or not this sign-in's: reload the page";
  const std::vector<Case> cases{
      {host_cookie + std::string(kOwnSite), "", 403, refused},
      {host_cookie + std::string(kOwnSite), "csrf=" + csrf_token_for(other_host), 403, refused},
      {host_cookie + std::string(kOwnSite), "csrf=" + upper(csrf_token_for(host)), 403, refused},
      // The cookie alone proves nothing of where the form came from.
      {host_cookie + std::string(kElsewhere), csrf, 403, "a change here is made from this site's own page"},
      {host_cookie, csrf, 403, "a change here is made from this site's own page"},
  };
  for (const auto& c : cases) {
    auto a = send("POST", "/operator/signout", c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(body_of(a)["error"], c.error) << c.body;
    EXPECT_TRUE(cookies(a).empty());
  }
  EXPECT_EQ(body_of(send("GET", "/operator/signout", host_cookie))["error"], "sign out with a POST");
  // Signing out ends the session and clears its cookies; the token stays.
  auto out = send("POST", "/operator/signout", host_cookie + "Sec-Fetch-Site: same-origin\r\n", csrf);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location"), "/login");
  EXPECT_EQ(cookies(out), (std::vector<std::string>{cleared_cookie("hvx_host"), cleared_cookie("__Host-hvx_install"),
                                                    cleared_cookie("hvx")}));
  EXPECT_EQ(send("GET", "/operator/health", host_cookie).status, 303);
  EXPECT_EQ(send("GET", "/operator/health", bearer(host)).status, 200);
  session = operator_session();
  host_cookie = cookie("hvx_host=" + session);
  csrf = "csrf=" + csrf_token_for(session);
  // A bearer sign-in needs the form token but no origin.
  EXPECT_EQ(send("POST", "/operator/signout", bearer(host), "csrf=" + csrf_token_for(host)).status, 303);

  // The backends and setup pages: their forms act, and say how it went.
  auto backends = send("GET", "/operator/backends", host_cookie);
  EXPECT_EQ(backends.status, 200);
  EXPECT_TRUE(has(backends, "<h1>Backends</h1>"));
  auto acted = send("POST", "/operator/backends", host_cookie + std::string(kOwnSite),
                    csrf + "&action=%3Cb%3Ebad");
  EXPECT_EQ(acted.status, 200);
  EXPECT_TRUE(has(acted, "There is no backends action `&lt;b&gt;bad`.")) << acted.body;
  EXPECT_EQ(body_of(send("PUT", "/operator/backends", host_cookie))["error"], "GET or POST");
  auto setup = send("GET", "/operator/setup", host_cookie);
  EXPECT_EQ(setup.status, 200);
  EXPECT_TRUE(has(setup, "<h1>Setup</h1>"));
  EXPECT_EQ(send("POST", "/operator/setup", host_cookie + std::string(kOwnSite), "step=x").status, 403);
}

TEST_F(HostPagesTest, UpdatesPage) {
  auto page = send("GET", "/operator/updates", bearer(host));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(csrf_of(page), operator_csrf_token(host));
  EXPECT_EQ(operator_csrf_token(host).size(), 40u);
  // An operation this build does not carry says so on the page.
  EXPECT_TRUE(has(page, "not available in this build") || has(page, "&quot;")) << page.body;
  // The head says what runs; a release held for the operator shows with its
  // change log, read from its folder's name alone.
  EXPECT_TRUE(has(page, "<p class=updates-now>Running v")) << page.body;
  EXPECT_FALSE(has(page, "is waiting")) << page.body;
  fs::create_directories(home->path / "updates" / "available-99.0.0");
  std::ofstream(home->path / "updates" / "available-99.0.0" / "halvorix") << "x";
  EXPECT_TRUE(has(send("GET", "/operator/updates", bearer(host)),
                  " v99.0.0 is waiting: <a href=\"https://halvorix.dev/changelog\">https://halvorix.dev/changelog</a>."));

  const std::string refused = "this form's CSRF token is missing or not this sign-in's: reload the page";
  for (const std::string& body : {std::string("action=check"), "csrf=" + operator_csrf_token(other_host),
                                  "csrf=" + upper(operator_csrf_token(host))}) {
    auto a = send("POST", "/operator/updates", bearer(host), body);
    EXPECT_EQ(a.status, 403) << body;
    EXPECT_EQ(body_of(a), json({{"code", "permission_denied"}, {"error", refused}})) << body;
  }
  EXPECT_EQ(body_of(send("PUT", "/operator/updates", bearer(host)))["error"], "GET or POST");
  // The outcome of an action is on the page, escaped.
  auto acted = send("POST", "/operator/updates", bearer(host),
                    fmt::format("csrf={}&action=%3Cscript%3E", operator_csrf_token(host)));
  EXPECT_EQ(acted.status, 200);
  EXPECT_TRUE(has(acted, "There is no update action `&lt;script&gt;`.")) << acted.body;
  // By cookie, a change comes from this site's own page.
  const std::string session = operator_session();
  const std::string host_cookie = cookie("hvx_host=" + session);
  auto foreign = send("POST", "/operator/updates", host_cookie + std::string(kElsewhere),
                      "csrf=" + operator_csrf_token(session) + "&action=check");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(body_of(foreign)["error"], "a change here is made from this site's own page");
  EXPECT_EQ(send("POST", "/operator/updates", host_cookie + std::string(kOwnSite),
                 "csrf=" + operator_csrf_token(session) + "&action=check")
                .status,
            200);
}

TEST_F(HostPagesTest, InstallPages) {
  // The answers made before any session is looked at; all carry no-store.
  struct Case {
    std::string method, path;
    int status;
    std::string location_or_error;
  };
  const std::vector<Case> cases{
      {"GET", "/install/logout", 405, "signing out is a POST"},
      {"PUT", "/install/brain", 404, "not found"},
      {"GET", "/install/nowhere", 404, "not found"},
      {"GET", "/install/machines", 303, "/login"},
      {"POST", "/install/brain", 303, "/login"},
  };
  for (const auto& c : cases) {
    auto a = send(c.method, c.path, std::string(kOwnSite));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.path;
    if (c.status == 303)
      EXPECT_EQ(a.header("Location"), c.location_or_error);
    else
      EXPECT_EQ(body_of(a)["error"], c.location_or_error);
  }

  const std::string session = cookie(install_cookie());
  auto machines = send("GET", "/install/machines", session);
  ASSERT_EQ(machines.status, 200) << machines.body;
  EXPECT_TRUE(has(machines, "<h1>Machines</h1>"));
  const std::string form = csrf_of(machines);
  ASSERT_EQ(form.size(), 64u);

  // A change from elsewhere, then a form sent twice.
  auto foreign = send("POST", "/install/machines", session + std::string(kElsewhere), "csrf=" + form);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_TRUE(has(foreign, "<p>A change here is made from this site&#39;s own page.</p>")) << foreign.body;
  auto first = send("POST", "/install/machines", session + std::string(kOwnSite), "csrf=" + form + "&action=remove");
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(csrf_of(first), form);
  auto again = send("POST", "/install/machines", session + std::string(kOwnSite), "csrf=" + form + "&action=remove");
  EXPECT_EQ(again.status, 403);
  EXPECT_TRUE(has(again, "This form was sent already, or is from an old page: nothing was changed."));
  EXPECT_EQ(again.header("Content-Type"), "text/html; charset=utf-8");

  auto brain = send("GET", "/install/brain", session);
  EXPECT_EQ(brain.status, 200);
  EXPECT_TRUE(has(brain, "<h1>Brain</h1>"));

  // Signing out: refused from elsewhere (the session stays), then done.
  EXPECT_EQ(send("POST", "/install/logout", session + std::string(kElsewhere)).status, 403);
  EXPECT_EQ(send("GET", "/install/brain", session).status, 200);
  auto out = send("POST", "/install/logout", session + std::string(kOwnSite));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location"), "/login");
  EXPECT_EQ(cookies(out), std::vector<std::string>{cleared_cookie("__Host-hvx_install")});
  EXPECT_EQ(send("GET", "/install/brain", session).status, 303);
  // An unknown cookie still signs out.
  EXPECT_EQ(send("POST", "/install/logout", cookie("__Host-hvx_install=f00") + std::string(kOwnSite)).status, 303);
}

TEST_F(HostPagesTest, PageRunnersKeepToTheirPages) {
  TokenHolder ops;
  ops.who = "ops";
  ops.scopes = TokenScopes{TokenScope::admin};
  auto refused = install_page_op(*state, "brain", ops, "hosts_host", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "`hosts_host` is not open to this page");
  EXPECT_FALSE(install_page_op(*state, "machines", ops, "brain_all", json::object()));
  // An operation on the page's list reaches the host-op dispatcher, and the
  // page gives its answer, or its error's text, as the dispatcher gave it.
  const json hosts_args{{"tenant", "acme"}};
  auto reached = install_page_op(*state, "machines", ops, "hosts_host", hosts_args);
  auto direct = dispatch_host_op(*home, ops, "hosts_host", hosts_args);
  ASSERT_EQ(reached.has_value(), direct.has_value());
  if (direct) {
    EXPECT_EQ(*reached, *direct);
  } else {
    EXPECT_EQ(reached.error().to_string(), page_error_text(direct.error()));
  }

  // The operator pages' runner: a served tenant's checklist, else the host's.
  EXPECT_EQ(operator_page_call(*state, ops, "setup_checklist", json::object()).error().to_string(),
            "no tenant `` is served here");
  EXPECT_EQ(operator_page_call(*state, ops, "setup_checklist", json{{"tenant", 7}}).error().to_string(),
            "no tenant `` is served here");
  EXPECT_EQ(operator_page_call(*state, ops, "setup_checklist", json{{"tenant", "nobody"}}).error().to_string(),
            "no tenant `nobody` is served here");
  auto checklist = operator_page_call(*state, ops, "setup_checklist", json{{"tenant", "acme"}});
  auto as_console = run_host_console_op(*state, ops, "setup_checklist", json{{"tenant", "acme"}});
  ASSERT_EQ(checklist.has_value(), as_console.has_value());
  if (!as_console) {
    EXPECT_EQ(checklist.error().to_string(), page_error_text(as_console.error()));
  }
  // The Queue page reads each tenant's compute and units the same way.
  auto jobs = operator_page_call(*state, ops, "jobs", json{{"tenant", "acme"}});
  ASSERT_TRUE(jobs) << jobs.error().to_string();
  EXPECT_TRUE(jobs->is_array());
  auto capacity = operator_page_call(*state, ops, "capacity", json{{"tenant", "acme"}});
  ASSERT_TRUE(capacity) << capacity.error().to_string();
  EXPECT_TRUE(capacity->contains("backends"));
  EXPECT_EQ(operator_page_call(*state, ops, "jobs", json{{"tenant", "nobody"}}).error().to_string(),
            "no tenant `nobody` is served here");
  auto host_op = operator_page_call(*state, ops, "hosts_host", hosts_args);
  ASSERT_EQ(host_op.has_value(), direct.has_value());
  if (!direct) {
    EXPECT_EQ(host_op.error().to_string(), page_error_text(direct.error()));
  }

  auto read = console_read_op(*state, ops, "token_mint", json{{"tenant", "acme"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "`token_mint` is not a read the operator's console makes");
  EXPECT_EQ(console_read_op(*state, ops, "tenant", json::object()).error().to_string(),
            "`tenant` is not a read the operator's console makes");
  auto tenant_read = console_read_op(*state, ops, "tenant", json{{"tenant", "acme"}});
  EXPECT_TRUE(tenant_read) << tenant_read.error().to_string();
  // Read-scoped by their row, yet they write: never a console read.
  for (std::string_view writes : {"account_password", "me_update", "notify_channel_test"})
    EXPECT_EQ(console_read_op(*state, ops, writes, json{{"tenant", "acme"}}).error().to_string(),
              fmt::format("`{}` is not a read the operator's console makes", writes))
        << writes;

  TokenHolder ann;
  ann.who = "ann";
  ann.scopes = TokenScopes{TokenScope::read};
  EXPECT_TRUE(tenant_page_op(*live->lookup_tenant("acme"), ann, "tenant", json::object()));
  EXPECT_FALSE(tenant_page_op(*live->lookup_tenant("acme"), ann, "tenant_title", json{{"title", "x"}}));

  auto page = refused_page("<a> & 'b'");
  EXPECT_EQ(page.status, 403);
  EXPECT_NE(page.body.find("<p>&lt;a&gt; &amp; &#39;b&#39;</p>"), std::string::npos);
}

TEST_F(HostPagesTest, LiveStreamPositions) {
  // The tenant's stream through `watch`: hello from the present ...
  auto hello = send("GET", "/live", bearer(reader));
  ASSERT_EQ(hello.status, 200) << hello.body;
  EXPECT_EQ(hello.body, "retry: 250\n\nid: 0\nevent: at\ndata: {\"events\":0,\"why\":\"hello\"}\n\n");
  // ... a position that does not parse, or a blank header over `since`, too.
  for (const std::string& headers : {std::string("Last-Event-ID: abc\r\n"), std::string("Last-Event-ID:   \r\n"),
                                    std::string("Last-Event-ID: -1\r\n")})
    EXPECT_NE(send("GET", "/live?since=5&wait=0", bearer(reader) + headers).body.find("\"why\":\"hello\""),
              std::string::npos)
        << headers;
  // News after the cursor comes as `feed` events with the new cursor.
  events::publish_event(*service, "merged", "o/r", "fix", "landed", "", 7, json::object());
  auto news = send("GET", "/live?wait=0", bearer(reader) + "Last-Event-ID: +0\r\n");
  EXPECT_NE(news.body.find("event: feed\ndata: {"), std::string::npos) << news.body;
  EXPECT_NE(news.body.find("id: 1\nevent: at\ndata: {\"events\":1,\"why\":\"events\"}"), std::string::npos)
      << news.body;
  auto ping = send("GET", "/live?wait=0", bearer(reader) + "Last-Event-ID: 1\r\n");
  EXPECT_NE(ping.body.find("id: 1\nevent: at\ndata: {\"events\":0,\"why\":\"ping\"}"), std::string::npos)
      << ping.body;
  // `watch` itself: the cursor at once without `since`.
  auto watched = send("GET", "/api/watch", bearer(reader));
  ASSERT_EQ(watched.status, 200) << watched.body;
  EXPECT_EQ(body_of(watched), json({{"events", json::array()}, {"next", 1}, {"v", 1}}));
}

// The host stream's id names each tenant's cursor, the name made safe for a
// query.
TEST(HostStream, TheCursorTextNamesEachTenantInOrder) {
  EXPECT_EQ(host_cursor({{"beta", 7}, {"acme co", 12}, {"a&b", 0}}), "a%26b=0&acme%20co=12&beta=7");
  EXPECT_EQ(host_cursor({}), "");
}

// ---- the hub's form protection ----------------------------------------------------------

TEST(HubForms, TokensFieldsAndCookies) {
  const std::string zeros(32, '0');
  EXPECT_EQ(csrf_token_for_form(zeros, "hub"), base::sha256_hex("halvorix hub form hub " + zeros).substr(0, 32));
  EXPECT_NE(csrf_token_for_form("hub", zeros), csrf_token_for_form(zeros, "hub"));
  EXPECT_NE(csrf_token_for_form(zeros, "d/x"), csrf_token_for_form(zeros, "hub"));

  const std::string field = "<input type=hidden name=_csrf value=tok>";
  struct Case {
    std::string html, want;
  };
  const std::vector<Case> cases{
      {"<FORM METHOD=POST action=/a>x</FORM>", "<FORM METHOD=POST action=/a>" + field + "x</FORM>"},
      {"<form method=get>x</form>", "<form method=get>x</form>"},
      {"<form action=/postbox method=get>", "<form action=/postbox method=get>" + field},
      {"<p><form method=post><form method=post", "<p><form method=post>" + field + "<form method=post"},
      {"no form", "no form"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_csrf_fields(c.html, "tok"), c.want) << c.html;

  EXPECT_EQ(strip_csrf_field("a=1&_csrf=x&b=2"), "a=1&b=2");
  EXPECT_EQ(strip_csrf_field("%5Fcsrf=x&a=1"), "a=1");
  EXPECT_EQ(strip_csrf_field(""), "");
  EXPECT_EQ(strip_csrf_field("_csrfx=1&%zz=2"), "_csrfx=1&%zz=2");

  for (const char* path : {"/app", "/app/", "/app/orgs", "/app/reset/confirm"}) EXPECT_EQ(app_form_scope(path), "hub");
  for (const char* path : {"/app/fleet", "/app/oauth/x", "/app/d/x", "/apps"}) EXPECT_FALSE(app_form_scope(path));

  HttpResponse answer;
  auto value = issue_form_cookie(answer);
  ASSERT_TRUE(value);
  EXPECT_TRUE(std::regex_match(*value, std::regex("[0-9a-f]{32}")));
  ASSERT_EQ(answer.headers.size(), 1u);
  EXPECT_EQ(answer.headers[0].second, "hvx_form=" + *value + "; Path=/; HttpOnly; SameSite=Strict; Secure");
  // The check: the posted field against the token of the request's cookie.
  const HttpHeaders with_cookie{{"cookie", "hvx_form=" + *value}};
  EXPECT_TRUE(form_token_matches(with_cookie, "a=1&_csrf=" + csrf_token_for_form(*value, "hub"), "hub"));
  EXPECT_FALSE(form_token_matches(with_cookie, "_csrf=" + csrf_token_for_form(*value, "d/x"), "hub"));
  EXPECT_FALSE(form_token_matches(HttpHeaders{}, "_csrf=" + csrf_token_for_form("", "hub"), "hub"));
}

TEST(HubForms, AddressesAndTheHubsOwnHost) {
  ::setenv("HALVORIX_PUBLIC_URL", "https://hub.example//", 1);
  ::setenv("HALVORIX_PAGES_DOMAIN", " .Hub.Example. ", 1);
  WebState state;
  EXPECT_EQ(hub_public_url(state), "https://hub.example");
  EXPECT_EQ(hub_pages_domain(), "hub.example");
  ::unsetenv("HALVORIX_PUBLIC_URL");
  ::unsetenv("HALVORIX_PAGES_DOMAIN");
  EXPECT_FALSE(hub_public_url(state));
  EXPECT_FALSE(hub_pages_domain());
  state.pages_domain = "hub.example";
  EXPECT_EQ(hub_public_url(state), "https://hub.example");

  auto host = [](std::string h) { return HttpHeaders{{"host", std::move(h)}}; };
  EXPECT_FALSE(is_hub_host(state, host("hub.example")));  // no hub served
  state.hub = true;
  EXPECT_TRUE(is_hub_host(state, host("hub.example")));
  EXPECT_TRUE(is_hub_host(state, host("app.hub.example:8443")));
  EXPECT_FALSE(is_hub_host(state, host("www.hub.example")));
  EXPECT_FALSE(is_hub_host(state, host("HUB.example")));
  state.pages_domain.reset();
  EXPECT_TRUE(is_hub_host(state, host("anything")));  // no tenant runs
  state.tenants = std::make_shared<LiveTenants>();
  EXPECT_TRUE(is_hub_host(state, HttpHeaders{}));
}


// A hub with a pages domain serves the public site on its own host: every
// page the router does not answer itself, not the API and not a tenant's host.
TEST(PublicSite, TheHubsOwnHostServesItsPages) {
  struct SitePages : WebPages {
    std::optional<std::pair<uint16_t, std::string>> tenant_page(const PageRequest&, std::string_view,
                                                                const nlohmann::json&, bool) const override {
      return std::nullopt;
    }
    std::string not_found_in_layout(const PageRequest&, std::string_view) const override { return "no page"; }
    std::string not_found_page(std::string_view, std::string_view) const override { return "no page"; }
    std::string sign_in_page(std::string_view, std::string_view, std::string_view) const override { return "sign in"; }
    std::string need_access_page(std::string_view, std::string_view) const override { return "need access"; }
    std::string project_nav(std::string html, std::string_view, const std::optional<std::string>&,
                            const std::vector<std::pair<std::string, std::string>>&) const override {
      return html;
    }
    std::string apply_theme(std::string html, std::string_view) const override { return html; }
    std::optional<BuiltInFile> asset(std::string_view) const override { return std::nullopt; }
    std::optional<BuiltInFile> icon(std::string_view) const override { return std::nullopt; }
    std::optional<SiteResponse> site_page(std::string_view path) const override {
      if (path == "/old") return SiteResponse{303, "", "", "/new"};
      return SiteResponse{path == "/missing" ? uint16_t{404} : uint16_t{200}, "text/html; charset=utf-8",
                          fmt::format("site {}", path), std::nullopt};
    }
  };
  const std::shared_ptr<const WebPages> before = installed_web_pages();
  install_web_pages(std::make_shared<SitePages>());
  WebState state;
  state.hub = true;
  state.pages_domain = "hub.example";
  state.tenants = std::make_shared<LiveTenants>();
  auto get = [&](std::string target, std::string host, bool bearer = false) {
    HttpRequest r;
    r.target = std::move(target);
    r.headers["host"] = std::move(host);
    if (bearer) r.headers["authorization"] = "Bearer hxt_nope";
    return route_request(state, r);
  };
  for (const char* host : {"hub.example", "Hub.Example:8443"}) {
    const HttpResponse page = get("/how-it-works?x=1", host);
    EXPECT_EQ(page.status, 200) << host;
    EXPECT_EQ(page.body, "site /how-it-works") << host;
  }
  EXPECT_EQ(get("/missing", "hub.example").status, 404);
  const HttpResponse moved = get("/old", "hub.example");
  EXPECT_EQ(moved.status, 303);
  for (const auto& [name, value] : moved.headers) {
    if (name == "Location") {
      EXPECT_EQ(value, "/new");
    }
  }
  // Not the site's: the API, a bearer's call, a tenant's host, a daemon
  // without a pages domain.
  EXPECT_NE(get("/api/ops", "hub.example").body, "site /api/ops");
  EXPECT_NE(get("/how-it-works", "hub.example", true).body, "site /how-it-works");
  EXPECT_NE(get("/how-it-works", "acme.hub.example").body, "site /how-it-works");
  state.pages_domain.reset();
  EXPECT_NE(get("/how-it-works", "hub.example").body, "site /how-it-works");
  install_web_pages(before);
}

}  // namespace halvorix::daemon::web_host_pages_test
