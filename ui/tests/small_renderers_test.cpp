// The small renderers and values several pages draw through: list
// renderers, the sentences of broken targets, question grouping and rows,
// the brain, overview, projects, switcher and account values, and the
// operator's brain page with its posts.

#include <gtest/gtest.h>

#include "ui/account/account_page.hpp"
#include "ui/brain/brain_page.hpp"
#include "ui/operator/operator_frame.hpp"
#include "ui/project_bar.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/page_values.hpp"
#include "ui/widgets/small_lists.hpp"
#include "ui/work/questions.hpp"
#include "ui/workflows/workflows_page.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;
using Texts = std::vector<std::string>;

// Most checks here compare the whole output, so attribute order, quoting and the lack of
// separators between options are part of what these helpers must keep.
TEST(SmallLists, LiteralsOptionsSpansCellsAndHandles) {
  // The C++ escapes hide the real text: a quote, a backslash and a line break each come out as a
  // two-character JSON escape inside added quotes.
  EXPECT_EQ(json_string_list(Texts{"push", "a\"b\\c\n"}), (Texts{"\"push\"", "\"a\\\"b\\\\c\\n\""}));
  std::string options;
  role_options(options, kHubRoles, "member");
  EXPECT_EQ(options, "<option>viewer</option><option selected>member</option><option>admin</option><option>owner</option>");
  // Cleared so that the selected mark left by the first call cannot spoil the check on the second.
  options.clear();
  // Roles match by exact case: "Owner" is not "owner", and an unmatched role selects nothing
  // instead of falling back to some default.
  role_options(options, kHubRoles, "Owner");
  EXPECT_FALSE(has(options, "selected"));
  EXPECT_EQ(why_spans(Texts{"a/<b>"}), Texts{"<span class=why>a/&lt;b&gt;</span>"});
  // An empty text still yields a cell, so the result keeps the length and positions of its input.
  EXPECT_EQ(code_cells(Texts{"x&y", ""}), (Texts{"<code>x&amp;y</code>", "<code></code>"}));
  // The "@" goes in front only when the text holds none anywhere, so "team@org" and "@bob" stay as
  // they are, while an empty handle becomes a bare "@".
  EXPECT_EQ(owner_handles(Texts{"ann", "team@org", "@bob", ""}), (Texts{"@ann", "team@org", "@bob", "@"}));
}

TEST(SmallLists, BrokenTargetSentences) {
  using F = TargetFailure;
  // The fields are repo, target branch, check and test, where nullopt marks a red check whose log
  // named no test. The last entry shares the branch name "main" with the first but sits in another
  // repo, so a match on the branch alone would wrongly list "elsewhere".
  const std::vector<F> failures{{"a/b", "main", "lint", "t1"},
                                {"a/b", "dev", "lint", std::nullopt},
                                {"a/b", "dev", "<x>", std::nullopt},
                                {"a/b", "rel", "unit", std::nullopt},
                                {"a/b", "rel", "unit", "<t>"},
                                {"a/b", "big", "unit", "a"},
                                {"a/b", "big", "unit", "b"},
                                {"a/b", "big", "unit", "c"},
                                {"a/b", "big", "unit", "d"},
                                {"o/x", "main", "other", "elsewhere"}};
  // The count in each target equals its number of failures above. The sentence changes shape with
  // the names available: one name is listed, no names fall back to the checks, and four names are
  // only counted.
  const struct {
    BrokenTarget target;
    std::string sentence;
  } cases[] = {
      {{"a/b", "main", 1}, "<b>main</b> fails 1 test now: <code>t1</code>"},
      {{"a/b", "dev", 2}, "<b>dev</b> is red on <code>lint</code>, <code>&lt;x&gt;</code> (its log names no test)"},
      // One failure names no test: all of them are counted, the named one listed.
      {{"a/b", "rel", 2}, "<b>rel</b> fails 2 tests now: <code>&lt;t&gt;</code>"},
      {{"a/b", "big", 4}, "<b>big</b> fails 4 tests now"},
  };
  // Each target goes in alone as a span of one, so exactly one sentence must come back even though
  // the failures of all targets are passed along.
  for (const auto& c : cases)
    EXPECT_EQ(broken_target_lines(std::span(&c.target, 1), failures), Texts{c.sentence}) << c.target.to;
}

TEST(SmallLists, CostTabsAndSiteLinks) {
  std::string tabs;
  // An empty tab name stands for the first tab, Trends, whose link leaves out the tab parameter
  // and carries only the days.
  cost_tab_cars(tabs, kCostTabs, "", 7, "");
  // The pattern stops before the closing quote, so it counts the front tab, whose class is "car
  // front", together with the plain ones.
  EXPECT_EQ(count_of_text(tabs, "<a class=\"car"), 5u);
  EXPECT_TRUE(has(tabs, "<a class=\"car front\" href=\"/cost?days=7\" aria-current=page>Trends</a>"));
  EXPECT_EQ(count_of_text(tabs, "aria-current"), 1u);
  tabs.clear();
  // The extra query text goes after days and tab, and each "&" is written as "&amp;" because the
  // link stands inside an attribute.
  cost_tab_cars(tabs, kCostTabs, "repos", 30, "project=web");
  EXPECT_TRUE(has(tabs, "<a class=\"car front\" href=\"/cost?days=30&amp;tab=repos&amp;project=web\" "
                        "aria-current=page>By repo</a>"));
  const SiteNavItem nav[] = {{"Docs", "/docs"}, {"Pricing", "/pricing"}};
  std::string links;
  // The current page is matched on the item's own path, "/pricing", and not on the full link,
  // which also carries the base in front.
  site_nav_links(links, nav, "https://x.example", "/pricing");
  EXPECT_EQ(links, "<a href=\"https://x.example/docs\">Docs</a><a href=\"https://x.example/pricing\" "
                   "aria-current=page>Pricing</a>");
  links.clear();
  // The menu variant takes no current path, so no link is marked, and an empty base leaves the
  // links relative to the site.
  site_menu_links(links, nav, "");
  EXPECT_EQ(links, "<a href=\"/docs\">Docs</a><a href=\"/pricing\">Pricing</a>");
}

TEST(QuestionGrouping, EachQuestionLandsOnceInOrder) {
  // The rows vary the ruling: null in 1, an empty string in 2, and no key at all in 3, 4 and 5.
  // Only the empty string counts as ruled, since null reads the same as absent.
  const json questions = json::array({
      {{"id", "1"}, {"repo", "r"}, {"from", "x"}, {"ruling", nullptr}},
      {{"id", "2"}, {"repo", "r"}, {"from", "x"}, {"ruling", ""}},
      {{"id", "3"}, {"repo", "r"}, {"from", "y"}},
      {{"id", "4"}, {"repo", "r"}, {"from", "x"}, {"closed", true}},
      {{"id", "5"}, {"repo", "r"}, {"from", "x"}},
  });
  // Joining the ids lets one string comparison check both membership and order. The refs are
  // pointers into the questions array, which therefore has to outlive them.
  const auto ids = [](const QuestionRefs& refs) {
    std::string out;
    for (const auto* q : refs) out += (*q)["id"].get<std::string>();
    return out;
  };
  const auto [unruled, ruled] = split_questions_by_ruling(items(questions));
  EXPECT_EQ(ids(unruled), "1345");
  EXPECT_EQ(ids(ruled), "2");

  OpenMoveSet open;
  // A landed move is not open, so it adds no key. With the set still empty, all four unruled
  // questions fall into the second half of the split.
  add_open_move_key(open, json{{"repo", "r"}, {"from", "y"}, {"state", "landed"}});
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(split_questions_by_open_move(unruled, open).second.size(), 4u);
  add_open_move_key(open, json{{"repo", "r"}, {"from", "x"}, {"state", "queued"}});
  // A move without a state counts as open. Its key repeats the one just added, so the set does not
  // grow.
  add_open_move_key(open, json{{"repo", "r"}, {"from", "x"}});
  // The state is compared by exact case, so "Landed" does not count as landed and z is added. That
  // leaves two keys, x and z.
  add_open_move_key(open, json{{"repo", "r"}, {"from", "z"}, {"state", "Landed"}});
  EXPECT_EQ(open.size(), 2u);
  const auto [live, gone] = split_questions_by_open_move(unruled, open);
  // Questions 1 and 5 come from x, which has an open move. Question 4 does too but is closed, so
  // it goes with question 3, whose branch y has no open move.
  EXPECT_EQ(ids(live), "15");
  EXPECT_EQ(ids(gone), "34");

  // Only question 6 has the kind "env". The first half of the split takes the questions that still
  // need an answer, the second those stopped by their environment.
  const json env = json::array({{{"id", "6"}, {"kind", "env"}, {"question", "?"}}, {{"id", "7"}, {"question", "?"}}});
  const auto [need, stopped] = split_questions_by_environment(pair_questions_with_display({&env[0], &env[1]}));
  ASSERT_EQ(need.size(), 1u);
  ASSERT_EQ(stopped.size(), 1u);
  // The address is compared, not the content: a pair must point at the original question and not
  // at a copy.
  EXPECT_EQ(need[0].first, &env[1]);
  EXPECT_TRUE(stopped[0].second.env);
}

TEST(QuestionRows, CardsButtonsRulingsImportersAndBackendNames) {
  const json questions = json::array({{{"id", "q-1"}, {"repo", "r"}, {"from", "x"}, {"question", "Keep?"}},
                                      {{"id", "q-2"}, {"repo", "r"}, {"from", "x"}, {"question", "Drop?"}},
                                      {{"id", "q-3"}, {"repo", "r"}, {"from", "gone"}, {"question", "Why?"}}});
  // Only the branch x has a move, so the first two questions can show a change number and the
  // third, from "gone", cannot.
  const std::map<MoveKey, json> moves{
      {{"r", "x"}, json{{"repo", "r"}, {"from", "x"}, {"to", "main"}, {"state", "red"}, {"change", 7}}}};
  std::string cards;
  question_cards(cards, pair_questions_with_display({&questions[0], &questions[1], &questions[2]}), moves, true,
                 1'700'000'000);
  // Two matches are expected for the two questions from x, and the "&" in the link is escaped.
  EXPECT_EQ(count_of_text(cards, "#7 <a href=\"/move?repo=r&amp;from=x\">"), 2u);
  EXPECT_TRUE(has(cards, "gone <span class=dim>(no open PR)</span>"));
  EXPECT_LT(cards.find("Keep?"), cards.find("Drop?"));

  std::string buttons;
  // The ruling's text is used twice, as the value that is posted and as the label, and both places
  // need escaping: a raw quote would end the attribute early.
  ruling_buttons(buttons, {"say \"no\"", "<b>"});
  EXPECT_EQ(buttons,
            "<button class=btn name=ruling value=\"say &quot;no&quot;\">say &quot;no&quot;</button>"
            "<button class=btn name=ruling value=\"&lt;b&gt;\">&lt;b&gt;</button>");

  // The id "q-0042" is shown as Q-42, without its leading zeros. The question carries no time
  // field, so the last cell reads "never".
  const auto row = answered_question_row(
      json{{"id", "q-0042"}, {"repo", "a/<b>"}, {"from", "x"}, {"ruling", "yes <i>"}, {"ruled_by", "ann"},
           {"question", "Ship it?"}},
      1'700'000'000);
  EXPECT_EQ(row, (Texts{"<b>Q-42</b> Ship it? <span class=dim>a/&lt;b&gt; x</span>", "yes &lt;i&gt;", "ann", "never"}));

  std::string importers;
  // The second importer has no kind and a number for its title. Both are read as empty text, yet
  // the option is still written, so one malformed entry neither throws nor drops out.
  const json listed = json::array({{{"kind", "gh\"a"}, {"title", "GitHub <Actions>"}}, {{"title", 3}}});
  importer_options(importers, items(listed));
  EXPECT_EQ(importers, "<option value=\"gh&quot;a\">GitHub &lt;Actions&gt;</option><option value=\"\"></option>");

  // A name is kept when it starts with an ASCII letter or digit and goes on with letters, digits,
  // dots, underscores or dashes. A leading dash, an empty or missing name, a space and the
  // non-ASCII "ü" each drop the entry, and the order of the rest is kept.
  const json backends = json::array({{{"name", "build-1"}}, {{"name", "a.b_c"}}, {{"name", "-x"}}, {{"name", ""}},
                                     {{"name", "über"}}, {{"name", "a b"}}, json::object(), {{"name", "9z"}}});
  EXPECT_EQ(valid_backend_names(items(backends)), (Texts{"build-1", "a.b_c", "9z"}));
}

TEST(PageValues, EstimatesCountsProjectsSwitcherAndTokens) {
  // Amounts get three decimals, so 0.12345 becomes $0.123, and a minus sign follows the dollar
  // sign. Whatever is not a JSON number shows a dash, even the string "0.5".
  const struct {
    json value;
    std::string text;
  } dollars[] = {{0.12345, "$0.123"}, {2, "$2.000"}, {-1.5, "$-1.500"}, {"0.5", "—"}, {nullptr, "—"}};
  for (const auto& d : dollars) EXPECT_EQ(estimate_dollars(d.value), d.text) << d.value.dump();
  EXPECT_EQ(text_options(Texts{"a<b", "c"}), "<option value=\"a&lt;b\">a&lt;b</option><option value=\"c\">c</option>");

  // Only a non-negative integer counts as a known value. A negative number, a fraction, a numeric
  // string, a missing key and a null object all read "unknown", which keeps bad data from looking
  // like a real zero.
  const json counts{{"testing", 3}, {"neg", -1}, {"frac", 2.5}, {"text", "3"}};
  EXPECT_EQ(count_or_unknown(&counts, "testing"), "3");
  for (const char* key : {"neg", "frac", "text", "missing"}) EXPECT_EQ(count_or_unknown(&counts, key), "unknown") << key;
  EXPECT_EQ(count_or_unknown(nullptr, "testing"), "unknown");

  // With the repos a and c, the three items of a count whatever their state. When the flag asks
  // for red ones only, "Red" fails the exact match and one is left. The item without a repo is not
  // counted.
  const json moved = json::array({{{"repo", "a"}, {"state", "red"}},
                                  {{"repo", "b"}, {"state", "red"}},
                                  {{"repo", "a"}, {"state", "green"}},
                                  {{"repo", "a"}, {"state", "Red"}},
                                  {{"state", "red"}}});
  const std::vector<std::string_view> repos{"a", "c"};
  EXPECT_EQ(project_item_count(items(moved), repos, false), 3u);
  EXPECT_EQ(project_item_count(items(moved), repos, true), 1u);
  // A project without repos counts nothing; an empty list does not mean every repo.
  EXPECT_EQ(project_item_count(items(moved), {}, false), 0u);

  const std::vector<std::pair<std::string, std::string>> projects{{"demo", "Demo"}, {"a b", "A B"}};
  // The project id becomes the first path segment and is percent-encoded there, "a b" to "a%20b",
  // while the current project is matched on the plain id.
  auto links = project_switch_links(projects, "/queue", std::string("a b"));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].href, "/demo/queue");
  EXPECT_FALSE(links[0].current);
  EXPECT_EQ(links[1].href, "/a%20b/queue");
  EXPECT_EQ(links[1].label, "A B");
  EXPECT_TRUE(links[1].current);
  // The root path adds nothing, so the link is "/demo" without a trailing slash, and without a
  // chosen project no link is current.
  links = project_switch_links(projects, "/", std::nullopt);
  EXPECT_EQ(links[0].href, "/demo");
  EXPECT_FALSE(links[0].current || links[1].current);

  const json tokens = json::array({{{"id", "t1"}, {"who", "ann"}}, {{"id", "t2"}, {"who", "bob"}}, {{"id", "t3"}},
                                   {{"id", "t4"}, {"who", "ann"}}});
  // Whole token objects come back in their original order, and t3, which names nobody, belongs to
  // nobody.
  EXPECT_EQ(your_tokens(tokens, "ann"), (std::vector<json>{tokens[0], tokens[3]}));
}

// The answer of `brain_all` with two tenants, one without a brain yet.
json brain_all_answer(json slice) {
  json answer{{"tenants", json::array({{{"tenant", "acme"}, {"models", json::array()}},
                                       {{"tenant", "b<c"}, {"note", "no brain <yet>"}}})},
              {"pins", json::array({{{"question", "place"}, {"tenant", "acme"}}})}};
  // A null slice leaves the key out instead of storing null, so callers can test a page whose
  // answer has no slice at all.
  if (!slice.is_null()) answer["slice"] = std::move(slice);
  return answer;
}

TEST(OperatorBrainPage, EachPostRunsItsOperationWithItsArguments) {
  // The share is typed in percent and sent as a fraction: " 5 " is trimmed and becomes 0.05, 150
  // is capped at 1.0 and -3 is raised to 0.0. Empty text, "five", "nan" and "0x10" are no plain
  // number, so the share is left out of the arguments while the operation still runs.
  const struct {
    // A form without "do", like the second one, is handled as a pin.
    json form;
    std::string op;
    // Compared as a whole, so extra arguments fail too: a missing reason is sent as an empty
    // string by pin and slice, while unpin drops the reason even when the form has one.
    json args;
    std::string said;
  } posts[] = {
      {{{"do", "pin"}, {"question", "all"}, {"tenant", "all"}, {"why", "hold"}}, "brain_pin",
       {{"question", "all"}, {"tenant", "all"}, {"why", "hold"}}, "Pinned"},
      {{{"question", "place"}, {"tenant", "acme"}}, "brain_pin", {{"question", "place"}, {"tenant", "acme"}, {"why", ""}},
       "Pinned"},
      {{{"do", "unpin"}, {"question", "place"}, {"tenant", "acme"}, {"why", "x"}}, "brain_unpin",
       {{"question", "place"}, {"tenant", "acme"}}, "Unpinned"},
      {{{"do", "slice"}, {"share", " 5 "}, {"why", "w"}}, "brain_slice", {{"why", "w"}, {"share", 0.05}},
       "The evaluation slice is set"},
      {{{"do", "slice"}, {"share", "150"}}, "brain_slice", {{"why", ""}, {"share", 1.0}}, "The evaluation slice is set"},
      {{{"do", "slice"}, {"share", "-3"}}, "brain_slice", {{"why", ""}, {"share", 0.0}}, "The evaluation slice is set"},
      {{{"do", "slice"}, {"share", ""}}, "brain_slice", {{"why", ""}}, "The evaluation slice is set"},
      {{{"do", "slice"}, {"share", "five"}}, "brain_slice", {{"why", ""}}, "The evaluation slice is set"},
      {{{"do", "slice"}, {"share", "nan"}}, "brain_slice", {{"why", ""}}, "The evaluation slice is set"},
      {{{"do", "slice"}, {"share", "0x10"}}, "brain_slice", {{"why", ""}}, "The evaluation slice is set"},
  };
  for (const auto& p : posts) {
    Canned c;
    c.answers["brain_all"] = brain_all_answer(nullptr);
    c.answers[p.op] = json::object();
    const std::string html = operator_brain_at_brain(c.ctx({"admin"}), p.form, true);
    // The operation comes first and the read second, so the page drawn after a post already shows
    // the changed state.
    ASSERT_EQ(c.calls.size(), 2u) << p.form.dump();
    EXPECT_EQ(c.calls[0].first, p.op) << p.form.dump();
    EXPECT_EQ(c.calls[0].second, p.args) << p.form.dump();
    EXPECT_EQ(c.calls[1].first, "brain_all");
    EXPECT_TRUE(has(html, "<p class=ok>" + p.said + ".</p>")) << p.form.dump();
  }
  Canned refused;
  refused.answers["brain_all"] = brain_all_answer(nullptr);
  refused.failures["brain_pin"] = "no <tenant>";
  // The form names neither a question nor a tenant, yet the operation is still called: its error
  // is what the page prints, escaped, above the usual content.
  std::string html = operator_brain_at_brain(refused.ctx({"admin"}), json{{"do", "pin"}}, true);
  EXPECT_TRUE(has(html, "<p class=err>no &lt;tenant&gt;</p>"));
  EXPECT_TRUE(has(html, "Kill switch"));
  // A failed read drops the post's line and shows its own error alone.
  refused.failures["brain_all"] = "brain <down>";
  html = operator_brain_at_brain(refused.ctx({"admin"}), json{{"do", "pin"}}, true);
  EXPECT_TRUE(has(html, "<p class=err>brain &lt;down&gt;</p>"));
  EXPECT_FALSE(has(html, "no &lt;tenant&gt;"));
  EXPECT_FALSE(has(html, "Kill switch"));
}

TEST(OperatorBrainPage, FormsTokenSliceAndTenants) {
  Canned c;
  c.answers["brain_all"] = brain_all_answer(json{{"share", 0.02}});
  std::string html = operator_brain_at_install(c.ctx({"admin"}), json::object(), false, "tok\"1");
  // Without a post the page makes a single call, the read of all brains.
  EXPECT_EQ(c.calls.size(), 1u);
  // The pattern leaves the form tag open, because one of the three forms has a further attribute
  // after its action.
  EXPECT_EQ(count_of_text(html, "<form class=f-bar method=post action=/install/brain"), 3u);
  EXPECT_EQ(count_of_text(html, "<input type=hidden name=csrf value=\"tok&quot;1\">"), 3u);
  // The answer holds only a share of 0.02, with neither "default" nor "set", so the page falls
  // back to a default of 2% and says that the default applies.
  EXPECT_TRUE(has(html, "<p>2% of decisions, the default. A larger share"));
  EXPECT_TRUE(has(html, "Share, % (default 2)"));
  EXPECT_TRUE(has(html, "<button class=btn>Unpin place in acme</button>"));
  EXPECT_TRUE(has(html, "<option value=\"all\">all</option><option value=\"place\">place</option><option "
                        "value=\"duration\">duration</option><option value=\"green\">green</option><option "
                        "value=\"class\">class</option><option value=\"value\">value</option>"));
  // The tenant choices come from the answer, after a fixed "all", and include the tenant that has
  // only a note and no brain.
  EXPECT_TRUE(has(html, "<option value=\"all\">all</option><option value=\"acme\">acme</option><option "
                        "value=\"b&lt;c\">b&lt;c</option>"));
  EXPECT_TRUE(has(html, "<h2 class=tenant>b&lt;c</h2><p class=err>no brain &lt;yet&gt;</p>"));
  EXPECT_TRUE(has(html, std::string(kBrainLead)));
  EXPECT_FALSE(has(html, "class=ok"));

  c.answers["brain_all"] =
      brain_all_answer(json{{"share", 0.05}, {"default", 0.1}, {"set", {{"who", "ops"}, {"why", "<more>"}}}});
  html = operator_brain_at_brain(c.ctx({"admin"}), json::object(), false);
  // The brain variant is given no token, so its forms must not carry an empty hidden field.
  EXPECT_FALSE(has(html, "name=csrf"));
  // Two forms end right after the action. The third, for the slice, has a label there and is
  // matched on the next line.
  EXPECT_EQ(count_of_text(html, "action=/brain>"), 2u);
  EXPECT_TRUE(has(html, "action=/brain aria-label=\"The evaluation slice\">"));
  EXPECT_TRUE(has(html, "5% of decisions, set by ops: &lt;more&gt;"));
  EXPECT_TRUE(has(html, "Share, % (default 10)"));

  // Without a slice in the answer the whole section goes away, rather than showing a share nobody
  // reported.
  c.answers["brain_all"] = brain_all_answer(nullptr);
  html = operator_brain_at_brain(c.ctx({"admin"}), json::object(), false);
  EXPECT_FALSE(has(html, "Evaluation slice"));
}

// The releases page for edges the channel and tenant tables turn on: a pinned
// subscription, a look never made, a tenant that adopted nothing, one whose
// health fails, and a tenant's hostile name.
TEST(OperatorReleasesPage, APinnedChannelAndTenantsThatAdoptedNothing) {
  Canned c;
  // The odd values are deliberate: a look at time 0, a staged 1.4 without its signature fields,
  // and a negative time from landing to live.
  c.answers["update_status"] =
      json{{"running", "1.2"},
           {"next", "1.3"},
           {"channel", {{"subscription", {{"repo", "o/h"}, {"tenant", "acme"}, {"pin", "1.3"}}}, {"seen", {{"looked_at", 0}}}}},
           {"staged", json::array({{{"version", "1.3"}, {"signed", true}, {"verified", true}}, {{"version", "1.4"}}})},
           {"last", {{"at", 951'782'400}, {"from", "1.1"}, {"to", "1.2"}, {"pause_secs", 2}, {"landed_to_live_secs", -4}}}};
  std::vector<std::string> asked;
  OperatorCtx ctx;
  // Any operation other than update_status is answered as a question about one tenant and noted in
  // "asked". The lambda holds references to locals, so the context must not outlive them.
  ctx.op = [&](std::string_view op, const json& args) -> Result<json> {
    if (op == "update_status") return c.answers["update_status"];
    const std::string tenant = args.value("tenant", "");
    asked.push_back(tenant);
    if (tenant == "down") return fail("no health");
    return json{{"pause", nullptr}, {"adoption", {{"adopted", json::array()}, {"engine", "1.2"}}}};
  };
  ctx.tenants = {"acme", "down", "<b>"};
  ctx.now = 951'782'400 + 120;
  const std::string html = operator_releases_page(ctx, json::object());
  // The tenants are asked once each and in order, and the failure of "down" does not stop the one
  // after it.
  EXPECT_EQ(asked, (std::vector<std::string>{"acme", "down", "<b>"}));
  EXPECT_TRUE(has(html, "1.3 alone"));
  EXPECT_FALSE(has(html, "Last look"));
  EXPECT_TRUE(has(html, "<b>1.3</b> <span class=tag>next</span>"));
  EXPECT_TRUE(has(html, "<b>1.4</b></td>"));
  // The instant falls on a leap day, which checks the date arithmetic, and the clock is set 120
  // seconds later, hence "2m ago".
  EXPECT_TRUE(has(html, "2000-02-29 00:00 UTC <span class=dim>2m ago</span>"));
  EXPECT_TRUE(has(html, "new starts paused 2.0 s"));
  // The -4 seconds are shown as zero, since a release cannot go live before it landed.
  EXPECT_TRUE(has(html, "Merged to live</td><td class=\"wrap-ok\">" + format_secs_short(0) + "</td>"));
  // Two lines for three tenants: "down" has no health to report and gets no row.
  EXPECT_EQ(count_of_text(html, "0 checks adopted, 0 cancelled and re-run <span class=dim>by 1.2</span>"), 2u);
  EXPECT_TRUE(has(html, "<b>&lt;b&gt;</b>"));
  EXPECT_FALSE(has(html, "<b>down</b>"));
  EXPECT_FALSE(has(html, "Paused now"));
}

}  // namespace
}  // namespace halvorix::ui
