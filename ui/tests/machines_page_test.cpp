// The machines page in its two modes over canned answers: rows, buttons by
// state, the join tokens, and the actions its forms post.

#include <gtest/gtest.h>

#include "ui/machines/machines_page.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// Draws the machines page for a tenant and for the install, then runs the posts behind its
// buttons. machines_page takes a FormTarget with the address and an optional csrf value, and
// machines_action draws the install's version from the ops ending in _host. Here each mode gets
// its own fixture, so the two sets of answers cannot mix.
TEST(MachinesPage, BothModesRowsButtonsAndTokens) {
  Canned c;
  // 17179869184 and 3221225472 bytes are 16 and 3 GiB. The pending machine gets approve and
  // remove; the unknown state odd is expected to get pause, drain and resume.
  c.answers["hosts"] = json::array({
      {{"name", "ci<7>"}, {"id", "h\"1"}, {"status", "online"}, {"state", "pending"}, {"running", 2}, {"cpus", 8},
       {"memory", 17179869184ull}, {"memory_free", 3221225472ull}, {"labels", {{"b", "2"}, {"a", "1"}}}},
      {{"name", "old"}, {"status", "outdated"}, {"state", "odd"}, {"last_seen", 1'699'999'000}},
  });
  // An open token can be revoked together with its machines; for a used one only the removal of
  // its machines is left.
  c.answers["join_tokens"] = json::array({{{"id", "t1"}, {"open", true}, {"uses", 1}}, {{"id", "t2"}, {"state", "used"}}});
  const std::string html = machines_page(c.ctx(), json::object(), false, FormTarget{"/machines", std::nullopt});
  EXPECT_TRUE(has(html, "Your machines"));
  EXPECT_TRUE(has(html, "<b>ci&lt;7&gt;</b>"));
  EXPECT_TRUE(has(html, "8 CPUs · 3.0 of 16.0 GiB free"));
  EXPECT_TRUE(has(html, "a=1 b=2"));
  EXPECT_TRUE(has(html, "value=\"h&quot;1\""));
  EXPECT_TRUE(has(html, "<button class=btn name=do value=approve>Approve</button><button class=btn name=do "
                        "value=remove>Remove</button></form>"));
  EXPECT_TRUE(has(html, "value=pause>Pause</button><button class=btn name=do value=drain>Drain</button><button "
                        "class=btn name=do value=resume>Resume</button>"));
  EXPECT_TRUE(has(html, "1 online"));
  EXPECT_TRUE(has(html, "Revoke and remove its machines"));
  EXPECT_TRUE(has(html, ">Remove its machines</button>"));
  EXPECT_FALSE(has(html, "name=csrf"));
  EXPECT_TRUE(has(html, "<option value=no selected>"));

  Canned host;
  host.answers["hosts_host"] = json::array({{{"name", "m"}}});
  host.answers["join_tokens_host"] = json::array();
  const std::string install = machines_action(host.ctx({"admin"}), json::object(), false, "tok<en>");
  EXPECT_TRUE(has(install, "<span class=dim>the install</span>"));
  EXPECT_TRUE(has(install, "<input type=hidden name=csrf value=\"tok&lt;en&gt;\">"));
  EXPECT_TRUE(has(install, "name=tenant"));
  EXPECT_TRUE(has(install, "No join tokens are minted."));
}

// Calls machines_post_action directly and reads both the notice and the last call recorded, so a
// right message over a wrong op still fails.
TEST(MachinesPage, ActionsTheirOpsAndNotices) {
  Canned c;
  c.answers["host_set"] = json::object();
  c.answers["host_remove"] = json::object();
  c.answers["join_token_revoke"] = json{{"revoked", false}, {"removed", {1, 2}}};
  c.answers["join_token_mint"] = json{{"id", "t9"}, {"uses", 5}, {"command", "halvorix join https://x"}, {"token", "s<e>"}};
  const FormTarget t{"/machines", std::nullopt};
  EXPECT_EQ(machines_post_action(c.ctx(), json{{"do", "pause"}, {"id", "h1"}, {"name", "ci-7"}}, t),
            "<p class=ok>ci-7 is paused: it takes no new work, and what runs there finishes.</p>");
  // Only the id and the new state are sent; the name serves the notice alone.
  EXPECT_EQ(c.calls.back().second, (json{{"id", "h1"}, {"state", "paused"}}));
  // Without confirm the answer is a question, and the count of calls stays at 1 because nothing
  // was run. With no name given, the id stands in for it.
  const std::string confirm = machines_post_action(c.ctx(), json{{"do", "remove"}, {"id", "h1"}}, t);
  EXPECT_TRUE(has(confirm, "Remove <b>h1</b>?"));
  EXPECT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(machines_post_action(c.ctx(), json{{"do", "remove"}, {"id", "h1"}, {"confirm", "yes"}}, t),
            "<p class=ok>h1 is removed.</p>");
  // revoked is false but two machines were removed, so the notice reports those. The next post
  // does not ask for machines, and the same answer becomes an error.
  EXPECT_TRUE(has(machines_post_action(c.ctx(), json{{"do", "revoke"}, {"id", "t1"}, {"remove_hosts", "true"}}, t),
                  "the 2 machine(s)"));
  EXPECT_EQ(machines_post_action(c.ctx(), json{{"do", "revoke"}, {"id", "t<1"}}, t),
            "<p class=err>No join token has the id t&lt;1.</p>");
  // "+3" is read as the number 3, while "abc" is passed on as it was typed. The notice tells the 5
  // uses of the answer, not the 3 asked for.
  const std::string minted = machines_post_action(c.ctx(), json{{"do", "mint"}, {"uses", "+3"}, {"hours", "abc"}}, t);
  EXPECT_EQ(c.calls.back().second, (json{{"uses", 3}, {"hours", "abc"}}));
  EXPECT_TRUE(has(minted, "5 uses"));
  EXPECT_TRUE(has(minted, "value=\"s&lt;e&gt;\""));
  // Action names are matched with their case, so this one does nothing and has no notice.
  EXPECT_EQ(machines_post_action(c.ctx(), json{{"do", "Pause"}}, t), "");
}

}  // namespace
}  // namespace halvorix::ui
