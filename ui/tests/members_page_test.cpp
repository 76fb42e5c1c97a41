// The members page over canned answers: what each form sends, the messages
// a post answers with, the token shown once, the token order and the cells.

#include <algorithm>

#include <gtest/gtest.h>

#include "ui/settings/settings_page.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::has;
using page_fixture::json;

// Posts each form of the members page, compares the arguments sent and the message shown, then
// checks how people and tokens are listed. members_page runs the action named by do first and
// draws the lists after it, so one string holds both; settings_page leads to the same page by its
// path. The contexts come straight from the fixture, whose clock this constant has to match: a
// token that expires at kMembersNow + 3600 is expected to read in 1h 0m.
constexpr uint64_t kMembersNow = 1'700'000'000;

// Gives the arguments of the first call to op. When there was none the result is a JSON null,
// which equals no expected object, so a call that never happened fails the comparison.
json members_sent(const Canned& c, std::string_view op) {
  for (const auto& [name, args] : c.calls)
    if (name == op) return args;
  return nullptr;
}

TEST(MembersPage, PostSendsTheFieldsAndAnswersWithItsMessage) {
  // answer is what op returns, and want_args must match in full, so a field sent by mistake fails
  // as well. An empty want_html leaves the message unchecked. Numbers in text become JSON numbers
  // when they fit: "+7" is sent as 7, while letters and 18446744073709551616, one more than 64
  // bits can hold, go out as typed.
  struct Case {
    const char* what;
    json fields;
    json answer;
    std::string op;
    json want_args;
    std::string want_html;
  } cases[] = {
      {"days as a number", {{"do", "member_add"}, {"who", "bo"}, {"scope", "read"}, {"days", "30"}},
       {{"who", "bo"}}, "member_add", {{"who", "bo"}, {"scope", "read"}, {"days", 30}}, "<p class=ok>Token minted for bo.</p>"},
      {"days with a plus", {{"do", "member_add"}, {"who", "bo"}, {"days", "+7"}}, json::object(), "member_add",
       {{"who", "bo"}, {"days", 7}}, ""},
      {"days in letters", {{"do", "member_add"}, {"who", "bo"}, {"days", "thirty"}}, json::object(), "member_add",
       {{"who", "bo"}, {"days", "thirty"}}, ""},
      {"days past 64 bits", {{"do", "member_add"}, {"who", "bo"}, {"days", "18446744073709551616"}}, json::object(),
       "member_add", {{"who", "bo"}, {"days", "18446744073709551616"}}, ""},
      {"days empty is left out", {{"do", "member_add"}, {"who", "bo"}, {"days", ""}, {"scope", ""}}, json::object(),
       "member_add", {{"who", "bo"}}, ""},
      {"join hours", {{"do", "join_token"}, {"who", "box1"}, {"hours", "48"}, {"name", "x"}}, json::object(),
       "join_token", {{"who", "box1"}, {"hours", 48}}, "Join token minted for x."},
      {"revoke of no token", {{"do", "member_remove"}, {"id", "t<1>"}}, {{"revoked", false}}, "member_remove",
       {{"id", "t<1>"}}, "<p class=err>No token has the id t&lt;1&gt;.</p>"},
      {"revoke", {{"do", "member_remove"}, {"id", "t9"}}, {{"revoked", true}}, "member_remove", {{"id", "t9"}},
       "<p class=ok>Token revoked t9.</p>"},
      {"remove of no account", {{"do", "account_remove"}, {"name", "<zed>"}}, {{"removed", false}}, "account_remove",
       {{"name", "<zed>"}}, "<p class=err>No account is named &lt;zed&gt;.</p>"},
      {"password", {{"do", "account_password"}, {"name", "ann"}, {"password", "p"}}, {{"changed", "ann<"}},
       "account_password", {{"name", "ann"}, {"password", "p"}}, "<p class=ok>Password changed for ann&lt;.</p>"},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case keeps the calls of one out of the next. Both lists are
    // answered as empty so that the page can be drawn around the message.
    Canned canned;
    canned.answers["accounts"] = json::array();
    canned.answers["tenant_tokens"] = json::array();
    canned.answers[c.op] = c.answer;
    const std::string page = members_page(canned.ctx({"manage"}), c.fields, true);
    EXPECT_EQ(members_sent(canned, c.op), c.want_args) << c.what;
    if (!c.want_html.empty()) {
      EXPECT_TRUE(has(page, c.want_html)) << c.what << "\n" << page;
    }
  }

  // A failed action shows its error and the lists still render; an unknown
  // action runs nothing; a GET runs nothing either.
  Canned failing;
  failing.answers["accounts"] = json::array();
  failing.answers["tenant_tokens"] = json::array();
  // Only the action fails here, so its error must stand above lists that still work.
  failing.failures["account_add"] = "password <too> short";
  const std::string refused = members_page(failing.ctx({"manage"}), {{"do", "account_add"}, {"name", "a"}}, true);
  EXPECT_TRUE(has(refused, "<p class=err>password &lt;too&gt; short</p>")) << refused;
  EXPECT_TRUE(has(refused, "No tokens are minted."));
  // Both posts run on one fixture, so a single pass over the op names covers the unknown action
  // and the request that is not a post.
  Canned idle;
  members_page(idle.ctx({"manage"}), {{"do", "drop_everything"}}, true);
  members_page(idle.ctx({"manage"}), {{"do", "member_add"}, {"who", "x"}}, false);
  for (const char* op : {"member_add", "join_token", "account_add", "member_remove", "account_remove", "account_password"})
    EXPECT_FALSE(idle.called(op)) << op;
}

TEST(MembersPage, MintShowsTheTokenOnceAndOnlyInItsAnswer) {
  Canned c;
  c.answers["accounts"] = json::array();
  c.answers["tenant_tokens"] = json::array({{{"id", "t1"}, {"who", "bo"}, {"scopes", {"read"}}}});
  // The token holds angle brackets, so the page must show it escaped, with the command on the line
  // after it.
  c.answers["member_add"] = {{"who", "bo"}, {"token", "hvt_<secret>"}, {"command", "halvorix login --token hvt"}};
  const std::string page = members_page(c.ctx({"manage"}), {{"do", "member_add"}, {"who", "bo"}}, true);
  EXPECT_TRUE(has(page, "Token minted for bo.")) << page;
  EXPECT_TRUE(has(page, "shown once: copy it now"));
  EXPECT_TRUE(has(page, "hvt_&lt;secret&gt;\nhalvorix login --token hvt")) << page;
  EXPECT_FALSE(has(page, "hvt_<secret>"));
  // The list of tokens carries no token text, so a plain view afterwards must not hold any part of
  // it.
  EXPECT_FALSE(has(members_page(c.ctx({"manage"}), json::object(), false), "hvt_"));
}

TEST(MembersPage, ListsPeopleThenTokensByHolderEscaped) {
  Canned c;
  c.answers["accounts"] = json::array({{{"name", "ann<b>"}, {"scopes", {"manage"}}, {"created", kMembersNow - 7200}},
                                       {{"name", "cy"}, {"scopes", {"read"}}}});
  // The operator's token is put first and the person's near the end, so the order on the page
  // cannot come from the answer. a1 belongs to a person because its holder matches an account, m1
  // is a machine by its agent scope and op1 an operator by its admin scope.
  c.answers["tenant_tokens"] = json::array({
      {{"id", "op1"}, {"who", "local-cli"}, {"scopes", {"admin"}}},
      {{"id", "m1"}, {"who", "box1"}, {"scopes", {"agent"}}, {"expires", kMembersNow + 3600}},
      {{"id", "p1"}, {"who", "plain"}, {"scopes", {"read"}}, {"expires", kMembersNow - 10}},
      {{"id", "a1"}, {"who", "ann<b>"}, {"scopes", {"manage"}}, {"expires", 0}},
      {{"id", "p2\""}, {"who", "plain2"}, {"scopes", "read"}},
  });
  const auto [status, page] = settings_page(c.ctx({"manage"}), "/settings/members", json::object(), false);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(has(page, "<b>ann&lt;b&gt;</b>")) << page;
  EXPECT_FALSE(has(page, "ann<b>"));
  EXPECT_TRUE(has(page, "aria-label=\"New password for ann&lt;b&gt;\""));
  EXPECT_TRUE(has(page, ">never<")) << "an account with no created time";
  EXPECT_TRUE(has(page, "value=\"p2&quot;\""));
  // People, plain tokens in the answer's order, machines, the operator last.
  std::vector<size_t> at;
  // Collects where each id stands in the page; positions that rise show the order. Each is checked
  // as found first, since npos at the end would still count as sorted.
  for (const char* id : {"<code>a1</code>", "<code>p1</code>", "<code>p2&quot;</code>", "<code>m1</code>", "<code>op1</code>"}) {
    at.push_back(page.find(id));
    ASSERT_NE(at.back(), std::string::npos) << id;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << page;
  EXPECT_TRUE(has(page, chip_html("wait", "operator")));
  EXPECT_TRUE(has(page, chip_html("run", "machine")));
  EXPECT_TRUE(has(page, chip_html("green", "person")));
  EXPECT_TRUE(has(page, "<span class=dim>none</span>")) << "an agent's role reads none";
  EXPECT_TRUE(has(page, "in 1h 0m"));
  // p1 expired 10 seconds ago, and the time left is held at 0 instead of going negative.
  EXPECT_TRUE(has(page, "in 0s"));

  // Lists that fail leave their section with the error only; tokens whose
  // holder cannot be matched to a person fall to the plain tokens.
  Canned failing;
  failing.failures["accounts"] = "no <store>";
  // Without the accounts there is nobody to match ann to, so this token is shown as a plain one.
  failing.answers["tenant_tokens"] = json::array({{{"id", "a1"}, {"who", "ann"}, {"scopes", {"read"}}}});
  const std::string partial = members_page(failing.ctx({"manage"}), json::object(), false);
  EXPECT_TRUE(has(partial, "<p class=err>no &lt;store&gt;</p>"));
  EXPECT_FALSE(has(partial, "Add a person"));
  EXPECT_TRUE(has(partial, "<span class=dim>token</span>"));
  EXPECT_TRUE(has(partial, "Mint a token"));
  // Now both lists fail. The form for minting a token goes with its list, while the one for join
  // tokens depends on neither.
  failing.failures["tenant_tokens"] = "down";
  const std::string bare = members_page(failing.ctx({"manage"}), json::object(), false);
  EXPECT_FALSE(has(bare, "Mint a token"));
  EXPECT_TRUE(has(bare, "Mint a join token"));
}

}  // namespace
}  // namespace halvorix::ui
