// The setup checklist's rows and forms over canned answers, a posted choice
// carried out, and the tenant's Setup page for a maintainer and a reader.

#include <gtest/gtest.h>

#include "ui/settings/setup_checklist.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// Follows the setup checklist from its JSON to the page and back. checklist_item_row and
// checklist_table draw the rows and their forms, checklist_choice takes the fields such a form
// posts and runs the matching op, and setup_page joins both behind a check of the reader's scopes.
// The three tests share the list built by checklist() and the target kTarget.
constexpr uint64_t kSetupNow = 1'700'000'000;
// In order: the address the forms post to, markup put into each form as it stands, and the op that
// records a decision.
const ChecklistTarget kTarget{"/settings/setup", "<input type=hidden name=csrf value=t>", "setup_choose"};

// Each row covers another case: forge is unset and asks for a typed value, hook was declined, and
// repos has an unknown state and waits on forge. The hook row's id differs from its choice, which
// shows that a fix is posted by id and a decision by choice.
json checklist() {
  return {{"red", 1},
          {"rows",
           {{{"id", "forge"},
             {"title", "Forge <token>"},
             {"state", "unset"},
             {"why", "run `halvorix forge-token` or `x"},
             {"cost", "no `statuses`"},
             {"how", "by hand"},
             {"link", {{"label", "Docs"}, {"url", "https://example.test/a?b=1&c=2"}}},
             {"fix", {{"op", "set_forge_token"}, {"label", "Save"}, {"args", {{"keep", 1}}},
                      {"input", {{"name", "token"}, {"label", "Token"}, {"placeholder", "ghp_…"}}}}}},
            {{"id", "hook"},
             {"title", "Webhook"},
             {"state", "declined"},
             {"declined", json::object()},
             {"choice", "webhooks"},
             {"link", {{"label", "Plain"}, {"url", "http://example.test"}}},
             {"fix", {{"op", "webhook_sync"}, {"label", "Register"}}}},
            {{"id", "repos"},
             {"title", "Repos"},
             {"state", "weird"},
             {"choice", "repos"},
             {"needs", {{"id", "forge"}, {"title", "Forge <token>"}, {"ok", false}}},
             {"fix", {{"op", "repo_add"}, {"label", "Add"}}}}}}};
}

TEST(SetupChecklist, RowsChipsAndForms) {
  const json list = checklist();
  const auto forge = checklist_item_row(list["rows"][0], kSetupNow, kTarget);
  ASSERT_EQ(forge.size(), 4u);
  EXPECT_EQ(forge[0], "<b id=\"row-forge\">Forge &lt;token&gt;</b>");
  EXPECT_EQ(forge[1], "<span class=\"v v-red\">not set up</span>");
  // Text between backticks becomes code, and a last backtick left open runs to the end of the
  // text, so "`x" still gives a code element.
  EXPECT_EQ(forge[2], "run <code>halvorix forge-token</code> or <code>x</code><p class=dim>Off, it costs this: no "
                      "<code>statuses</code>.</p><p class=dim>by hand</p>");
  EXPECT_TRUE(has(forge[3], "href=\"https://example.test/a?b=1&amp;c=2\" target=_blank rel=\"noopener noreferrer\">Docs ↗</a>"));
  // The fixed argument keep is not in the form; it is taken from the checklist when the form is
  // posted.
  EXPECT_TRUE(has(forge[3], "<form class=\"form row mid\" method=post action=/settings/setup><input type=hidden "
                            "name=csrf value=t><input type=hidden name=do value=fix><input type=hidden name=item "
                            "value=\"forge\"><input name=\"token\" required aria-label=\"Token\" "
                            "placeholder=\"ghp_…\"><button class=\"btn btn-ink\">Save</button></form>"));

  const auto hook = checklist_item_row(list["rows"][1], kSetupNow, kTarget);
  EXPECT_EQ(hook[1], "<span class=\"v v-wait\">off by choice</span>");
  // The declined object is empty, so the missing name reads "someone" and the missing time
  // "never".
  EXPECT_TRUE(has(hook[2], " <span class=dim>· decided by someone never</span>"));
  EXPECT_FALSE(has(hook[3], "http://example.test")) << "no link to a page without TLS";
  EXPECT_TRUE(has(hook[3], ">Enable: Register</button>"));
  EXPECT_TRUE(has(hook[3], "value=undecide><input type=hidden name=item value=\"webhooks\"><button class=\"btn\">Undo my decision"));
  EXPECT_FALSE(has(hook[3], "Leave it off"));

  const auto repos = checklist_item_row(list["rows"][2], kSetupNow, kTarget);
  // A state the row maker does not know is shown by its own name in the waiting style.
  EXPECT_EQ(repos[1], "<span class=\"v v-wait\">weird</span>");
  EXPECT_TRUE(has(repos[3], "<p class=dim>Needs <a href=\"#row-forge\">Forge &lt;token&gt;</a> first.</p>"));
  // An unmet need holds back the fix form but not the choice to leave the item off.
  EXPECT_FALSE(has(repos[3], "value=fix"));
  EXPECT_TRUE(has(repos[3], "Leave it off"));

  // Without a target there is nowhere to post, so the row loses its fourth cell and the table its
  // Fix column.
  EXPECT_EQ(checklist_item_row(list["rows"][0], kSetupNow, std::nullopt).size(), 3u);
  const std::string table = checklist_table(list, kSetupNow, std::nullopt);
  EXPECT_FALSE(has(table, "<form"));
  EXPECT_FALSE(has(table, ">Fix<"));
}

TEST(SetupChecklist, APostedChoiceRunsItsOp) {
  Canned c;
  c.answers["setup_choose"] = json::object();
  c.answers["set_forge_token"] = json::object();
  const PageCtx ctx = c.ctx();
  const json list = checklist();
  EXPECT_EQ(checklist_choice(ctx.op, kTarget, json{{"do", "decline"}, {"item", "webhooks"}}, list),
            "<p class=ok>Recorded: webhooks stay off, by your choice.</p>");
  EXPECT_EQ(c.calls.back().second, (json{{"item", "webhooks"}, {"declined", true}}));
  EXPECT_EQ(checklist_choice(ctx.op, kTarget, json{{"do", "undecide"}, {"item", "webhooks"}}, list),
            "<p class=ok>Your decision on webhooks is taken back: it needs one again.</p>");
  EXPECT_EQ(checklist_choice(ctx.op, kTarget, json{{"do", "fix"}, {"item", "forge"}, {"token", "  ghp_1  "}}, list),
            "<p class=ok>Done: Save.</p>");
  // The op gets the row's fixed args joined with the typed value, trimmed: "  ghp_1  " arrives as
  // "ghp_1" beside keep 1.
  EXPECT_EQ(c.calls.back(), (std::pair<std::string, json>{"set_forge_token", {{"keep", 1}, {"token", "ghp_1"}}}));
  // Taken before an unknown item, an unmet need and an empty post, none of which may add a call.
  const size_t calls = c.calls.size();
  EXPECT_EQ(checklist_choice(ctx.op, kTarget, json{{"do", "fix"}, {"item", "gone<"}}, list),
            "<p class=err>gone&lt; is not on the checklist now: reload the page</p>");
  EXPECT_EQ(checklist_choice(ctx.op, kTarget, json{{"do", "fix"}, {"item", "repos"}}, list),
            "<p class=err>Repos needs Forge &lt;token&gt; first</p>");
  EXPECT_EQ(checklist_choice(ctx.op, kTarget, json::object(), list), "");
  EXPECT_EQ(c.calls.size(), calls) << "refused fixes run nothing";
  // The hook row is declined, yet its fix still runs; the op's error comes back escaped.
  c.failures["webhook_sync"] = "no <url>";
  EXPECT_EQ(checklist_choice(ctx.op, kTarget, json{{"do", "fix"}, {"item", "hook"}}, list),
            "<p class=err>no &lt;url&gt;</p>");
}

TEST(SetupChecklist, TheTenantsSetupPage) {
  Canned c;
  c.answers["setup_checklist"] = checklist();
  auto page = setup_page(c.ctx({"manage"}), json::object(), false);
  EXPECT_EQ(page.first, 200);
  EXPECT_TRUE(has(page.second, "1 thing needs attention: the red rows."));
  EXPECT_TRUE(has(page.second, ">Fix<"));
  EXPECT_FALSE(has(page.second, "Fixing an item is a maintainer's."));
  // The admin scope alone does not make a maintainer here: it gets the same page as read, and its
  // post is refused before setup_choose runs.
  for (auto scopes : {std::vector<std::string>{"read"}, std::vector<std::string>{"admin"}}) {
    page = setup_page(c.ctx(scopes), json::object(), false);
    EXPECT_FALSE(has(page.second, ">Fix<"));
    EXPECT_TRUE(has(page.second, "<p class=dim>Fixing an item is a maintainer's.</p>"));
    page = setup_page(c.ctx(scopes), json{{"do", "decline"}, {"item", "x"}}, true);
    EXPECT_EQ(page.first, 403);
    EXPECT_TRUE(has(page.second, "Setup needs a maintainer"));
    EXPECT_FALSE(c.called("setup_choose"));
  }
  // The count comes from the answer's red field, not from the rows: 3 with no rows still reads as
  // three things.
  c.answers["setup_checklist"] = json{{"red", 3}, {"rows", json::array()}};
  EXPECT_TRUE(has(setup_page(c.ctx({"manage"}), json::object(), false).second, "3 things need attention"));
  // With no canned answer left for the op, the page still answers 200 and says so in a plain line,
  // not as an error.
  c.answers.erase("setup_checklist");
  page = setup_page(c.ctx({"manage"}), json::object(), false);
  EXPECT_EQ(page.first, 200);
  EXPECT_TRUE(has(page.second, "not kept in this build yet"));
  EXPECT_EQ(count_of_text(page.second, "class=err"), 0u);
}

}  // namespace
}  // namespace halvorix::ui
