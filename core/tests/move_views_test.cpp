/*
 * Pins the JSON text and the read-back of the move view types, then two plain functions over
 * commits and times. Checks against a whole literal hold field names, field order and null against
 * absent fixed for whoever reads that JSON. Other values go through to_json and from_json and must
 * compare equal.
 */
#include "core/move_views.hpp"

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::core::move_views_test {

TEST(MoveViews, TrainAnswerForms) {
  // With no failure, refs_failed is still written, as null, while an absent `published` on a
  // prefix is left out of the text altogether.
  EXPECT_EQ(base::to_json(no_train_answer("o/r", "main")),
            R"({"repo":"o/r","to":"main","onto":"","prefixes":[],"refs_failed":null})");
  TrainAnswer a = no_train_answer("o/r", "main");
  a.onto = "abc";
  a.prefixes.push_back(TrainPrefix{1, "m1", {"4#h4"}, "not started", {"git fetch", "git merge"}, std::nullopt});
  a.prefixes.push_back(TrainPrefix{2, "m2", {"4#h4", "5#h5"}, "green", {}, "refs/halvorix/train/main/2"});
  a.refs_failed = "push refused";
  std::string text = base::to_json(a);
  EXPECT_NE(text.find(R"("verdict":"not started","rebuild":["git fetch","git merge"]})"), std::string::npos)
      << text;  // an unpublished prefix has no `published`
  auto back = base::from_json<TrainAnswer>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);
}

TEST(MoveViews, SectionsRoundTrip) {
  JudgedBy alone{"other", "c1", std::nullopt};
  EXPECT_EQ(base::to_json(alone), R"({"verdict_of":"other","judged_commit":"c1","cars":null})");
  JudgedBy unit{"other", "c1", std::vector<std::string>{"4#a", "5#b"}};
  EXPECT_EQ(base::from_json<JudgedBy>(base::to_json(unit)).value(), unit);

  NoWorkWhy why{"green", "its checks are green", nlohmann::json{{"checks", 3}}};
  EXPECT_EQ(base::to_json(why), R"({"class":"green","why":"its checks are green","details":{"checks":3}})");
  EXPECT_EQ(base::from_json<NoWorkWhy>(base::to_json(why)).value(), why);

  EXPECT_EQ(base::to_json(VerdictEta{1700000000, "checks"}),
            R"({"verdict":1700000000,"basis":"checks"})");
  Landed l{5, "main", "h", "c"};
  EXPECT_EQ(base::from_json<Landed>(base::to_json(l)).value(), l);
  Recipe r{"c", "main", "o", {"4#a"}, {"git fetch origin pull/4/head"}};
  EXPECT_EQ(base::to_json(r),
            R"({"commit":"c","to":"main","onto":"o","cars":["4#a"],"rebuild":["git fetch origin pull/4/head"]})");
}

TEST(MoveViews, TestedCommitsAndLandingWindow) {
  using V = std::vector<std::string>;
  // A repeat is dropped and the first sight keeps its place, so c3 stays in front.
  EXPECT_EQ(tested_commits({"c3", "c2", "c3", "c1"}, std::nullopt), (V{"c3", "c2", "c1"}));
  // The optional commit goes first and is not listed again.
  EXPECT_EQ(tested_commits({"c3", "u"}, std::string("u")), (V{"u", "c3"}));
  EXPECT_EQ(tested_commits({}, std::nullopt), V{});

  EXPECT_EQ(landing_search_since({}, 10000000), 10000000 - 5356800);
  // A time smaller than 5356800 gives 0 instead of wrapping below zero.
  EXPECT_EQ(landing_search_since({}, 100), 0u);
  // The second numbers count too: 300 wins over 400, the smallest first number, and the fixed
  // look-back is not used.
  EXPECT_EQ(landing_search_since({{500, std::nullopt}, {900, 300}, {400, 700}}, 10000000), 300u);
}

}  // namespace halvorix::core::move_views_test
