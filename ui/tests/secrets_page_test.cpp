// The secrets page: where each secret may be used, when it was last given
// out, and never a value; an error answer still leaves the how-to line.

#include <gtest/gtest.h>

#include "ui/settings/settings_page.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::has;
using page_fixture::json;

// Checks the last-used cell on its own and then the whole secrets page. The cell is given kNow as
// its clock, so the ages it prints are exact. The page is drawn over canned answers to the
// "secrets" op, once through settings_page, which also checks the reader's scope, and then through
// secrets_page for the empty and failing answers.
constexpr uint64_t kNow = 1'700'000'000;
constexpr uint64_t kDay = 86'400;

// The mark for 30+ days counts from the last use, or from set_at when there was none. The limit is
// inclusive: 29 * 86,400 seconds gives no mark, 30 * 86,400 does.
TEST(SecretsPage, LastUsedCellAcrossUsesAndAges) {
  struct Case {
    const char* what;
    json secret;
    std::string want;
  } cases[] = {
      {"used once by a check",
       {{"last_used_at", kNow - 3600}, {"last_used_by", {{"check", "test<1>"}, {"move", "acme/web#4"}}}, {"use_count", 1}},
       "last used 1h ago by <code>test&lt;1&gt;</code> on acme/web#4 <span class=dim>(1×)</span>"},
      {"29 days since use",
       {{"last_used_at", kNow - 29 * kDay}},
       "last used 29d ago"},
      {"exactly 30 days since use",
       {{"last_used_at", kNow - 30 * kDay}, {"use_count", 7}},
       "last used 30d ago <span class=dim>(7×)</span> <span class=dim>(unused for 30+ days)</span>"},
      {"not injectable hides a use",
       {{"injectable", false}, {"last_used_at", kNow - 60}, {"last_used_by", {{"check", "x"}}}},
       "not given to checks"},
      {"never used, set yesterday", {{"set_at", kNow - kDay}}, "never used"},
      {"never used, set 31 days ago",
       {{"set_at", kNow - 31 * kDay}},
       "never used <span class=dim>(unused for 30+ days)</span>"},
      {"no set_at counts from 1970", json::object(), "never used <span class=dim>(unused for 30+ days)</span>"},
      {"a use ahead of now is recent", {{"last_used_at", kNow + 600}}, ""},
  };
  for (const Case& c : cases) {
    const std::string got = secret_last_used_text(c.secret, kNow);
    if (c.want.empty()) {
      // An empty want checks only that the mark is absent. The use lies 600 seconds ahead of kNow,
      // where a plain unsigned subtraction would wrap to a huge age and bring the mark up.
      EXPECT_FALSE(has(got, "30+ days")) << c.what << ": " << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(SecretsPage, ListsScopesEscapedAndNeverAValue) {
  Canned canned;
  // The first secret carries a value that must not reach the page and has no scope; the second has
  // an empty branches list and a set_at that is text.
  canned.answers["secrets"] = json::array({
      {{"name", "<b>DEPLOY</b>"}, {"value", "hunter2"}, {"set_at", kNow - kDay}},
      {{"name", "NPM"},
       {"scope", {{"repos", {"acme/web", "acme/api"}}, {"branches", json::array()}, {"checks", {"publish"}}}},
       {"set_at", "soon"}},
  });
  const PageCtx ctx = canned.ctx({"manage"});
  const auto [status, page] = settings_page(ctx, "/settings/secrets", json::object(), false);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(has(page, "<code>&lt;b&gt;DEPLOY&lt;/b&gt;</code>")) << page;
  EXPECT_FALSE(has(page, "<b>DEPLOY"));
  EXPECT_FALSE(has(page, "hunter2"));
  EXPECT_TRUE(has(page, "acme/web, acme/api"));
  EXPECT_TRUE(has(page, "publish"));
  EXPECT_TRUE(has(page, ">any<"));
  EXPECT_TRUE(has(page, ">never<")) << "a set_at that is no number reads never";
  EXPECT_TRUE(has(page, "Secrets by name and where each may be used"));
  EXPECT_TRUE(has(page, "halvorix call set_secret -"));

  Canned empty;
  empty.answers["secrets"] = json::array();
  EXPECT_TRUE(has(secrets_page(empty.ctx({"manage"})), "No secrets are set."));

  Canned failing;
  // A failed read must not look like an empty list, and its text is escaped before it is shown.
  failing.failures["secrets"] = "the store <is> down";
  const std::string refused = secrets_page(failing.ctx({"manage"}));
  EXPECT_TRUE(has(refused, "<p class=err>")) << refused;
  EXPECT_TRUE(has(refused, "&lt;is&gt;"));
  EXPECT_FALSE(has(refused, "No secrets are set."));
  EXPECT_TRUE(has(refused, "halvorix call set_secret -"));
  // Only maintainers read it, and it runs nothing that changes a secret.
  EXPECT_EQ(settings_page(canned.ctx({"read"}), "/settings/secrets", json::object(), false).first, 403);
  // The calls gathered here cover both the maintainer's page and the refused reader's. Reading the
  // list passes, because "secrets" does not begin with "secret_".
  for (const auto& [op, args] : canned.calls) EXPECT_FALSE(op.starts_with("set_") || op.starts_with("secret_")) << op;
}

}  // namespace
}  // namespace halvorix::ui
