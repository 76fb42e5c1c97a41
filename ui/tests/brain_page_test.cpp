// The brain page over canned answers of `brain`: its sections in order, the
// cells of each table from the edge cases that matter, the error and the
// note of a tenant without a brain; and the glossary.

#include <gtest/gtest.h>

#include "ui/brain/brain_page.hpp"
#include "ui/help/glossary_page.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

constexpr uint64_t kBrainNow = 1'700'000'000;

// `bayes` and `place` carry nearly every field, while `baseline`, `duration` and `green` are
// sparse, so one page shows both full and missing cells. Several values sit near a rounding step
// or a threshold on purpose; changing one means working out the expected text again.
json full_answer() {
  // Used twice, for the tenant's champion and for the swap. 3.04 and 2.99 both print as 3.0, and
  // the mean losses 0.12345 and 2 print as 0.123 and 2.000.
  const json evidence = {{"phase", "live"}, {"log_e", 3.04},  {"log_threshold", 2.99}, {"units", 40}, {"runs", 90},
                         {"replayed", 30},  {"live", 10},     {"mean_loss_to", 0.12345}, {"mean_loss_from", 2}};
  return {
      {"champion", "<b>"},
      {"models",
       {{{"name", "bayes"},
         {"semver", 3},
         {"answers", {"place", "duration", 7}},
         {"champion_of", {"place", "green"}},
         {"health", "broken"},
         {"learned_through", {{"at", kBrainNow - 120}}},
         {"p99_micros", 42},
         {"scores", {{"place", {{"mean_loss", 0.5}, {"units", 4}, {"fallback", 1}}}}},
         {"card",
          {{"question", "where"},
           {"intended", "placing"},
           {"tuned_on", "last month"},
           {"limits", {"small <data>", 3}},
           {"data", {{{"kind", "job"}, {"field", "secs"}, {"coverage", 0.9}, {"facts", 120}, {"why", "speed"}},
                     {{"kind", "job"}, {"field", "size"}, {"coverage", 0.49}},
                     {{"kind", "job"}, {"field", "cpu"}}}}}}},
        {{"name", "baseline"}, {"health", "stale"}, {"champion_of", json::array()}, {"card", nullptr}}}},
      {"watermark", {{"at", 0}}},
      {"state", "caught up"},
      {"rebuild", {{"x", 1}}},
      {"pins", {{{"question", "place"}, {"tenant", "acme"}, {"why", "odd"}, {"who", "ops"}, {"at", kBrainNow - 60}}}},
      {"questions",
       {{"place",
         {{"unit", "move"},
          {"kind", "cost"},
          {"champion", "baseline"},
          {"runs", 9},
          {"censored", 2},
          {"units", 5},
          {"tenant",
           {{"evidence", evidence},
            {"since", kBrainNow - 3600},
            {"placebo", {{"alarms", 1}, {"pair_units", 40}, {"per_pair_year", 0.25}}},
            {"challengers", {{{"model", "gbm"}, {"log_e", 1.0}, {"log_threshold", 3.0}, {"screened", false}},
                             {{"model", "nn"}, {"screened", nullptr}}}}}},
          {"repos", {{"b/x", {{"champion", "gbm"}}}, {"a/y", {{"champion", "bayes"}}}}},
          {"versus_baseline", {{"bayes", {{"units", 8}, {"skill", 0.123}, {"ci", {-0.05, 0.2}}, {"verdict", "works"}}},
                               {"gbm", {{"skill", 0.004}, {"ci", {0.1}}}}}},
          {"policies", {{"bayes", {{"snips", 0.01234}, {"matched", 5}, {"decisions", 20}, {"slice", 4}}}}},
          {"logged", {{"snips", 1.5}, {"decisions", 12}, {"slice", 3}}},
          {"models",
           {{"bayes",
             {{"mean_loss", 0.2},
              {"units", 7},
              {"censored", 3},
              {"censored_loss", 0.5},
              {"calibration", {{"brier", 0.2}, {"reliability", 0.01}, {"resolution", 0.05}, {"uncertainty", 0.24}}},
              {"distribution", {{"coverage50", 0.48}, {"coverage80", 0.795}}},
              {"replayed", 2},
              {"live", 1}}}}}}},
        {"duration", {{"kind", "secs"}, {"unit", "run"}, {"champion", "bayes"}, {"tenant", {{"diverged", "replay <> live"}}},
                      {"models", {{"bayes", {{"replayed", 5}, {"live", 4}}}}}}},
        {"green", {{"kind", "odds"}}}}},
      {"swaps", {{{"at", kBrainNow - 86400}, {"question", "place"}, {"repo", "acme/app"}, {"from", "baseline"}, {"to", "bayes"},
                  {"reason", "won"}, {"evidence", evidence}}}},
      {"weeks", {{{"week", "2026-12-21"}, {"decided_by", {{"gbm", 30}, {"baseline", 12}}}}}},
  };
}

TEST(BrainPage, EverySectionInOrderWithItsCells) {
  Canned c;
  c.answers["brain"] = full_answer();
  const std::string html = brain_page(c.ctx());
  // Sections in their order.
  size_t at = 0;
  // Each search starts where the last heading was found, so a heading out of order is not found at
  // all. The angle brackets around Models demand an element with just that text.
  for (std::string_view h : {"Kill switch", "Decision types", "Does each model work?", "Challengers", "Placement policies",
                             "Scores and calibration", ">Models<", "Model cards", "Swaps", "Who placed the checks"}) {
    const size_t next = html.find(h, at);
    // This must stop the test: with `at` set to npos each later heading would fail as well and
    // hide which one is missing.
    ASSERT_NE(next, std::string::npos) << h;
    at = next;
  }
  EXPECT_TRUE(has(html, "&lt;b&gt;")) << "the champion is escaped";
  EXPECT_FALSE(has(html, "<b><b>"));
  EXPECT_TRUE(has(html, "nothing yet") || has(html, "never"));
  EXPECT_TRUE(has(html, "replaying"));
  // Figure row, kill switch.
  EXPECT_TRUE(has(html, "the baseline decides <b>place</b> in acme: odd <span class=dim>(ops, "));
  // Decision types: evidence, chips, why, placebo, repos in key order.
  EXPECT_TRUE(has(html, "cost · per PR"));
  EXPECT_TRUE(has(html, "secs · per run"));
  // The baseline in the seat gets the waiting colour; a model that has taken it gets the green
  // one.
  EXPECT_TRUE(has(html, "<span class=\"v v-wait\">baseline</span>"));
  EXPECT_TRUE(has(html, "<span class=\"v v-green\">bayes</span>"));
  EXPECT_TRUE(has(html, "<details><summary>won on live, 1h ago</summary><span class=why>e-detector ln 3.0 ≥ 3.0 (live) "
                        "over 40 PRs, 90 runs (30 replayed · 10 live); mean loss 0.123 against 2.000</span></details>"))
      << html;
  // `duration` has no evidence, so its summary says that nothing has won. The reason inside is the
  // `diverged` text, escaped.
  EXPECT_TRUE(has(html, "<details><summary>nothing has beaten it yet</summary><span class=why>replay &lt;&gt; "
                        "live</span></details>"));
  // The rate in brackets is `per_pair_year`; without it the brackets go, as the direct call in the
  // next test shows.
  EXPECT_TRUE(has(html, "1 alarms over 40 PR pairs (0.25 a pair-year)"));
  EXPECT_TRUE(has(html, "a/y: bayes; b/x: gbm"));
  // The cell shows the 5 units. The 9 runs and the 2 censored ones, called stopped, are in its
  // title.
  EXPECT_TRUE(has(html, "<span title=\"9 runs, 2 stopped\">5</span>"));
  // Does each model work?
  EXPECT_TRUE(has(html, "+12%"));
  // The interval -0.05 to 0.2 as whole percents, each with its sign.
  EXPECT_TRUE(has(html, "-5% to +20%"));
  // A skill of 0.004 rounds to zero and keeps its plus.
  EXPECT_TRUE(has(html, "+0%"));
  // `gbm` has no verdict and only one end of its interval, so no judgement is made.
  EXPECT_TRUE(has(html, "<span class=\"v v-run\">not enough data</span>"));
  // Challengers: a false `screened` is present, a null one is not.
  EXPECT_EQ(count_of_text(html, "; screened on replay, confirming live"), 1u);
  EXPECT_TRUE(has(html, "ln 1.0 of 3.0; screened"));
  // Policies and the as-placed row.
  EXPECT_TRUE(has(html, "5 of 20 (4 in the slice)"));
  // Dollars are given to three places: 0.01234 becomes $0.012.
  EXPECT_TRUE(has(html, "$0.012"));
  EXPECT_TRUE(has(html, "<i>as placed</i>"));
  // The logged row has no `matched` count, so it shows its 12 decisions alone instead of a share
  // such as "5 of 20".
  EXPECT_TRUE(has(html, "12 (3 in the slice)"));
  // Scores.
  EXPECT_TRUE(has(html, "3 at 0.500"));
  // The parts add up to the score: 0.010 − 0.050 + 0.240 = 0.200.
  EXPECT_TRUE(has(html, "Brier 0.200 = rel 0.010 − res 0.050 + unc 0.240"));
  // Coverage is rounded to whole percents, so 0.795 reads 80%.
  EXPECT_TRUE(has(html, "50%: 48% · 80%: 80%"));
  // Models and cards.
  EXPECT_TRUE(has(html, "<b>bayes</b> 3"));
  EXPECT_TRUE(has(html, "place, duration"));
  EXPECT_TRUE(has(html, "place, green"));
  EXPECT_TRUE(has(html, "<span class=\"v v-red\">broken</span>"));
  EXPECT_TRUE(has(html, "<span class=\"v v-wait\">stale</span>"));
  EXPECT_TRUE(has(html, "42 µs"));
  // The counts are summed over the questions that `bayes` answered: 2 + 5 replayed, 1 + 4 live.
  EXPECT_TRUE(has(html, "7 replayed · 5 live"));
  // `baseline` has a null card, so only `bayes` gets a heading.
  EXPECT_EQ(count_of_text(html, "<h3 class=card-model>"), 1u);
  // The colour follows the coverage: 0.9 is green and 0.49 red. A missing count of facts reads as
  // 0, but a missing coverage is not taken for zero and gets its own waiting text.
  EXPECT_TRUE(has(html, "<span class=\"v v-green\">90% of 120</span>"));
  EXPECT_TRUE(has(html, "<span class=\"v v-red\">49% of 0</span>"));
  EXPECT_TRUE(has(html, "<span class=\"v v-wait\">no facts this week</span>"));
  EXPECT_TRUE(has(html, "small &lt;data&gt;"));
  // Scores on a card show the mean loss, the units and, in brackets, how many fell back.
  EXPECT_TRUE(has(html, "place: 0.500 over 4 (1 fell back)"));
  // Swaps and weeks.
  EXPECT_TRUE(has(html, "place in acme/app"));
  EXPECT_TRUE(has(html, "baseline → bayes"));
  // The fixture names `gbm` first, yet `baseline` leads: the names go in key order, not by the
  // number of checks.
  EXPECT_TRUE(has(html, "baseline 12 · gbm 30"));
  EXPECT_TRUE(has(html, "data-refresh") || has(html, "10"));
}

TEST(BrainPage, AnEmptyBrainTheNoteAndAFailure) {
  Canned c;
  // With only an empty list of models the page is still complete: sections without content go,
  // others keep their heading and say that they are empty.
  c.answers["brain"] = json{{"models", json::array()}};
  std::string html = brain_page(c.ctx());
  EXPECT_FALSE(has(html, "Kill switch"));
  EXPECT_FALSE(has(html, "Does each model work?"));
  EXPECT_TRUE(has(html, "No models."));
  EXPECT_TRUE(has(html, "No swaps yet: the baseline holds every seat."));
  EXPECT_TRUE(has(html, "nothing yet"));
  EXPECT_TRUE(has(html, "the state is the facts'"));
  EXPECT_EQ(count_of_text(html, "<b>place</b>"), 1u) << "every decision type has its row";
  // A `note` in the answer takes the place of the page's content and is shown like an error,
  // though the call itself succeeded.
  c.answers["brain"] = json{{"note", "no brain <here>"}};
  html = brain_page(c.ctx());
  EXPECT_TRUE(has(html, "<p class=err>no brain &lt;here&gt;</p>"));
  EXPECT_TRUE(has(html, "<h1>Brain</h1>") || has(html, ">Brain<"));
  // The answer with the note is still set; the failure wins over it.
  c.failures["brain"] = "down";
  html = brain_page(c.ctx());
  EXPECT_TRUE(has(html, "<p class=err>down</p>"));
  EXPECT_FALSE(has(html, "Every model predicts every decision"));

  EXPECT_EQ(mean_loss_text(json(2)), "2.000");
  // A number in text form is not parsed; it counts as missing and gives the dash.
  EXPECT_EQ(mean_loss_text(json("0.5")), "—");
  EXPECT_EQ(dollars3_text(json(1.5)), "$1.500");
  // A time must be a whole number that is not negative. -5 and 1.5 both read as nothing learned,
  // not as a date.
  EXPECT_EQ(learned_through_text(json{{"at", -5}}, kBrainNow), "nothing yet");
  EXPECT_EQ(learned_through_text(json{{"at", 1.5}}, kBrainNow), "nothing yet");
  EXPECT_EQ(placebo_text(json{{"placebo", nullptr}}), "—");
  EXPECT_EQ(placebo_text(json{{"placebo", {{"alarms", 1}, {"pair_units", 40}}}}), "1 alarms over 40 PR pairs");
  // An evidence object counts as a win even when empty. The missing phase reads "evidence" and the
  // missing `since` reads "never"; 40 is the length of exactly this opening, so what follows is
  // left open.
  EXPECT_EQ(champion_why_cell(json{{"evidence", json::object()}}, kBrainNow).substr(0, 40),
            "<details><summary>won on evidence, never");
}

TEST(Glossary, TermsWithTheirCode) {
  Canned c;
  const std::string html = glossary_page(c.ctx());
  // The count is exact, so adding or removing an entry with this span means changing the number
  // here.
  EXPECT_EQ(count_of_text(html, "<span class=wrap-ok>"), 21u);
  EXPECT_TRUE(has(html, "API: <code>wait.on = &quot;train&quot;</code>."));
  EXPECT_TRUE(has(html, "<b>merge queue</b>"));
  EXPECT_TRUE(c.calls.empty() || !c.called("glossary"));
  // Backticks pair up from the left. One left open at the end still makes code, running to the end
  // of the text, so the tag is closed and the rest of the page is not drawn in it.
  EXPECT_EQ(glossary_meaning_html("a `b` c `d"), "a <code>b</code> c <code>d</code>");
}

}  // namespace
}  // namespace halvorix::ui
