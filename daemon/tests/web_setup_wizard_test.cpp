// The setup wizard over real TLS on 127.0.0.1, through the daemon's
// listener: the claim and its refusals, the sign-in with a token or a
// ticket link, the signed-in routes, the step page and the step forms.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/tests/web_site_fixture.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/setup_wizard.hpp"
#include "daemon/web/web_state.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::web_setup_wizard_test {

using nlohmann::json;
using web_fixture::Answer;

// Ends in CRLF because send() splices the header text straight in before the blank line, so pieces
// like this one can be joined in any order.
constexpr std::string_view kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
// Names the same host, without a port, as the Host header that send() writes. The forms posted
// with another Origin further down get 403.
constexpr std::string_view kSameSite = "Origin: https://127.0.0.1\r\n";

// Each test gets its own home with the tenant "acme", an install record that still waits for its
// code, and a running listener. Requests go through send(), while tokens and step marks may be
// written straight to the home.
class SetupWizardTest : public web_fixture::AcmeSiteTest {
 protected:
  void SetUp() override {
    // The limiter is shared by the whole process, so wrong codes sent by one test would otherwise
    // count against the next.
    reset_claim_limiter();
    open_acme("hx-wizard");
    // A home with a tenant would be adopted as claimed: the code is waiting.
    InstallRecord record;
    // The record goes to disk before serve() starts the listener, so no request can meet the home
    // without it.
    record.claim = ClaimUnclaimed{code};
    ASSERT_TRUE(write_install_json(home->path, record));
    serve();
  }

  // The operator token of a claim made as JSON.
  std::string claim() {
    // Spends the install's single claim, so a test can call this once: a second call would get 409
    // and a body without a token. With no Origin and no form type, the answer is JSON.
    auto a = send("POST", "/setup/claim", "", json{{"code", code}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return body_of(a)["token"].get<std::string>();
  }
  // Writes the token straight to the host store without a request, so it works whatever state the
  // claim is in.
  std::string mint(std::string_view who, uint64_t lifetime = 0) {
    return mint_at_shell(TokenPlace::host(home->store), who, {TokenScope::admin}, lifetime, core::now_unix_secs())
        ->token;
  }
  std::string ticket_link() {
    // A ticket is an admin token on the host, minted with the lifetime kSetupTicketSecs. The link
    // carries its id and its secret joined by a dot, and the ticket test splits them at that dot.
    auto minted = mint_token(TokenPlace::host(home->store), "setup-ticket", std::nullopt, std::nullopt, false,
                             TokenVia::session, TokenScopes{TokenScope::admin}, kSetupTicketSecs,
                             core::now_unix_secs());
    return fmt::format("/setup?ticket={}.{}", minted->id, minted->token);
  }
  // The name and its equals sign take five characters, which is why the tests cut a cookie's value
  // from position 5.
  static std::string cookie(std::string_view token) { return fmt::format("Cookie: hvxh={}\r\n", token); }
  // A form posted from the wizard's own page by a person signed in.
  Answer post_form(std::string_view path, std::string_view body, std::string_view token) {
    // Carries the form type, the matching Origin and the cookie together, so a refusal comes from
    // the route or the step and not from the origin check.
    return send("POST", path, fmt::format("{}{}{}", kForm, kSameSite, cookie(token)), body);
  }

  std::string code = "ABCD-EFGH-JKMN";
};

// The order matters: the page is read unclaimed, a wrong code is tried, the right one claims, and
// what follows tests an install that is already claimed.
TEST_F(SetupWizardTest, ClaimOnceThenSignInWithTheOperatorToken) {
  auto fresh = send("GET", "/setup");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.body.find("Claim this install"), std::string::npos);

  // Counts as one failed try, which is too few to lock: the right code sent next is still taken.
  auto wrong = send("POST", "/setup/claim", std::string(kForm) + std::string(kSameSite), "code=WRONG-CODE");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_NE(wrong.body.find("<p class=err>that is not the setup code"), std::string::npos);

  // A form claim shows the token once and sets the persistent cookie.
  auto formed = send("POST", "/setup/claim", std::string(kForm) + std::string(kSameSite), "code=" + code);
  ASSERT_EQ(formed.status, 200) << formed.body;
  EXPECT_NE(formed.body.find("This install is yours"), std::string::npos);
  ASSERT_EQ(cookies(formed).size(), 1u);
  EXPECT_NE(cookies(formed)[0].find("; Path=/setup; HttpOnly; SameSite=Strict; Secure; Max-Age=86400"),
            std::string::npos);
  // Skips the five characters of "hvxh=" and stops before the first semicolon. For "hvxh=abc;
  // Path=/setup" the semicolon is at 8, so 8 - 5 = 3 characters are kept: "abc".
  const std::string session = cookies(formed)[0].substr(5, cookies(formed)[0].find(';') - 5);
  EXPECT_EQ(send("GET", "/setup", cookie(session)).status, 200);

  // Even the right code is refused once it has been used, as JSON here and as a page for the form
  // below.
  auto again = send("POST", "/setup/claim", "", json{{"code", code}}.dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(body_of(again), json({{"error", "this install is already claimed"}}));
  auto again_html = send("POST", "/setup/claim", std::string(kForm) + std::string(kSameSite), "code=" + code);
  EXPECT_EQ(again_html.status, 409);
  EXPECT_NE(again_html.body.find("<h2>Already claimed</h2>"), std::string::npos);

  // The same GET showed the claim form before. Without credentials it now gives the sign-in page,
  // while a bad bearer token gets a JSON error instead.
  auto claimed = send("GET", "/setup");
  EXPECT_EQ(claimed.status, 401);
  EXPECT_NE(claimed.body.find("Sign in to setup"), std::string::npos);
  auto bad_bearer = send("GET", "/setup", bearer("hvx_nothing"));
  EXPECT_EQ(bad_bearer.status, 401);
  EXPECT_EQ(body_of(bad_bearer), json({{"error", "a host token is required"}}));

  const std::string owner = mint("owner");
  auto signed_in = send("POST", "/setup/signin", std::string(kForm) + std::string(kSameSite), "token=" + owner);
  EXPECT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.header("Location"), "/setup");
  ASSERT_EQ(cookies(signed_in).size(), 1u);
  // The cookie holds the very token that was typed in. Comparing the whole string also covers the
  // attributes that setup_cookie() adds.
  EXPECT_EQ(cookies(signed_in)[0], setup_cookie(owner, false));
  EXPECT_EQ(send("GET", "/setup", cookie(owner)).status, 200);
  // A bearer token wins over the cookie.
  EXPECT_EQ(send("GET", "/setup", bearer("hvx_nothing") + cookie(owner)).status, 401);
}

TEST_F(SetupWizardTest, AJsonClaimSetsNoCookieAndTooManyWrongCodesWait) {
  for (int i = 0; i < 4; ++i) send("POST", "/setup/claim", "", R"({"code": "NOPE"})");
  // The first lock lasts a second, which a slow machine can outlive between
  // two requests: the same four wrong codes are given again a day ahead of
  // the clock, so the lock below holds however long the requests take.
  const uint64_t ahead = core::now_unix_secs() + 86400;
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(claim_install_at(home->path, home->store, "NOPE", "the setup page", claim_limit_key("127.0.0.1"), ahead));
  auto locked = send("POST", "/setup/claim", "", R"({"code": "NOPE"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_FALSE(locked.header("Retry-After").empty());
  auto locked_html = send("POST", "/setup/claim", std::string(kForm) + std::string(kSameSite), "code=NOPE");
  EXPECT_EQ(locked_html.status, 429);
  EXPECT_FALSE(locked_html.header("Retry-After").empty());
  EXPECT_NE(locked_html.body.find("too many wrong setup codes"), std::string::npos);
  // Drops the lock dated a day ahead, which would otherwise still stand when the right code is
  // sent.
  reset_claim_limiter();
  auto ok = send("POST", "/setup/claim", "", json{{"code", code}}.dump());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(body_of(ok)["claimed"], true);
  // A JSON caller reads the token from the body, whereas the form claim also sets the cookie.
  EXPECT_TRUE(cookies(ok).empty());
}

// The ticket signs in once, at /setup?ticket= alone: typed into the sign-in
// form, as a cookie or as a bearer token anywhere it is refused.
TEST_F(SetupWizardTest, ATicketSignsInOnceAndNowhereElse) {
  claim();
  const std::string link = ticket_link();
  // The first dot in the link is the one between id and secret, since "/setup?ticket=" holds none.
  // What follows it is the bare token.
  const std::string ticket_token = link.substr(link.find('.') + 1);
  auto typed = send("POST", "/setup/signin", std::string(kForm) + std::string(kSameSite), "token=" + ticket_token);
  EXPECT_EQ(typed.status, 401);
  EXPECT_NE(typed.body.find("That is not a host token."), std::string::npos);
  EXPECT_EQ(send("GET", "/setup", cookie(ticket_token)).status, 401);
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/tenants", "{}"},
           {"GET", "/api/ops", ""},
           {"POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
           {"GET", "/brain", ""},
           {"GET", "/operator", ""}}) {
    auto a = send(method, path, bearer(ticket_token), body);
    // Some routes answer 401 and others redirect, and both count as a refusal. The next check
    // makes sure that no list of operations came back with it.
    EXPECT_TRUE(a.status == 401 || a.status == 303) << path << ": " << a.status << " " << a.body;
    EXPECT_EQ(a.body.find("\"ops\""), std::string::npos) << path;
  }

  // Succeeds after all the refusals above, which shows that a refused use does not spend the
  // ticket.
  auto first = send("GET", link);
  EXPECT_EQ(first.status, 303);
  ASSERT_EQ(cookies(first).size(), 1u);
  EXPECT_NE(cookies(first)[0].find("Max-Age=86400"), std::string::npos);
  const std::string session = cookies(first)[0].substr(5, cookies(first)[0].find(';') - 5);
  EXPECT_EQ(send("GET", "/setup", cookie(session)).status, 200);
  auto second = send("GET", link);
  EXPECT_EQ(second.status, 401);
  EXPECT_NE(second.body.find("That link was used already or has expired."), std::string::npos);
  // Without a dot the value cannot be split into id and secret, and it is refused like a spent
  // link.
  EXPECT_EQ(send("GET", "/setup?ticket=nodot").status, 401);
}

TEST_F(SetupWizardTest, SignedInRoutesAndRefusals) {
  const std::string owner = claim();
  struct Case {
    std::string method, path, body;
    int status;
    std::string has;
  };
  // "/setup/" is read as a step with an empty name and "/setup" as no such route, hence the two
  // different 404 texts. The backends case sends an empty body, so the action it quotes is empty.
  const std::vector<Case> cases{
      {"POST", "/setup/", "", 404, R"("no such step")"},
      {"POST", "/setup", "", 404, R"("not found")"},
      {"POST", "/setup/nothing", "", 404, R"("no such step")"},
      {"GET", "/setup/forge", "", 404, R"("not found")"},
      {"POST", "/setup/backends", "", 400, "no action ``"},
      {"POST", "/setup/skip", "step=address", 400, "the address step cannot be skipped"},
      {"POST", "/setup/webhooks", "tenant=acme&mode=url&url=http://plain.example", 400,
       "the public address starts https://"},
  };
  // GET cases send the cookie alone, and the rest go through post_form() to get past the origin
  // check.
  for (const Case& c : cases) {
    auto a = c.method == "GET" ? send("GET", c.path, cookie(owner)) : post_form(c.path, c.body, owner);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_NE(a.body.find(c.has), std::string::npos) << c.path << " " << a.body;
  }
  // A form from another site changes nothing.
  auto cross = send("POST", "/setup/skip", fmt::format("{}Origin: https://evil.example\r\n{}", kForm, cookie(owner)),
                    "step=forge");
  // The owner's cookie was sent too, so being signed in does not make up for a foreign Origin.
  EXPECT_EQ(cross.status, 403);
  auto claim_cross = send("POST", "/setup/claim", fmt::format("{}Origin: https://evil.example\r\n", kForm),
                          "code=" + code);
  // The install was claimed at the top of this test, yet the answer is 403 and not 409: the origin
  // is checked before the claim.
  EXPECT_EQ(claim_cross.status, 403);
  // Counts on forge being the fourth step. It is still to do, so the refused skip wrote nothing.
  EXPECT_EQ(setup_status_view(home->path)["steps"][3]["state"], "todo");

  auto skipped = post_form("/setup/skip", "step=forge", owner);
  EXPECT_EQ(skipped.status, 303);
  auto page = send("GET", "/setup?step=forge", cookie(owner));
  EXPECT_NE(page.body.find("<li class=here><a href=\"/setup?step=forge\">Forge</a> <span class=dim>skipped</span>"),
            std::string::npos);
  // A step already skipped does not offer the skip again.
  EXPECT_EQ(page.body.find("Skip for now"), std::string::npos);
  // The tenant choice lists the tenants.
  EXPECT_NE(page.body.find("<select name=tenant><option>acme</option></select>"), std::string::npos);
  // The address and tenants steps never offer a skip; a step to do does.
  EXPECT_EQ(send("GET", "/setup?step=address", cookie(owner)).body.find("Skip for now"), std::string::npos);
  EXPECT_NE(send("GET", "/setup?step=repos", cookie(owner)).body.find("Skip for now"), std::string::npos);
}

TEST_F(SetupWizardTest, StepsRunShowTheNextStepAndEscapeWhatTheyShow) {
  const std::string owner = claim();
  // Polling alone passes no URL, whatever `url` holds.
  auto polled = post_form("/setup/webhooks", "tenant=acme&mode=poll&url=nonsense", owner);
  // With mode=url the address would be checked, as the plain http case in the test above shows.
  EXPECT_EQ(polled.status, 200) << polled.body;
  EXPECT_NE(polled.body.find("<div class=card><pre>Polling alone: a push is seen at the next look.</pre>"),
            std::string::npos);
  // The next step to ask is shown, not the one just done.
  EXPECT_NE(polled.body.find("<li class=here><a href=\"/setup?step=address\">"), std::string::npos);
  EXPECT_NE(polled.body.find("<a href=\"/setup?step=webhooks\">Webhooks</a> <span class=ok>done</span>"),
            std::string::npos);

  // A note from the record is escaped on the page.
  ASSERT_TRUE(mark_setup_step(home->path, "cloud", "skipped", "<script>x</script>"));
  auto page = send("GET", "/setup", cookie(owner));
  EXPECT_NE(page.body.find("<span class=dim>&lt;script&gt;x&lt;/script&gt;</span>"), std::string::npos);
  // The check before proves the escaped text is there; this one proves the raw text is not there
  // as well.
  EXPECT_EQ(page.body.find("<script>x"), std::string::npos);

  // The agent's token is shown once, on the step's own answer (its commands
  // name the UI's address, so that step comes first).
  ASSERT_EQ(post_form("/setup/address", "pick=127.0.0.1&reach=localhost", owner).status, 200);
  auto agent = post_form("/setup/agent", "tenant=acme&who=robo", owner);
  ASSERT_EQ(agent.status, 200) << agent.body;
  const size_t at = agent.body.find("<p>The token, shown once:</p><pre>");
  ASSERT_NE(at, std::string::npos) << agent.body;
  // 34 is the length of the marker searched for above, so the two must change together. The token
  // runs from there to the next closing tag.
  const std::string token = agent.body.substr(at + 34, agent.body.find("</pre>", at + 34) - at - 34);
  EXPECT_TRUE(token.starts_with("hvx_")) << token;
  EXPECT_EQ(send("GET", "/setup", cookie(owner)).body.find(token), std::string::npos);
}

TEST_F(SetupWizardTest, TheAddressStepMintsATicketOnlyWhenTheUiMoves) {
  const std::string owner = claim();
  // The address the page was reached on, on the default port: no move.
  auto stays = post_form("/setup/address", "pick=127.0.0.1&port=&reach=localhost", owner);
  ASSERT_EQ(stays.status, 200) << stays.body;
  EXPECT_NE(stays.body.find("<p><a href=\"/setup\">Continue</a></p>"), std::string::npos);
  auto moves = post_form("/setup/address", "pick=custom&custom=localhost&port=&reach=localhost", owner);
  ASSERT_EQ(moves.status, 200) << moves.body;
  const size_t at = moves.body.find("/setup?ticket=");
  ASSERT_NE(at, std::string::npos) << moves.body;
  // Starts at the path, leaving out any scheme and host, and ends before the closing quote. The
  // link can then be opened on this test's own listener, where it works once.
  const std::string link = moves.body.substr(at, moves.body.find('"', at) - at);
  EXPECT_EQ(send("GET", link).status, 303);
  EXPECT_EQ(send("GET", link).status, 401);
}

TEST_F(SetupWizardTest, TheClosingPanelOpensATenantsConsole) {
  const std::string owner = claim();
  // Written straight to the record, so no step really runs. These two are marked done because they
  // offer no skip.
  for (auto step : {"address", "tenants"}) ASSERT_TRUE(mark_setup_step(home->path, step, "done", ""));
  // Together with the loop above this settles all the steps. One left out would be shown as the
  // next step in place of the closing panel.
  for (auto step : {"backends", "forge", "repos", "webhooks", "updates", "cloud", "agent"})
    ASSERT_TRUE(mark_setup_step(home->path, step, "skipped", ""));
  // An unknown step name is treated as if none were given.
  for (std::string_view target : {"/setup", "/setup?step=nonsense"}) {
    auto done = send("GET", target, cookie(owner));
    EXPECT_NE(done.body.find("<h2>Setup is complete</h2>"), std::string::npos) << target;
    EXPECT_NE(done.body.find("<button>Open acme</button>"), std::string::npos);
    EXPECT_EQ(done.body.find("class=here"), std::string::npos);
  }
  auto opened = post_form("/setup/open", "tenant=acme", owner);
  EXPECT_EQ(opened.status, 303) << opened.body;
  EXPECT_EQ(opened.header("Location"), "/");
  ASSERT_EQ(cookies(opened).size(), 1u);
  // This is another cookie than the wizard's: "hvx" for the console, where setup uses "hvxh".
  EXPECT_TRUE(cookies(opened)[0].starts_with("hvx=hvx_")) << cookies(opened)[0];
}

// Without a tenant, opening a console shows the next step with the error;
// without a host part there is nothing to set up.
TEST(SetupWizardAlone, OpeningWithNoTenantAndAServerWithoutAHost) {
  const auto dir = halvorix::testing::make_temp_dir("hx-wizard-alone");
  WebState state;
  // No tenant names are passed, unlike in open_acme(), so the home has none to open.
  ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(state.host, dir / "home"));
  state.home = state.host->path;
  const std::string owner =
      mint_at_shell(TokenPlace::host(state.host->store), "owner", {TokenScope::admin}, 0, core::now_unix_secs())->token;
  // Built by hand and given to setup_pages() directly, so this test needs neither a listener nor
  // TLS.
  HttpRequest open;
  open.method = HttpMethod::post;
  open.target = "/setup/open";
  open.headers = {{"host", "127.0.0.1"}, {"cookie", "hvxh=" + owner}};
  const HttpResponse refused = setup_pages(state, open);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("<p class=err>no tenant yet</p>"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("<li class=here><a href=\"/setup?step=address\">"), std::string::npos);

  // Its host pointer stays null. The request still carries the owner's cookie, so the 404 does not
  // come from a missing sign-in.
  WebState hostless;
  for (auto method : {HttpMethod::get, HttpMethod::post}) {
    open.method = method;
    const HttpResponse none = setup_pages(hostless, open);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body.find("this server has no host to set up") != std::string::npos, true) << none.body;
  }
  std::filesystem::remove_all(dir);
}

TEST(SetupWizardHosts, APortIsDroppedOnlyWhenItIsOne) {
  // A suffix is cut only if it reads as a port number: "+443" does, "abc" does not, and 70000 is
  // above the highest port, 65535. Otherwise the text comes back whole, and an empty one stays
  // empty.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"10.0.0.5:8443", "10.0.0.5"}, {"10.0.0.5", "10.0.0.5"},   {"ci.example:+443", "ci.example"},
      {"host:abc", "host:abc"},      {"host:70000", "host:70000"}, {"", ""}};
  for (const auto& [given, want] : cases) EXPECT_EQ(host_without_port(given), want) << given;
}

}  // namespace halvorix::daemon::web_setup_wizard_test
