// The pages through the daemon's web server over real TLS on 127.0.0.1, with
// the pages of this component installed: two tenants on their own host
// names, each with its own session; a signed-out visitor sent to sign in
// from every tenant page; one project's pages showing only its repos; the
// shell's not-found page; and changes made with the session cookie taken
// only from the site's own pages.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/tests/web_site_fixture.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/page_paths.hpp"
#include "daemon/web/page_seam.hpp"
#include "testing/scoped_env.hpp"
#include "ui/web_pages.hpp"

namespace halvorix::ui::site_pages_test {

using daemon::MoveView;
using daemon::TokenPlace;
using daemon::TokenScope;
using daemon::web_fixture::Answer;
namespace fs = std::filesystem;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class SitePagesTest : public daemon::web_fixture::AcmeSiteTest {
 protected:
  void SetUp() override {
    daemon::install_web_pages(web_pages());
    open_acme("hx-ui-site");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(daemon::add_tenant(*home, "globex"));
    globex = std::make_shared<daemon::TenantService>(*seam::parse_tenant_id("globex"), home->path, home->store,
                                                     daemon::ForgeClientFactory{});
    live->insert("globex", daemon::LiveTenant{globex, home->secrets});
    const uint64_t now = core::now_unix_secs();
    acme_token = daemon::mint_at_shell(TokenPlace::of(service->tenant_store()), "ann", {TokenScope::manage}, 0, now)->token;
    globex_token =
        daemon::mint_at_shell(TokenPlace::of(globex->tenant_store()), "gus", {TokenScope::manage}, 0, now)->token;
    // acme's two projects, one repo each, and an open change in each repo.
    for (const auto& [repo, project] : {std::pair{"acme/mobile", "mobile"}, std::pair{"acme/portal", "portal"}}) {
      auto r = daemon::new_repo(repo);
      ASSERT_TRUE(r);
      r->targets = {"main"};
      auto saved = daemon::save_repo(service->tenant_store(), *r, std::string(project));
      ASSERT_TRUE(saved) << saved.error().to_string();
      MoveView m;
      m.repo = repo;
      m.from = std::string(project) + "-change";
      m.to = "main";
      m.state = "red";
      m.head = std::string(40, project[0]);
      m.change = project[0] == 'm' ? 11 : 22;
      (*service->moves.lock())[repo] = {m};
    }
    serve();
    if (HasFatalFailure()) return;
    state->pages_domain = "ci.test";
  }
  void TearDown() override {
    globex.reset();
    AcmeSiteTest::TearDown();
  }

  // A request to the tenant's own host name.
  Answer at(std::string_view tenant, std::string_view method, std::string_view target, std::string headers = "",
            std::string_view body = "") {
    Client client(port, ca_pem, std::chrono::milliseconds(30000));
    EXPECT_TRUE(client.handshaken());
    client.send(fmt::format("{} {} HTTP/1.1\r\nHost: {}.ci.test\r\nContent-Length: {}\r\n{}\r\n{}", method, target,
                            tenant, body.size(), headers, body));
    auto a = client.answer(false);
    EXPECT_TRUE(a) << method << " " << target;
    return a ? *a : Answer{};
  }
  static std::string cookie(std::string_view token) { return fmt::format("Cookie: hvx={}\r\n", token); }

  using Client = daemon::web_fixture::Client;
  daemon::ServiceHandle globex;
  std::string acme_token, globex_token;
};

TEST_F(SitePagesTest, SignedOutEveryTenantPageAsksToSignIn) {
  std::vector<std::string> paths(daemon::project_page_paths().begin(), daemon::project_page_paths().end());
  for (const char* p : {"/me", "/me/tokens"}) paths.emplace_back(p);
  for (const auto& path : paths) {
    for (const std::string& target : {path, "/mobile" + (path == "/" ? std::string() : path)}) {
      if (!daemon::is_project_page_path(path) && target != path) continue;
      const Answer a = at("acme", "GET", target);
      EXPECT_EQ(a.status, 303) << target;
      EXPECT_TRUE(a.header("Location").starts_with("/login")) << target << " went to " << a.header("Location");
    }
  }
  // The sign-in page itself is the shell's sign-in style page.
  const Answer login = at("acme", "GET", "/login?next=%2Fqueue");
  EXPECT_EQ(login.status, 200);
  EXPECT_TRUE(has(login.body, "<input type=hidden name=next value=\"/queue\">") || has(login.body, "/queue"));
  EXPECT_TRUE(has(login.body, "<link rel=stylesheet href=\"/assets/app.css\">"));
}

// Signed in, every page of the rail is drawn in the shell: built, or one line
// that says what a later build shows there; none fails.
TEST_F(SitePagesTest, SignedInEveryTenantPageIsDrawn) {
  std::vector<std::string> paths(daemon::project_page_paths().begin(), daemon::project_page_paths().end());
  for (const char* p : {"/me", "/me/tokens", "/move?repo=acme%2Fmobile&from=main"}) paths.emplace_back(p);
  for (const auto& path : paths) {
    if (path == "/move") continue;  // a move page names its change
    const Answer a = at("acme", "GET", path, cookie(acme_token));
    EXPECT_TRUE(a.status == 200 || a.status == 501) << path << ": " << a.status << " " << a.body.substr(0, 300);
    EXPECT_TRUE(has(a.body, "<nav class=rail aria-label=Pages>")) << path;
    EXPECT_FALSE(has(a.body, "class=err")) << path << ": " << a.body;
  }
}

TEST_F(SitePagesTest, ATenantsSessionOpensOnlyItsOwnPages) {
  const Answer own = at("acme", "GET", "/queue", cookie(acme_token));
  EXPECT_EQ(own.status, 200);
  EXPECT_TRUE(has(own.body, "acme/mobile")) << own.body;
  // acme's session at globex's address is no session there.
  for (const char* target : {"/queue", "/changes", "/"}) {
    const Answer other = at("globex", "GET", target, cookie(acme_token));
    EXPECT_EQ(other.status, 303) << target;
    EXPECT_TRUE(other.header("Location").starts_with("/login")) << target;
    EXPECT_FALSE(has(other.body, "acme/mobile"));
  }
  EXPECT_EQ(at("globex", "GET", "/api/moves", cookie(acme_token)).status, 401);
  const Answer theirs = at("globex", "GET", "/changes", cookie(globex_token));
  EXPECT_EQ(theirs.status, 200);
  EXPECT_FALSE(has(theirs.body, "acme/"));
}

TEST_F(SitePagesTest, AProjectsPagesShowOnlyItsRepos) {
  const Answer all = at("acme", "GET", "/changes", cookie(acme_token));
  ASSERT_EQ(all.status, 200);
  EXPECT_TRUE(has(all.body, "mobile-change") && has(all.body, "portal-change"));
  // A project chosen in the query moves to the project's path.
  EXPECT_EQ(at("acme", "GET", "/changes?project=mobile", cookie(acme_token)).header("Location"), "/mobile/changes");
  for (const char* target : {"/mobile/changes", "/mobile/queue", "/mobile/"}) {
    const Answer one = at("acme", "GET", target, cookie(acme_token));
    EXPECT_EQ(one.status, 200) << target;
    EXPECT_TRUE(has(one.body, target == std::string_view("/mobile/") ? "acme/mobile" : "mobile-change")) << target;
    EXPECT_FALSE(has(one.body, "portal-change")) << target;
    EXPECT_FALSE(has(one.body, "acme/portal")) << target;
  }
}

// A person signed in as the operator too reads a tenant's page with the
// Developer / Operator switch in its bar, Developer current.
TEST_F(SitePagesTest, TheOperatorReadsATenantPageWithTheModeSwitch) {
  const auto host = daemon::mint_at_shell(TokenPlace::host(home->store), "ops", {TokenScope::admin}, 0,
                                          core::now_unix_secs());
  ASSERT_TRUE(host);
  const Answer signed_in = at("acme", "POST", "/login", "Origin: https://acme.ci.test\r\n", "token=" + host->token);
  std::string session;
  for (const auto& c : cookies(signed_in))
    if (c.starts_with("hvx_host=")) session = c.substr(9, c.find(';') - 9);
  ASSERT_FALSE(session.empty()) << signed_in.status << " " << signed_in.body;
  const std::string both = fmt::format("Cookie: hvx_host={}; hvx={}\r\n", session, acme_token);
  const Answer page = at("acme", "GET", "/work", both);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<nav class=modes aria-label=Mode><a href=\"/\" aria-current=page>Developer</a><a "
                             "href=\"/operator/health\">Operator</a></nav><div class=bar-end>"))
      << page.body;
  EXPECT_FALSE(has(page.body, "operator-bar"));
  EXPECT_FALSE(has(at("acme", "GET", "/work", cookie(acme_token)).body, "class=modes"));
}

// The install's Jobs page: the jobs page drawn for the operator, with the
// install's task operations, its form token in every form, and a post
// refused without the token or from another site.
TEST_F(SitePagesTest, TheOperatorsJobsPageCarriesTheFormToken) {
  const auto host = daemon::mint_at_shell(TokenPlace::host(home->store), "ops", {TokenScope::admin}, 0,
                                          core::now_unix_secs());
  ASSERT_TRUE(host);
  const Answer signed_in = at("acme", "POST", "/login", "Origin: https://acme.ci.test\r\n", "token=" + host->token);
  std::string session;
  for (const auto& c : cookies(signed_in))
    if (c.starts_with("hvx_host=")) session = c.substr(9, c.find(';') - 9);
  ASSERT_FALSE(session.empty());
  const std::string jar = fmt::format("Cookie: hvx_host={}\r\n", session);
  const Answer page = at("acme", "GET", "/operator/jobs", jar);
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
  EXPECT_TRUE(has(page.body, "The install's own jobs")) << page.body;
  EXPECT_FALSE(has(page.body, "class=err")) << page.body;
  const size_t at_token = page.body.find("name=csrf value=\"");
  ASSERT_NE(at_token, std::string::npos) << page.body;
  const std::string token = page.body.substr(at_token + 17, page.body.find('"', at_token + 17) - at_token - 17);
  const std::string same = jar + "Origin: https://acme.ci.test\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  EXPECT_EQ(at("acme", "POST", "/operator/jobs", same, "do=pause&job=x").status, 403);
  EXPECT_EQ(at("acme", "POST", "/operator/jobs", jar + "Origin: https://evil.example\r\n", "do=pause&job=x&csrf=" + token)
                .status,
            403);
  const Answer posted = at("acme", "POST", "/operator/jobs", same, "do=pause&job=nightly&csrf=" + token);
  EXPECT_EQ(posted.status, 200);
  EXPECT_TRUE(has(posted.body, "<p class=err>") || has(posted.body, "<p class=ok>")) << posted.body;
  // Without the operator's sign-in the page asks for one.
  EXPECT_TRUE(at("acme", "GET", "/operator/jobs").header("Location").starts_with("/login"));
}

TEST_F(SitePagesTest, AMissingPageIsTheShellsNotFound) {
  for (const char* target : {"/nope", "/portal/nope", "/queue/extra", "/settings/nope"}) {
    const Answer a = at("acme", "GET", target, cookie(acme_token));
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_TRUE(has(a.body, "<!doctype html>")) << target << ": " << a.body;
    EXPECT_TRUE(has(a.body, "<nav class=rail aria-label=Pages>")) << target;
    EXPECT_TRUE(has(a.body, "No page at <code>")) << target;
  }
  // The rate page read without a post is the shell, rating nothing.
  const Answer rate = at("acme", "GET", "/rate", cookie(acme_token));
  EXPECT_EQ(rate.status, 200);
  EXPECT_TRUE(has(rate.body, "<nav class=rail aria-label=Pages>"));
  EXPECT_TRUE(has(rate.body, "There is nothing to rate here.")) << rate.body;
  // Signed out, a missing address tells nothing before signing in.
  const Answer signed_out = at("acme", "GET", "/nope");
  EXPECT_EQ(signed_out.status, 303);
  EXPECT_EQ(signed_out.header("Location"), "/login?next=%2Fnope");
}

TEST_F(SitePagesTest, ChangesWithTheCookieComeFromTheSitesOwnPages) {
  struct Case {
    std::string method, target, origin;
    int status;
  };
  const std::string c = cookie(acme_token);
  const Case cases[] = {
      // A page's form.
      {"POST", "/settings", "Origin: https://evil.example\r\n", 403},
      {"POST", "/settings", "", 403},
      {"POST", "/settings", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"POST", "/settings", "Origin: https://acme.ci.test\r\n", 200},
      {"POST", "/settings", "Sec-Fetch-Site: same-origin\r\n", 200},
      // The approval and the answer to a question.
      {"POST", "/move", "Origin: https://evil.example\r\n", 403},
      {"POST", "/questions", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"POST", "/move", "", 403},
      // The API and MCP.
      {"POST", "/api/tenant_title", "Origin: https://evil.example\r\n", 403},
      {"POST", "/mcp", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"POST", "/api/tenant_title", "Origin: https://acme.ci.test\r\n", 200},
      // Signing out.
      {"POST", "/logout", "Origin: https://evil.example\r\n", 403},
  };
  for (const auto& k : cases) {
    const std::string body = k.target == "/mcp" ? R"({"id":1,"method":"ping"})"
                             : k.target.starts_with("/api/") ? R"({"title":"Acme"})"
                                                             : "do=save";
    const Answer a = at("acme", k.method, k.target, c + k.origin, body);
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.target << " " << k.origin << ": " << a.body;
  }
  // A bearer token is no cookie: a client posts from anywhere.
  EXPECT_EQ(at("acme", "POST", "/api/tenant_title", fmt::format("Authorization: Bearer {}\r\n", acme_token),
               R"({"title":"Acme"})")
                .status,
            200);
  // The session still works after the refused sign-out.
  EXPECT_EQ(at("acme", "GET", "/queue", c).status, 200);
}

}  // namespace halvorix::ui::site_pages_test

namespace halvorix::ui::site_pages_test {

// With HALVORIX_SITE_PREVIEW set the public site answers below /site, in the
// reader's theme only where its root element is plain.
TEST_F(SitePagesTest, ThePublicSiteAnswersBelowSiteInPreview) {
  EXPECT_FALSE(has(at("acme", "GET", "/site/docs").body, "class=night"));  // no preview: no site
  halvorix::testing::ScopedEnv preview("HALVORIX_SITE_PREVIEW", "1");
  const Answer home = at("acme", "GET", "/site");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(has(home.body, ">Sign in</a>")) << home.body.substr(0, 400);
  const Answer docs = at("acme", "GET", "/site/docs", "Cookie: hvx_theme=light\r\n");
  EXPECT_TRUE(docs.body.starts_with("<!doctype html><html lang=en class=night>"));
  const Answer md = at("acme", "GET", "/site/docs.md");
  EXPECT_EQ(md.header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_TRUE(md.body.starts_with("# Docs\n"));
  EXPECT_EQ(at("acme", "GET", "/site/nothing").status, 404);
  EXPECT_EQ(at("acme", "GET", "/site/signin").status, 303);
  EXPECT_EQ(at("acme", "GET", "/site/site.webmanifest").header("Content-Type"), "application/manifest+json");
}

}  // namespace halvorix::ui::site_pages_test
