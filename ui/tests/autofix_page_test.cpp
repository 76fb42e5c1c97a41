// The autofix page: the feedback it posts, its figures, its three lists and
// the cells of a failure.

#include <gtest/gtest.h>

#include "ui/autofix/autofix_page.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// One entry per list is enough for the figures: the fixed one has the full split of its minutes,
// the one to turn on has only `minutes_lost`. The three notes under `not_yet` differ in case and
// wording to exercise how the reason is picked out of them.
json report() {
  return json{{"autofix", true},
              {"fixed", {{{"signature", "lockfile-conflict"}, {"label", "Halvorix issue, fixed"}, {"occurrences", 3},
                          {"minutes_wasted", 10}, {"minutes_lost", 14}, {"minutes_caught", 4}, {"minutes_avoidable", 2},
                          {"sample", {"<err>"}}, {"feedback", {{"right", 2}, {"wrong", 0}, {"mine", "right"}}}}}},
              {"could_fix", {{{"signature", "fmt-diff"}, {"minutes_lost", 12}, {"turn_on", "autofix: on"},
                              {"minutes_saved", 12}, {"feedback", {{"wrong", 1}, {"mine", "wrong"}}}}}},
              {"not_yet", {{{"signature", "a"}, {"note", "not fixable by Halvorix (needs the author)"}},
                           {{"signature", "b"}, {"note", "Not fixable by Halvorix"}},
                           {{"signature", "c"}, {"note", "not fixable"}}}}};
}

TEST(AutofixPage, FeedbackPostsOnlyWithASignature) {
  Canned c;
  c.answers["autofix"] = report();
  c.answers["fix_feedback"] = json{{"id", "f1"}};
  // A missing signature and an empty one are treated alike: even as a post, nothing is sent and no
  // notice appears.
  for (const json& fields : {json::object(), json{{"signature", ""}, {"verdict", "right"}}}) {
    c.calls.clear();
    const std::string html = autofix_page(c.ctx(), fields, true);
    EXPECT_FALSE(c.called("fix_feedback"));
    EXPECT_FALSE(has(html, "class=ok"));
  }
  c.calls.clear();
  std::string html = autofix_page(c.ctx(), json{{"signature", "x<y"}, {"verdict", "right"}, {"note", "   "}}, true);
  // Looking at the front of the calls also fixes the order: the feedback goes out before the
  // report is read, so the lists can already reflect it. The signature is sent raw and escaped
  // only in the notice, and a note of blanks is left out of the arguments altogether.
  EXPECT_EQ(c.calls.front(), std::make_pair(std::string("fix_feedback"), json{{"signature", "x<y"}, {"verdict", "right"}}));
  EXPECT_TRUE(has(html, "<p class=ok>x&lt;y marked correct.</p>"));
  c.calls.clear();
  html = autofix_page(c.ctx(), json{{"signature", "s"}, {"verdict", "wrong"}, {"note", " flaky "}}, true);
  // A note with text is sent with the blanks around it trimmed.
  EXPECT_EQ(c.calls.front().second, json({{"signature", "s"}, {"verdict", "wrong"}, {"note", "flaky"}}));
  EXPECT_TRUE(has(html, "<p class=ok>s marked wrong.</p>"));
  // Not a post: nothing is written.
  c.calls.clear();
  autofix_page(c.ctx(), json{{"signature", "s"}, {"verdict", "right"}}, false);
  EXPECT_FALSE(c.called("fix_feedback"));
  c.failures["fix_feedback"] = "`verdict` is right or wrong";
  EXPECT_TRUE(has(autofix_page(c.ctx(), json{{"signature", "s"}, {"verdict", "maybe"}}, true),
                  "<p class=err>`verdict` is right or wrong</p>"));
  // Both operations now fail. The report's error replaces the page, and the feedback's own error
  // is not shown beside it.
  c.failures["autofix"] = "down";
  html = autofix_page(c.ctx(), json{{"signature", "s"}, {"verdict", "maybe"}}, true);
  EXPECT_TRUE(has(html, "<p class=err>down</p>"));
  EXPECT_FALSE(has(html, "right or wrong"));
}

TEST(AutofixPage, FiguresListsAndCells) {
  Canned c;
  c.answers["autofix"] = report();
  const std::string html = autofix_page(c.ctx(), json::object(), false);
  EXPECT_TRUE(has(html, "<div class=\"fig\">on</div><span class=\"delta\">a fix is proposed, never forced</span>"));
  // 22 is 10 wasted minutes from the fixed entry plus 12 from the one to turn on, whose lost
  // minutes count as wasted. The 4 caught minutes are kept out of the sum.
  EXPECT_TRUE(has(html, "<div class=\"val\">22</div><span class=\"delta\">4 more caught real bugs: not waste"));
  // This comes from `minutes_saved` of the entries that could be turned on, not from what was
  // wasted.
  EXPECT_TRUE(has(html, "<div class=\"val\">12</div><span class=\"delta\">minutes, with the fixes below on"));
  // The title splits the 14 lost minutes into 4 caught, 0 open and 10 wasted. The answer has no
  // count of open minutes, so it reads as 0.
  EXPECT_TRUE(has(html, "title=\"14 min lost: 4 caught (real bugs), 0 still open, 10 wasted\">10</span>"
                        "<span class=why>2 avoidable once a fixer exists</span>"));
  EXPECT_TRUE(has(html, "<span>12</span>"));  // lost stands in for wasted, with no title
  EXPECT_TRUE(has(html, "<pre class=\"log\">&lt;err&gt;</pre>"));
  EXPECT_TRUE(has(html, "<code>autofix: on</code><span class=why>saves 12 min</span>"));
  // Of the three notes, one gives a reason in brackets and it is shown; the other two have none
  // and get the roadmap text, whatever their capital letter.
  EXPECT_EQ(count_of_text(html, "needs the author"), 1u);
  EXPECT_EQ(count_of_text(html, "on the roadmap"), 2u);
  // The viewer's own word and the counts: no badge for a count of 0.
  EXPECT_TRUE(has(html, "f-toggle ok f-on"));
  EXPECT_TRUE(has(html, "f-toggle no f-on"));
  EXPECT_TRUE(has(html, "aria-hidden=\"true\">✓</span><span class=\"f-count\">2</span>"));
  EXPECT_TRUE(has(html, "<span class=\"sr\">Wrong</span><span class=\"f-count\">1</span>"));
  EXPECT_TRUE(has(html, "<span class=\"sr\">Wrong</span></span>"));
  Canned empty;
  // An object with no members is a valid answer, not a failure: the switch reads as off and each
  // list shows its own empty text.
  empty.answers["autofix"] = json::object();
  const std::string none = autofix_page(empty.ctx(), json::object(), false);
  for (const char* text : {"Nothing has needed fixing, or autofix has not run.", "Nothing to turn on.",
                           "Nothing is waiting on us.", "<div class=\"fig\">off</div>"})
    EXPECT_TRUE(has(none, text)) << text;
}

}  // namespace
}  // namespace halvorix::ui
