// The hub's fleet, orgs and members pages over canned answers of the hub's
// operations.

#include <gtest/gtest.h>

#include "ui/hub/hub_pages.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using namespace page_fixture;

// Puts a fleet view on the fixture's context. Its org is the one the pages send with their
// operations, as the argument checks below show; the account page is given an empty one.
PageCtx hub_ctx(Canned& c, std::string org = "acme") {
  PageCtx ctx = c.ctx();
  ctx.fleet_view = FleetView{std::move(org), {}, "", std::nullopt};
  return ctx;
}

// The arguments of the first call of `op`.
json args_of(const Canned& c, std::string_view op) {
  // Returns the first match, so a test that posts the same operation twice must clear `calls` in
  // between. The fallback is a string, which equals none of the expected objects, so a call that
  // never happened fails the comparison with a readable text.
  for (const auto& [name, args] : c.calls)
    if (name == op) return args;
  return "not called";
}

// A null `at` leaves the key out, which stands for a daemon that has never reported. A null
// `state` is kept as null, so that case can be tested as well.
json report(std::string name, json at, json state = json::object()) {
  json r{{"daemon", std::move(name)}, {"state", std::move(state)}};
  if (!at.is_null()) r["at"] = std::move(at);
  return r;
}

TEST(HubFleetRows, LinkStateAgeAndEscapedCells) {
  const uint64_t now = 1'700'000'000;
  struct Case {
    json at;
    std::string_view chip;
  };
  // The limit is 900 seconds: a report 899 seconds old still counts as connected, one of exactly
  // 900 does not. A time ahead of `now` counts as connected, which also means the age must not be
  // taken by a plain unsigned subtraction: 60 seconds ahead would wrap to a huge age. A missing
  // time or a text is offline.
  const Case cases[] = {{now - 899, "connected"}, {now - 900, "offline"}, {now + 60, "connected"},
                        {nullptr, "offline"},     {"soon", "offline"}};
  for (const Case& c : cases) {
    const auto rows = fleet_daemon_rows(json::array({report("ci", c.at)}), now);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(has(rows[0][1], std::string(c.chip))) << c.at.dump();
  }
  // The figures are the lengths of the lists in `state`: two repos, three moves and one alarm,
  // with 120 seconds shown as 2m. A report with a null state and no time gives zeros and "never"
  // rather than failing.
  const auto rows = fleet_daemon_rows(
      json::array({report("a&b", now - 120,
                          {{"engine", "e<1>"}, {"repos", {1, 2}}, {"moves", {1, 2, 3}}, {"alarms", {1}}}),
                   report("bare", nullptr, nullptr)}),
      now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "<a href=\"/d/a&amp;b/\"><b>a&amp;b</b></a> <span class=dim>e&lt;1&gt;</span>");
  // Cell 1, the link chip, is left out here because the loop above covers it.
  EXPECT_EQ((LedgerRow{rows[0][2], rows[0][3], rows[0][4], rows[0][5]}), (LedgerRow{"2", "3", "1", "2m ago"}));
  EXPECT_EQ(rows[1][0], "<a href=\"/d/bare/\"><b>bare</b></a> <span class=dim></span>");
  EXPECT_EQ((LedgerRow{rows[1][2], rows[1][3], rows[1][4], rows[1][5]}), (LedgerRow{"0", "0", "0", "never"}));
}

TEST(HubFleetPage, FiguresAlarmsAndTheFirstTenPrsThatNeedAttention) {
  Canned c;
  const uint64_t now = 1'700'000'000;
  json moves = json::array();
  // Twelve failing PRs, two more than the attention list shows, and then one landed PR that is
  // counted but not listed.
  for (int i = 0; i < 12; ++i) moves.push_back({{"from", "f" + std::to_string(i)}, {"to", "main"}, {"repo", "o/r"},
                                                {"state", "red"}, {"why", "<boom>"}});
  moves.push_back({{"from", "done"}, {"to", "main"}, {"state", "landed"}});
  // ci-1 reported 10 seconds ago and ci-2 5000 seconds ago, past the 900 second limit, hence "1 of
  // 2" below. The second alarm has just a name, so its subject and detail are missing.
  c.answers["fleet"] = {{"daemons", json::array({report("ci-1", now - 10,
                                                        {{"moves", moves},
                                                         {"alarms", json::array({{{"name", "disk.warn"},
                                                                                  {"subject", "s"},
                                                                                  {"detail", "<d>"}},
                                                                                 {{"name", "x.y"}}})}}),
                                                 report("ci-2", now - 5000)})}};
  const std::string html = hub_fleet_page(hub_ctx(c, "a<b"), json::object(), false);
  // The org goes to the operation as it is and is escaped where it enters the page.
  EXPECT_EQ(args_of(c, "fleet"), (json{{"org", "a<b"}}));
  EXPECT_TRUE(has(html, "2 daemons linked to <b>a&lt;b</b>"));
  EXPECT_TRUE(has(html, "1<small> of 2</small>"));
  EXPECT_TRUE(has(html, ">13</div>"));  // open PRs count the landed one
  EXPECT_TRUE(has(html, "12 failing"));
  // Each listed PR shows its reason once, so counting the reasons counts the rows: 10 of the 12.
  EXPECT_EQ(count_of_text(html, "<span class=why>&lt;boom&gt;</span>"), 10u);
  EXPECT_FALSE(has(html, ">done<"));
  // The chip depends on the alarm: `disk.warn` gets the waiting style, while `x.y` below gets the
  // red one.
  EXPECT_TRUE(has(html, "<div class=\"alarm\"><span class=\"v v-wait\">alarm</span><div><code>disk.warn</code> on "
                        "<b>ci-1 · s</b><p>&lt;d&gt;</p>"));
  EXPECT_TRUE(has(html, "<span class=\"v v-red\">alarm</span>"));
  // The row builder writes links as `/d/…`, and the finished page has them under `/app`, so the
  // prefix is added after the rows are built.
  EXPECT_TRUE(has(html, "href=\"/app/d/ci-1/\""));
  EXPECT_TRUE(has(html, "action=/app/>"));
  EXPECT_TRUE(has(html, "data-refresh=\"30\""));
}

TEST(HubFleetPage, EmptyFleetSingularAndTheClaimPost) {
  Canned c;
  c.answers["fleet"] = {{"daemons", json::array()}};
  std::string html = hub_fleet_page(hub_ctx(c), json::object(), false);
  EXPECT_TRUE(has(html, "0 daemons linked"));
  EXPECT_TRUE(has(html, "No daemon is linked to this org yet."));
  EXPECT_TRUE(has(html, "<b>None firing.</b>"));

  // One report is enough to check the singular "daemon".
  c.answers["fleet"] = {{"daemons", json::array({report("ci", 1)})}};
  c.answers["link_claim"] = {{"daemon", "ci<"}, {"org", "acme"}};
  // The hash and the name are posted with spaces and a newline around them, as pasted text may
  // have; the operation must get them trimmed. The org comes from the context, not from the form.
  html = hub_fleet_page(hub_ctx(c), {{"do", "claim"}, {"hash", "  ab12 \n"}, {"name", " ci "}}, true);
  EXPECT_EQ(args_of(c, "link_claim"), (json{{"org", "acme"}, {"hash", "ab12"}, {"name", "ci"}}));
  EXPECT_TRUE(has(html, "1 daemon linked"));
  EXPECT_TRUE(has(html, "<p class=ok>ci&lt; is linked to acme: it appears here once it reports.</p>"));
  EXPECT_FALSE(has(html, "data-refresh")) << "a POST's answer never reloads itself";

  // The earlier answer for `link_claim` is still set, but a failure wins over an answer in the
  // fixture. The post has no hash or name and still reaches the operation, whose refusal is what
  // the page shows.
  c.failures["link_claim"] = "that link code is <unknown>";
  html = hub_fleet_page(hub_ctx(c), {{"do", "claim"}}, true);
  EXPECT_TRUE(has(html, "<p class=err>that link code is &lt;unknown&gt;</p>"));
  // Now both operations fail. The fleet's error replaces the page body, so the claim form goes
  // too, and even a plain view does not reload itself.
  c.failures["fleet"] = "no such org";
  html = hub_fleet_page(hub_ctx(c), {{"do", "claim"}}, true);
  EXPECT_TRUE(has(html, "<p class=err>no such org</p>"));
  EXPECT_FALSE(has(html, "unknown")) << "the claim's message is not shown when the fleet fails";
  EXPECT_FALSE(has(html, "Link a daemon"));
  EXPECT_FALSE(has(hub_fleet_page(hub_ctx(c), json::object(), false), "data-refresh"));
}

TEST(HubAccountPage, PostsVerificationCardAndRows) {
  Canned c;
  c.answers["orgs"] = json::array({{{"org", "a&b"}, {"role", "owner"}}});
  // `verified` is false here, true in the second part and absent in the third. The card that asks
  // for proof of the address shows for an explicit false; an absent value does not bring it up.
  c.answers["account"] = {{"user", "ann"}, {"email", "a@x<"}, {"verified", false}};
  c.answers["org_create"] = {{"org", "new<"}};
  std::string html = hub_account_page(hub_ctx(c, ""), {{"do", "create"}, {"org", "new<"}}, true);
  EXPECT_EQ(args_of(c, "org_create"), (json{{"org", "new<"}}));
  EXPECT_TRUE(has(html, "<p class=ok>Created new&lt;.</p>"));
  EXPECT_TRUE(has(html, "We mailed a link to <b>a@x&lt;</b>"));
  EXPECT_TRUE(has(html, "action=/app/verify>"));
  EXPECT_TRUE(has(html, "<a href=\"/app/?org=a&amp;b\"><b>a&amp;b</b></a>"));

  // Clearing the calls keeps `args_of` from finding calls of the previous post.
  c.calls.clear();
  c.failures["invite_accept"] = "that invite is not valid, or has expired";
  c.answers["account"] = {{"user", "ann"}, {"verified", true}};
  // The form has no token, and it is sent as an empty string, leaving the refusal to the
  // operation.
  html = hub_account_page(hub_ctx(c, ""), {{"do", "join"}}, true);
  EXPECT_EQ(args_of(c, "invite_accept"), (json{{"token", ""}}));
  EXPECT_TRUE(has(html, "<p class=err>that invite is not valid, or has expired</p>"));
  EXPECT_FALSE(has(html, "Prove this address"));

  c.calls.clear();
  c.answers["account"] = {{"user", "ann"}};
  // A failed `orgs` read still gives a usable page: it reads as being in no org, and both forms
  // stay.
  c.failures["orgs"] = "down";
  html = hub_account_page(hub_ctx(c, ""), {{"do", "delete"}}, true);
  EXPECT_FALSE(c.called("org_create") || c.called("invite_accept")) << "an unknown action runs nothing";
  EXPECT_FALSE(has(html, "Prove this address"));
  EXPECT_TRUE(has(html, "You are in no org yet."));
  EXPECT_TRUE(has(html, "value=create>") && has(html, "value=join>"));
}

TEST(HubMembersPage, InviteSetRemoveAndRoleSelectors) {
  Canned c;
  // "boss" is not a role the selector offers. Its row must list the four roles with none marked as
  // selected, while "admin" is marked on the other row.
  c.answers["members"] = json::array({{{"user", "bo\"b"}, {"role", "admin"}}, {{"user", "cy"}, {"role", "boss"}}});
  c.answers["invite"] = {{"token", "hvi_secret"}};
  std::string html = hub_members_page(hub_ctx(c), {{"do", "invite"}, {"who", "d<n"}, {"role", "viewer"}}, true);
  EXPECT_EQ(args_of(c, "invite"), (json{{"org", "acme"}, {"who", "d<n"}, {"role", "viewer"}}));
  EXPECT_TRUE(has(html, "<p class=ok>Invited d&lt;n.</p>"));
  EXPECT_TRUE(has(html, "hvi_secret"));
  EXPECT_TRUE(has(html, "shown once: send it; it lasts seven days"));
  EXPECT_TRUE(has(html, "value=\"bo&quot;b\"><select name=role><option>viewer</option><option>member</option><option "
                        "selected>admin</option>"));
  EXPECT_TRUE(has(html, "value=\"cy\"><select name=role><option>viewer</option><option>member</option><option>admin"
                        "</option><option>owner</option></select>"));
  // This is the selector of the invite form, where "member" is preselected whatever role was just
  // posted.
  EXPECT_TRUE(has(html, "<label>Role<select name=role><option>viewer</option><option selected>member</option>"));
  EXPECT_TRUE(has(html, "action=/app/members>"));
  // The token belongs to the answer of the post; a plain view of the same page must not repeat it.
  EXPECT_FALSE(has(hub_members_page(hub_ctx(c), json::object(), false), "hvi_secret"));

  c.calls.clear();
  c.answers["member_set"] = json::object();
  // A role is posted along with the removal, as the row's selector would send it. It must be left
  // out of the call, which carries `remove` instead.
  html = hub_members_page(hub_ctx(c), {{"do", "remove"}, {"user", "cy"}, {"role", "owner"}}, true);
  EXPECT_EQ(args_of(c, "member_set"), (json{{"org", "acme"}, {"user", "cy"}, {"remove", true}}));
  EXPECT_TRUE(has(html, "<p class=ok>Changed cy.</p>"));
  c.calls.clear();
  c.failures["member_set"] = "you cannot grant above your own role";
  // Setting a role sends `role` and no `remove` key, the reverse of the removal above.
  html = hub_members_page(hub_ctx(c), {{"do", "set"}, {"user", "cy"}, {"role", "owner"}}, true);
  EXPECT_EQ(args_of(c, "member_set"), (json{{"org", "acme"}, {"user", "cy"}, {"role", "owner"}}));
  EXPECT_TRUE(has(html, "<p class=err>you cannot grant above your own role</p>"));

  c.answers["members"] = json::array();
  html = hub_members_page(hub_ctx(c), json::object(), false);
  EXPECT_TRUE(has(html, "No members.") && has(html, "value=invite>"));
  // `member_set` still fails from the step above, so this post produces two errors, and the one
  // from reading the members replaces the other.
  c.failures["members"] = "not a member of acme";
  html = hub_members_page(hub_ctx(c), {{"do", "remove"}, {"user", "cy"}}, true);
  EXPECT_TRUE(has(html, "<p class=err>not a member of acme</p>"));
  EXPECT_FALSE(has(html, "grant above")) << "only the members' error is shown";
}

}  // namespace
}  // namespace halvorix::ui
