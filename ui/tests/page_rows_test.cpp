// The small row builders of the settings, hub, sign-in and backends pages.

#include <gtest/gtest.h>

#include "ui/rows.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::json;
using Texts = std::vector<std::string>;

// Pins what the small builders return when given JSON rows or plain strings: names, table cells,
// role options and sign-in links. Each call stands alone, without a page context, and its result
// is compared whole or searched for a fragment. Between them the inputs show the fallbacks for
// absent or mistyped fields and the escaping of outside text.
TEST(PageRows, ListsRolesAndButtons) {
  // A row without a usable name keeps its place as an empty text, so the result stays as long as
  // the list.
  EXPECT_EQ(account_names(json::array({{{"name", "ann"}}, {{"name", 3}}, json::object()})), (Texts{"ann", "", ""}));
  EXPECT_TRUE(account_names(json::object()).empty());

  EXPECT_EQ(split_repo_list("a/b, c/d  e/f"), (Texts{"a/b", "c/d", "e/f"}));
  // Repeats are kept, so a caller that needs distinct repos has to drop them itself.
  EXPECT_EQ(split_repo_list("a/b,a/b"), (Texts{"a/b", "a/b"}));
  EXPECT_TRUE(split_repo_list("").empty());
  EXPECT_TRUE(split_repo_list(" ,, , ").empty());

  EXPECT_EQ(role_options("admin"),
            "<option>viewer</option><option>member</option><option selected>admin</option><option>owner</option>");
  // Roles match by exact case. With nothing selected a browser shows the first option, viewer.
  EXPECT_EQ(role_options("Admin").find("selected"), std::string::npos);

  EXPECT_EQ(hub_org_row(json{{"org", "a&b"}, {"role", "owner"}}),
            (Texts{"<a href=\"/?org=a&amp;b\"><b>a&amp;b</b></a>", "owner"}));
  const Texts member = hub_member_row(json{{"user", "o\"x"}, {"role", "member"}});
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(member.size(), 3u);
  EXPECT_EQ(member[0], "<b>o&quot;x</b>");
  EXPECT_NE(member[2].find("<input type=hidden name=user value=\"o&quot;x\"><select name=role><option>viewer</option>"
                           "<option selected>member</option>"),
            std::string::npos);

  // A provider without a known display name is shown under its own name, escaped in both the
  // address and the label.
  EXPECT_EQ(oauth_sign_in_buttons({"github", "google", "git<lab"}),
            "<a class=btn href=\"/oauth/github\">Sign in with GitHub</a><a class=btn href=\"/oauth/google\">Sign in "
            "with Google</a><a class=btn href=\"/oauth/git&lt;lab\">Sign in with git&lt;lab</a>");
  EXPECT_EQ(oauth_sign_in_buttons({}), "");
}

TEST(PageRows, CapacityRegionRowReadsWhatItCan) {
  const json entry = {{"backend", "ec2<main>"}};
  EXPECT_EQ(capacity_region_row(entry, json{{"region", "eu-west-1"},
                                            {"market", "spot"},
                                            {"quota_name", "Standard"},
                                            {"vcpus", 16.0},
                                            {"vcpus_per_job", 4},
                                            {"jobs", 0},
                                            {"source", "the account's quota"}}),
            (Texts{"<b>ec2&lt;main&gt;</b>", "eu-west-1", "spot Standard", "16", "4", "0",
                   "<span class=dim>the account&#39;s quota</span>"}));
  // The text "16" is no number and -1 is no count, so both read as unread. An absent jobs means
  // not capped, while the 0 above is shown as 0.
  EXPECT_EQ(capacity_region_row(entry, json{{"vcpus", "16"}, {"vcpus_per_job", -1}}),
            (Texts{"<b>ec2&lt;main&gt;</b>", "", " ", "<span class=dim>unread</span>", "<span class=dim>unread</span>",
                   "<span class=dim>not capped</span>", "<span class=dim></span>"}));
  // Rounded to the nearest whole number; cutting off the fraction would give 95.
  EXPECT_EQ(capacity_region_row(entry, json{{"vcpus", 95.6}})[3], "96");
}

}  // namespace
}  // namespace halvorix::ui
