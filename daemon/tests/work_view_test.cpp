// Work item JSON for views: the kind and item words, and the head shown.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/service/judging/work_view.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::work_view_test {

class WorkViewTest : public plain_service_test::PlainServiceTest {};

// Builds a record as loose JSON with no `at` and no `attempts`, so the view has to cope with
// values that are not complete work records.
nlohmann::json work(std::string_view whose, std::string_view kind, std::string_view from, std::string_view head,
                    nlohmann::json items = nlohmann::json::array()) {
  return {{"whose", whose}, {"kind", kind},   {"repo", "acme/app"}, {"from", from},
          {"to", "main"},   {"head", head},   {"items", std::move(items)}};
}

TEST_F(WorkViewTest, KindAndItemWords) {
  struct Case {
    const char* name;
    nlohmann::json work;
    const char* kind;
    nlohmann::json item;
  };
  // Flakiness settles `kind` first: a `whose` of "grey" or a `from` under "flake/" gives "flake".
  // Otherwise a rebase gives "conflict" and the rest give "red". The record's own kind moves to
  // `item`, so a grey rebase reads as kind "flake", item "rebase".
  const std::vector<Case> cases{
      {"a red to fix", work("yours", "fix", "feature", "abc"), "red", "fix"},
      {"a rebase", work("yours", "rebase", "feature", "abc"), "conflict", "rebase"},
      {"a flake key though ours", work("us", "fix", "flake/tests::net", "abc"), "flake", "fix"},
      {"a grey rebase", work("grey", "rebase", "feature", "abc"), "flake", "rebase"},
      {"advice", work("yours", "advice", "feature", "abc"), "red", "advice"},
      {"no kind at all", nlohmann::json{{"from", "x"}, {"head", "abc"}}, "red", nullptr},
  };
  for (const auto& c : cases) {
    const auto v = work_item_json(*service, c.work);
    EXPECT_EQ(v["kind"], c.kind) << c.name;
    EXPECT_EQ(v["item"], c.item) << c.name;
    EXPECT_EQ(v["head"], "abc") << c.name;
  }
  // A value that is no object still yields an object.
  EXPECT_TRUE(work_item_json(*service, nlohmann::json("not a record")).is_object());
}

TEST_F(WorkViewTest, TheHeadComesFromTheItemsOrTheStoredTip) {
  // No head anywhere and no tip stored: null.
  auto v = work_item_json(*service, work("yours", "fix", "f", "", nlohmann::json::array({{{"check", "unit"}}})));
  EXPECT_TRUE(v["head"].is_null());

  write_key("flow/tips/acme_app/0123456789abcdef.json",
            R"({"repo":"acme/app","branch":"main","sha":"tip1","since":1,"gaps":[],"waiting":false})");
  write_key("flow/tips/acme_app/fedcba9876543210.json",
            R"({"repo":"acme/app","branch":"dev","sha":"tip2","since":1,"gaps":[],"waiting":false})");
  // Both tips belong to acme/app, so the branch inside the stored text has to match `to`, here
  // main: tip1 is taken, not tip2.
  v = work_item_json(*service, work("yours", "fix", "f", ""));
  EXPECT_EQ(v["head"], "tip1");

  // An empty head counts as missing, so the second item wins over the first and the third. The tip
  // for main is still stored, which shows that items come before tips.
  v = work_item_json(*service, work("yours", "fix", "f", "",
                                    nlohmann::json::array({{{"head", ""}}, {{"head", "item2"}}, {{"head", "item3"}}})));
  EXPECT_EQ(v["head"], "item2");
}

TEST_F(WorkViewTest, TheRecordShowsInItsOwnForm) {
  Work w;
  w.whose = core::Whose::grey;
  w.kind = core::WorkKind::rebase;
  w.repo = "acme/app";
  w.from = "feature";
  w.to = "main";
  w.head = "abc";
  w.at = 7;
  // The struct goes through the same mapping as JSON: grey outranks rebase for `kind`.
  const auto v = work_item_json(*service, w);
  EXPECT_EQ(v["kind"], "flake");
  EXPECT_EQ(v["item"], "rebase");
  EXPECT_EQ(v["head"], "abc");
  EXPECT_EQ(v["from"], "feature");
  EXPECT_EQ(v["at"], 7);
}

}  // namespace halvorix::daemon::work_view_test
