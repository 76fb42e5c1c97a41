// The page shell, the sign-in pages, the update notice, the router's
// dispatch and the merge queue page's frame over canned answers: the rail by
// role, the counts and notices, the link prefix of a viewed daemon, the
// escaping of every outside text, and the self links of the reload control.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/page_router.hpp"
#include "ui/shell.hpp"
#include "ui/signin.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/update_notice.hpp"

namespace halvorix::ui::pages_test {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using nlohmann::json;

// Builds pages and looks for exact fragments of their HTML. Where a page needs a context, a Canned
// supplies it: the test fills in answers or failures, takes a PageCtx from ctx(), and can ask
// called() afterwards which operations the page ran. That PageCtx calls back into its Canned,
// which therefore has to outlive it. The sign-in builders work from plain values and need no
// context.
TEST(Shell, RailByRoleCountsAndNotices) {
  struct Case {
    std::vector<std::string> scopes;
    NavId nav;
    bool main, settings, install, account, counted;
  };
  // The rail depends on the page as well as on the scope: the same "manage" gives the main links
  // and Settings on the queue page, but only Account on the account page.
  const Case cases[] = {
      {{"read"}, NavId::queue, true, false, false, false, true},
      {{"manage"}, NavId::queue, true, true, false, false, true},
      {{"admin"}, NavId::jobs, false, false, true, false, false},
      {{"manage"}, NavId::account, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    Canned canned;
    // Three moves without any fields still count as three, and in red.
    canned.answers["moves"] = json::array({json::object(), json::object(), json::object()});
    // A ruling that is null and one that is absent both leave a question open, so two of these
    // three are counted at Work.
    canned.answers["questions"] = json::array({{{"ruling", nullptr}}, {{"ruling", "yes"}}, json::object()});
    canned.answers["setup_checklist"] = {{"red", 1}};
    canned.answers["tenant"] = {{"title", "  "}};
    const std::string html = project_page_shell(canned.ctx(c.scopes), c.nav, "Q <1>", std::nullopt, "<p>body</p>");
    const std::string who = c.scopes.front();
    // Comparing with the flag also proves the absence of the link where the flag is false.
    EXPECT_EQ(has(html, "<a href=\"/changes\""), c.main) << who;
    EXPECT_EQ(has(html, "<span class=label>Settings</span>"), c.settings) << who;
    EXPECT_EQ(has(html, "<span class=label>Install</span>"), c.install) << who;
    EXPECT_EQ(has(html, "<span class=label>Account</span>"), c.account) << who;
    EXPECT_TRUE(has(html, "<span class=label>Help</span><a href=\"/glossary\">Glossary</a>")) << who;
    // Where the counts are not shown, the operation must not run at all; hiding its result would
    // not be enough.
    EXPECT_EQ(canned.called("moves"), c.counted) << who;
    EXPECT_EQ(has(html, "Setup: 1 thing needs attention."), c.counted) << who;
    EXPECT_TRUE(has(html, "<title>Q &lt;1&gt; · Halvorix</title>")) << who;
    EXPECT_TRUE(has(html, "<p>body</p>")) << who;
    // No refresh interval: no live script.
    EXPECT_FALSE(has(html, "live.js")) << who;
    if (c.counted) {
      EXPECT_TRUE(has(html, "<a href=\"/changes\">Changes <span class=\"count red\">3</span><span class=sr> red</span></a>"));
      EXPECT_TRUE(has(html, "<a href=\"/work\">Work <span class=\"count amb\">2</span><span class=sr> open</span></a>"));
      EXPECT_TRUE(has(html, "<a href=\"/queue\" aria-current=page>Merge queue</a>"));
      // A blank title shows the tenant's id.
      EXPECT_TRUE(has(html, "in acme\""));
    }
    if (c.account) {
      EXPECT_TRUE(has(html, "<span class=\"tag project-one\">Account</span>"));
    }
    if (who == "admin") {
      EXPECT_FALSE(canned.called("tenant"));
    }
  }
  // The setup page never shows the setup notice; the updates notice is the
  // host tenant's, never on the updates page.
  Canned canned;
  canned.answers["setup_checklist"] = {{"red", 2}};
  canned.answers["update_status"] = {{"updates", {{"current", "1.0"}, {"available", {{"version", "1.1"}}}}}};
  EXPECT_FALSE(has(project_page_shell(canned.ctx({"manage"}), NavId::setup, "Setup", 30, ""), "Setup: 2 things"));
  // With 2 the sentence turns plural, against "1 thing needs" in the cases above.
  EXPECT_TRUE(has(project_page_shell(canned.ctx({"manage"}), NavId::queue, "Q", 30, ""), "Setup: 2 things need attention"));
  // Has to stand before the host's pages are built: they share this call log, and their request
  // for the update status would be found here.
  EXPECT_FALSE(canned.called("update_status"));
  // Only the tenant id differs from the contexts above, so it alone brings the update notice.
  PageCtx host = canned.ctx({"manage"});
  host.tenant_id = "host";
  EXPECT_TRUE(has(project_page_shell(host, NavId::queue, "Q", 30, ""), "Update available: v1.0 → v1.1"));
  EXPECT_FALSE(has(project_page_shell(host, NavId::updates, "U", 30, ""), "Update available"));
  // A refresh interval goes into both the meta refresh and the script.
  const std::string live = project_page_shell(host, NavId::queue, "Q", 30, "");
  EXPECT_TRUE(has(live, "<noscript><meta http-equiv=refresh content=\"30\"></noscript><script src=\"/assets/live.js\" "
                        "defer data-refresh=\"30\"></script>"));
}

TEST(Shell, AViewedDaemonsLinksAndTheAvatar) {
  Canned canned;
  PageCtx ctx = canned.ctx({"read"});
  // The last value names the daemon being viewed, whose prefix the page's links get. In the rail
  // ci-1 shows its 2 in red, and ci-2, flagged false, shows "off" in place of a count.
  ctx.fleet_view = FleetView{"org <x>", {{"ci-1", 2, true}, {"ci-2", 0, false}}, "", std::string("ci-1")};
  // The body mixes quoted and unquoted addresses with an asset link, since the prefix is put into
  // HTML that is already built.
  const std::string html = project_page_shell(
      ctx, NavId::changes, "C", std::nullopt,
      "<a href=\"/changes\">x</a><form action=/settings></form><form action=\"/settings\"></form>"
      "<a href=\"/assets/app.css\">css</a><a href=/plain>p</a>");
  EXPECT_TRUE(has(html, "<a href=\"/app/d/ci-1/changes\">x</a>"));
  EXPECT_TRUE(has(html, "<form action=/app/d/ci-1/settings>"));
  EXPECT_TRUE(has(html, "<form action=\"/app/d/ci-1/settings\">"));
  // Assets are served from one place for every daemon, so a prefix here would break the style
  // sheet.
  EXPECT_TRUE(has(html, "<a href=\"/assets/app.css\">css</a>"));
  // This unquoted href stays as written, although the unquoted form action above gets the prefix.
  EXPECT_TRUE(has(html, "<a href=/plain>p</a>"));
  // The bar and the fleet rail keep their own links.
  EXPECT_TRUE(has(html, "<form class=theme-form method=post action=/theme>"));
  EXPECT_TRUE(has(html, "href=\"/app/d/ci-1/me\">Your account</a>"));
  EXPECT_TRUE(has(html, "<a href=\"/d/ci-1/\" aria-current=location>ci-1 <span class=\"count red\">2</span>"));
  EXPECT_TRUE(has(html, "<a href=\"/d/ci-2/\">ci-2 <span class=count>off</span></a>"));
  EXPECT_TRUE(has(html, "aria-label=\"Organisation: org &lt;x&gt;\""));
  EXPECT_EQ(count_of_text(html, "<nav class=rail aria-label=Pages><div class=fleet-rail>"), 1u);

  // The letters come from the first two words, and a hyphen parts words too: "ana-maria lopez"
  // gives AM, not AL. A name without letters gives an empty text, and "é" is raised to "É" as a
  // whole character, not byte by byte.
  const std::pair<std::string, std::string> avatars[] = {{"jo", "J"}, {"ana-maria lopez", "AM"}, {"--", ""},
                                                         {"émile zola", "ÉZ"}};
  for (const auto& [name, letters] : avatars) EXPECT_EQ(avatar_letters(name), letters) << name;
}

TEST(SignIn, TheBareFormTheHelpPageAndTheSignInLayout) {
  SigninForm form;
  form.version = "1.0";
  form.action = "/login";
  form.need_access_link = "/login/help";
  const std::string bare = signin_form_page(form);
  EXPECT_TRUE(has(bare, "<input type=hidden name=next value=\"\"><label>Name"));
  EXPECT_TRUE(has(bare, "<p class=auth-links><a class=auth-help href=\"/login/help\">Need access?</a></p>"));
  // The fields left unset must leave out their whole part of the page, not an empty box.
  EXPECT_FALSE(has(bare, "auth-via") || has(bare, "auth-alt") || has(bare, "Forgot") || has(bare, "class=err"));
  form.token_sign_in = true;
  // Signing in by token adds a second form, and each form needs its own next, as a browser sends
  // only the fields of the form submitted.
  EXPECT_EQ(count_of_text(signin_form_page(form), "<input type=hidden name=next value=\"\">"), 2u);

  // An empty next and "/" both lead to the start page anyway, so the link carries no query.
  for (const char* next : {"", "/"})
    EXPECT_TRUE(has(need_access_page("1.0", next), "<a href=\"/login\">Back to sign in</a>"));
  // The whole address is percent-encoded. With a bare "&" the part "from=b" would become a
  // parameter of /login and be lost from next.
  EXPECT_TRUE(has(need_access_page("1.0", "/move?repo=a&from=b"),
                  "<a href=\"/login?next=%2Fmove%3Frepo%3Da%26from%3Db\">Back to sign in</a>"));

  for (std::string_view body : {"<p>gone</p>", ""}) {
    const std::string page = signin_layout_page("1.0", "Not found", body);
    EXPECT_TRUE(has(page, "<title>Not found"));
    EXPECT_TRUE(has(page, "<main class=signin id=main>" + std::string(body) + "</main>"));
    // A bar that is missing altogether fails here too, as find then gives npos, the largest
    // position.
    EXPECT_LT(page.find("bar-ver"), page.find("<main class=signin")) << "the signed-out bar comes first";
  }
}

TEST(SignIn, PagesEscapeWhatTheyAreGiven) {
  // The quote and bracket in next would close the value attribute and open a tag if they were
  // written as given.
  const std::string page = daemon_sign_in_page("1.0", "/changes?repo=a/b\"><x>", "bad <b>");
  EXPECT_TRUE(has(page, "<p class=err role=alert>bad &lt;b&gt;</p>"));
  EXPECT_TRUE(has(page, "name=next value=\"/changes?repo=a/b&quot;&gt;&lt;x&gt;\""));
  EXPECT_FALSE(has(page, "<x>"));
  EXPECT_TRUE(has(daemon_sign_in_page("1.0", "/changes?repo=a/b", ""),
                  "href=\"/login/help?next=%2Fchanges%3Frepo%3Da%2Fb\">Need access?"));
  for (const char* next : {"", "/"}) EXPECT_TRUE(has(daemon_sign_in_page("1.0", next, ""), "href=\"/login/help\">"));

  // The fourth argument says whether sign-up is open: false gives the notice that it is closed,
  // true the sign-up form.
  const std::string hub = hub_sign_in_page("1.0", "/", "", false, {"github", "google", "git<lab"});
  EXPECT_TRUE(has(hub, "<a class=btn href=\"/app/oauth/github\">Sign in with GitHub</a>"));
  EXPECT_TRUE(has(hub, "<a class=btn href=\"/app/oauth/google\">Sign in with Google</a>"));
  EXPECT_TRUE(has(hub, "Sign in with git&lt;lab</a>"));
  EXPECT_TRUE(has(hub, "action=/app/signin>"));
  EXPECT_TRUE(has(hub, "Sign-up is closed on this hub"));
  EXPECT_FALSE(has(hub_sign_in_page("1.0", "/", "", true, {}), "<div class=stage>"));
  EXPECT_TRUE(has(hub_sign_in_page("1.0", "/", "", true, {}), "action=/app/signup>"));

  // The flag chooses between the answer to a sent request and the form itself. The answer says
  // "if", so it doesn't reveal whether the account exists.
  EXPECT_TRUE(has(reset_request_page("1.0", true), "<p class=ok>If an account has that address"));
  EXPECT_TRUE(has(reset_request_page("1.0", false), "action=/app/reset>"));
  const std::string confirm = choose_password_page("1.0", "t\"k", "too <short>");
  EXPECT_TRUE(has(confirm, "<h1>Choose a new password</h1><p class=err>too &lt;short&gt;</p>"));
  EXPECT_TRUE(has(confirm, "name=token value=\"t&quot;k\""));
  EXPECT_TRUE(has(confirm, "action=/app/reset/confirm>"));
  EXPECT_TRUE(has(auth_page("1.0", "a<b", ""), "<title>a&lt;b · Halvorix</title>"));
}

TEST(UpdateNotice, OnlyAVerifiedReleaseAndOnlyWebAddresses) {
  EXPECT_FALSE(update_banner_text(json::object()));
  // A version that is a number and not a text counts as no release.
  EXPECT_FALSE(update_banner_text({{"available", {{"version", 2}}}}));
  // Without a changelog the link stays with an empty target, while an absent release day drops its
  // whole part.
  EXPECT_EQ(*update_banner_text({{"current", "1.0"}, {"available", {{"version", "1.1"}}}}),
            "<b>Update available: v1.0 → v1.1</b> · <a href=\"\" rel=noopener>Changelog</a>");
  EXPECT_EQ(*update_banner_text({{"current", "1.0"},
                                 {"available",
                                  {{"version", "1<2"}, {"released", "today"}, {"changelog", "https://x.test/a?b&c"}}}}),
            "<b>Update available: v1.0 → v1&lt;2</b> · released today · <a href=\"https://x.test/a?b&amp;c\" "
            "rel=noopener>Changelog</a>");
  // A changelog that is no web address is no link target.
  EXPECT_TRUE(has(*update_banner_text({{"available", {{"version", "2"}, {"changelog", "javascript:alert(1)"}}}}),
                  "<a href=\"\" rel=noopener>"));
  // A failed status request gives no notice at all, so the page around it still shows without an
  // error.
  Canned failing;
  failing.failures["update_status"] = "down";
  EXPECT_EQ(update_notice(failing.ctx()), "");
}

TEST(Router, DispatchPostsAndTheQueuePagesSelfLinks) {
  Canned canned;
  canned.answers["moves"] = json::array();
  canned.answers["projects"] = json::array({{{"name", "web"}, {"id", "p1"}, {"repos", {"acme/web"}}}});
  const PageCtx ctx = canned.ctx();
  // The last argument marks a post, and an empty result means that the router has no page for the
  // request. The address /settings/secrets shows both sides: nothing as a post here, a page as a
  // get below.
  EXPECT_FALSE(page_router(ctx, "/", json::object(), true));
  EXPECT_FALSE(page_router(ctx, "/settings/secrets", json::object(), true));
  EXPECT_FALSE(page_router(ctx, "/me/tokens", json::object(), true));
  EXPECT_FALSE(page_router(ctx, "/nope", json::object(), false));
  EXPECT_TRUE(page_router(ctx, "/settings/secrets", json::object(), false));
  // These three addresses are answered for a post as well.
  EXPECT_EQ(page_router(ctx, "/rate", json::object(), true)->first, 200);
  EXPECT_EQ(page_router(ctx, "/tests", json::object(), true)->first, 200);
  EXPECT_EQ(page_router(ctx, "/questions", json::object(), true)->first, 200);

  struct Case {
    json query;
    std::string control;
    bool reloads;
  };
  // Only the exact "off" pauses, so "OFF" goes on reloading. A "to" without a "repo" is dropped
  // from the links; with one, both are kept, the slash as %2F and each "&" escaped for the
  // attribute.
  const Case cases[] = {
      {json::object(), "Reloads every 30 s · </span><a href=\"/queue?reload=off\">Pause reloading</a>", true},
      {{{"reload", "off"}}, "Reloading is paused</span> · <a href=\"/queue\">Resume</a>", false},
      {{{"reload", "OFF"}}, "<a href=\"/queue?reload=off\">", true},
      {{{"to", "main"}}, "<a href=\"/queue?reload=off\">", true},
      {{{"repo", "acme/web"}, {"to", "main"}}, "<a href=\"/queue?repo=acme%2Fweb&amp;to=main&amp;reload=off\">", true},
      {{{"project", "nope"}}, "Reloads every 30 s", true},
  };
  for (const auto& c : cases) {
    auto page = page_router(ctx, "/queue", c.query, false);
    // Asserted because the lines below dereference the page.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->first, 200);
    EXPECT_TRUE(has(page->second, c.control)) << c.query.dump();
    // The control and the script have to agree: a page that says it is paused must not carry the
    // refresh interval.
    EXPECT_EQ(has(page->second, "data-refresh=\"30\""), c.reloads) << c.query.dump();
  }
  // An unknown project is still a page with status 200, as the last case shows, and the fault is
  // told in its text under the tenant's id.
  EXPECT_TRUE(has(page_router(ctx, "/queue", {{"project", "nope"}}, false)->second, "acme has no project `nope`."));
}

}  // namespace halvorix::ui::pages_test
