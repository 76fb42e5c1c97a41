// The shared widgets and text helpers as tables of cases: escaping, the
// formats of times and money, the widgets' markup and classes, the searches
// and trims, and the lists read out of answers.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/theme.hpp"
#include "ui/widgets/event_kinds.hpp"
#include "ui/widgets/forms.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/page_buffer.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui::widgets_test {

using nlohmann::json;

// Matches a piece of the markup where spelling out the whole page would be brittle. An empty part
// counts as found, because find returns 0 for it.
bool has(const std::string& html, std::string_view part) { return html.find(part) != std::string::npos; }

// The two escapers differ on one character. html_escape turns the apostrophe into an entity, while
// push_escaped leaves it, and chip_html is expected to behave like the buffer version. Text from
// push_escaped therefore belongs between tags or in double-quoted attributes, not in single-quoted
// ones.
TEST(Escaping, FiveCharactersForTextFourForTheBuffer) {
  // The input counts as raw text even where it already holds an entity: the trailing "&amp;" comes
  // out as "&amp;amp;". Escaping a value twice would thus show entities to the reader.
  EXPECT_EQ(html_escape("a&b<c>d\"e'f &amp;"), "a&amp;b&lt;c&gt;d&quot;e&#39;f &amp;amp;");
  std::string buffer;
  push_escaped(buffer, "it's <b>");
  EXPECT_EQ(buffer, "it's &lt;b&gt;");
  EXPECT_EQ(html_escape("it's <b>"), "it&#39;s &lt;b&gt;");
  EXPECT_EQ(chip_html("red", "it's"), "<span class=\"v v-red\">it's</span>");
  std::string n;
  // push_decimal appends, so both calls write into the same string: first a single "0", as zero
  // still needs a digit, then the twenty digits of the largest 64-bit value.
  push_decimal(n, 0);
  push_decimal(n, UINT64_MAX);
  EXPECT_EQ(n, "018446744073709551615");
  // Encoding goes byte by byte over UTF-8, so ü gives two escapes, C3 and BC. A space becomes %20
  // and not a plus, and the slash is encoded so that it cannot split a path or query value.
  EXPECT_EQ(url_encode_component("a b/ü"), "a%20b%2F%C3%BC");
  EXPECT_EQ(url_encode_component("release-1.2_x~y"), "release-1.2_x~y");
  EXPECT_EQ(err_paragraph("a <b> & c"), "<p class=err>a &lt;b&gt; &amp; c</p>");
}

TEST(Formats, TimesDurationsAndMoney) {
  const uint64_t now = 1'000'000;
  // Zero marks a time that was never set, not an age. The other cases sit on the unit boundaries,
  // such as 59 s against 60 s, and a time 10 s ahead reads as "0s ago", where a plain unsigned
  // subtraction would wrap to a huge age.
  const std::pair<uint64_t, std::string> ago[] = {
      {0, "never"}, {now - 59, "59s ago"}, {now - 60, "1m ago"}, {now - 3600, "1h ago"}, {now - 86400, "1d ago"},
      {now + 10, "0s ago"}};
  for (const auto& [t, text] : ago) EXPECT_EQ(format_ago(t, now), text) << t;
  EXPECT_EQ(format_secs_short(3599), "59m 59s");
  EXPECT_EQ(format_secs_short(3600), "1h 0m");
  // Two units at most and no days: 90061 is 25 * 3600 + 61, so it reads 25h 1m and the last second
  // is dropped.
  EXPECT_EQ(format_secs_short(90061), "25h 1m");
  // The due moment itself already counts as due; only a later time gives a wait.
  EXPECT_EQ(due_in_text(now, now), "due");
  EXPECT_EQ(due_in_text(now + 90, now), "in 1m 30s");
  // Amounts are millionths of a dollar, rounded half up to cents: 4999 stays at 0 cents and 5000
  // gives 1. With 999,995,000 the rounding carries from $999.995 into a new thousand, so it has to
  // happen before the commas are placed.
  const std::pair<uint64_t, std::string> money[] = {{0, "$0.00"},         {4999, "$0.00"},
                                                    {5000, "$0.01"},      {1'234'567'890, "$1,234.57"},
                                                    {999'995'000, "$1,000.00"}};
  for (const auto& [m, text] : money) EXPECT_EQ(format_usd_micros(m), text) << m;
}

TEST(Widgets, MetersTablesAndHeads) {
  // The title keeps the number as given, while the bar's class takes the nearest step of five: 2
  // gives p0, 3 gives p5 and 97 gives p95. Above 100 the class stops at p100, yet the title still
  // says 250%.
  EXPECT_EQ(bar_meter(2, false), "<div class=\"bar-meter\" title=\"2%\"><i class=\"p0\"></i></div>");
  EXPECT_EQ(bar_meter(3, false), "<div class=\"bar-meter\" title=\"3%\"><i class=\"p5\"></i></div>");
  EXPECT_EQ(bar_meter(97, false), "<div class=\"bar-meter\" title=\"97%\"><i class=\"p95\"></i></div>");
  EXPECT_EQ(bar_meter(250, true), "<div class=\"bar-meter\" title=\"250%\"><i class=\"p100 w\"></i></div>");
  // Without rows there is no table at all: only the escaped empty text remains, and neither the
  // label nor the column heads are written.
  EXPECT_EQ(ledger_table("x", {{"A", "", false, false}}, {}, "none <here>"),
            "<div class=\"ledger\"><p class=\"empty\">none &lt;here&gt;</p></div>");
  // The columns' classes and labels are told once on the table; a cell
  // carries only the own classes the stylesheet does not read by place.
  const std::string table = ledger_table("Caps & <x>", {{"A", "", false, false}, {"B", "grow wrap-ok", true, true}},
                                         {{"a1", "b1", "dropped"}, {"a2"}}, "");
  // In data-c a letter is joined to a column number, so r2 and h2 stand for the two flags of
  // column B. Rows need not fit the columns: the third cell of the first row is left out, and the
  // short second row gets no filler cell.
  EXPECT_EQ(table,
            "<div class=\"ledger\" tabindex=\"0\" role=\"region\" aria-label=\"Caps &amp; &lt;x&gt;\"><table "
            "class=\"lt stack\" data-c=\"r2 h2 g2\" style=\"--k2:'B'\"><caption class=\"sr\">Caps &amp; "
            "&lt;x&gt;</caption><thead><tr><th scope=\"col\">A</th><th scope=\"col\" class=\"r hide-s grow "
            "wrap-ok\">B</th></tr></thead><tbody><tr><td>a1</td><td class=\"wrap-ok\">b1</td></tr><tr><td>a2</td></tr>"
            "</tbody></table></div>");
  // A title is one CSS string in the style attribute, whatever it holds.
  EXPECT_TRUE(has(ledger_table("t", {{"A", "", false, false}, {"it's a \\ \"b\"\n<c>", "c-v", false, false}},
                               {{"a", "b"}}, ""),
                  "data-c=\"v2\" style=\"--k2:'it\\'s a \\\\ &quot;b&quot;\\a &lt;c&gt;'\">"));
  // Past the twelfth column a cell names its classes and label itself.
  std::vector<LedgerColumn> wide;
  // Only the thirteenth column has its flag set, so the "r" class can show up nowhere but on that
  // column's own cell.
  for (int i = 1; i <= 13; ++i) wide.push_back({fmt::format("C{}", i), "", i == 13, false});
  const std::string wide_table = ledger_table("w", wide, {std::vector<std::string>(13, "x")}, "");
  EXPECT_TRUE(has(wide_table, "--k12:'C12'\">")) << wide_table;
  EXPECT_TRUE(has(wide_table, "<td>x</td><td class=\"r\" data-k=\"C13\">x</td></tr>")) << wide_table;
  // Empty parts are skipped, so there is no stray separator, and no question mark when nothing is
  // left. The parts are joined with an entity, so the result is ready for an attribute and must
  // not be escaped again.
  EXPECT_EQ(url_with_query("/p", {"", "a=1", ""}), "/p?a=1");
  EXPECT_EQ(url_with_query("/p", {"", ""}), "/p");
  EXPECT_EQ(url_with_query("/p", {"a=1", "b=2"}), "/p?a=1&amp;b=2");
  // Only the title is escaped. The lead goes in as markup, so a caller has to escape any plain
  // text inside it first.
  EXPECT_EQ(main_head("A<b", "<i>lead</i>", ""),
            "<div class=\"main-head\"><div><h1>A&lt;b</h1><p><i>lead</i></p></div><div class=\"head-actions\"></div></div>");
  EXPECT_EQ(kpi_row({}), "<div class=\"kpis\"></div>");
}

TEST(Widgets, ChipsSpansPanelsAndForms) {
  // A known word may be shown under another one, as "landed" becomes "merged". The match is
  // case-sensitive: "Red" with a capital is unknown, and keeps its own text in the waiting colour.
  const std::pair<std::string, std::string> chips[] = {
      {"landed", "<span class=\"v v-merged\">merged</span>"},
      {"judged nothing", "<span class=\"v v-wait\">no result</span>"},
      {"Red", "<span class=\"v v-wait\">Red</span>"},
      {"judging", "<span class=\"v v-run\">running</span>"}};
  for (const auto& [word, html] : chips) EXPECT_EQ(state_chip(word), html) << word;
  EXPECT_EQ(move_span("feature<1>", "main"),
            "<span class=\"move\">feature&lt;1&gt;<span class=\"to\">→</span>main</span>");
  // The log holds a closing pre tag. Unescaped, it would end the panel early and let the rest of
  // the log be read as markup.
  const std::string panel = log_file_panel("x", "d", "", "a</pre>b");
  EXPECT_EQ(panel.find("failed"), std::string::npos);
  EXPECT_NE(panel.find("a&lt;/pre&gt;b"), std::string::npos);
  // An unknown kind falls back to its bare code, so an event still gets a readable label when the
  // table has no sentence for it.
  EXPECT_EQ(event_kind_label("no.such"), "<code>no.such</code>");
  EXPECT_EQ(event_kind_label("move.red"), "<b>A PR&#39;s checks failed</b> <code>move.red</code>");
  EXPECT_EQ(text_field("q", "Find", "a\"b'", "p", true, true),
            "<label class=\"f-field f-inline f-grow\"><span class=\"f-label\">Find</span><input class=\"f-control\" "
            "type=\"search\" name=\"q\" value=\"a&quot;b'\" placeholder=\"p\"></label>");
  // A current value that is not among the options marks none of them, which leaves the choice of
  // what to show to the browser.
  EXPECT_EQ(select_field("t", "T", {{"a", "A"}, {"b", "B"}}, "c", false).find("selected"), std::string::npos);
  // The icon is hidden from screen readers, so the title has to appear again as the aria-label.
  // With nullopt as the last argument nothing follows the icon.
  EXPECT_EQ(toggle_button("n", "v", "*", "T", "k", false, std::nullopt),
            "<button class=\"f-toggle k\" type=\"submit\" name=\"n\" value=\"v\" aria-label=\"T\" title=\"T\" "
            "aria-pressed=\"false\"><span class=\"f-icon\" aria-hidden=\"true\">*</span></button>");
  EXPECT_EQ(count_badge(0), "<span class=\"f-count\">0</span>");
  EXPECT_EQ(filter_bar("/x", "L", {}, "", "Go"),
            "<form class=\"f-bar\" method=\"get\" action=\"/x\" aria-label=\"L\"><button class=\"btn "
            "f-button\">Go</button></form>");
  EXPECT_EQ(disclosure("", "S", "B"), "<details class=\"f-disclosure \"><summary>S</summary>B</details>");
}

TEST(Texts, TrimsSearchesAndReasons) {
  // Trimming follows Unicode white space, so the no-break and the ideographic space go. The
  // zero-width space in the next case is not white space by that standard and stays.
  EXPECT_EQ(ui_trim_text("\u00a0 x \u3000"), "x");
  EXPECT_EQ(ui_trim_text("\u200bx"), "\u200bx");
  // The suffix is cut until it no longer matches: "a again again", then "a again", then "a".
  EXPECT_EQ(strip_trailing_repeats("a again again", " again"), "a");
  EXPECT_EQ(strip_trailing_repeats("a.html.html", ".html"), "a");
  EXPECT_EQ(trim_char("--a-b--", "-"), "a-b");
  // The search keeps its position between calls. Each call returns a half-open byte range and goes
  // on behind it, and an empty result means the text is used up.
  SubstrSearch s{"abcabc", "bc"};
  EXPECT_EQ(substr_search_next(s), (std::pair<size_t, size_t>{1, 3}));
  EXPECT_EQ(substr_search_next(s), (std::pair<size_t, size_t>{4, 6}));
  EXPECT_FALSE(substr_search_next(s));
  // An empty needle matches at each character boundary, here bytes 0, 1 and 3, but not at 2, which
  // lies inside é. The loop ends only because the search gives nothing after the match at the end.
  SubstrSearch empty{"aé", ""};
  size_t matches = 0;
  while (substr_search_next(empty)) ++matches;
  EXPECT_EQ(matches, 3u);  // before a, before é, at the end
  // Offsets count bytes, not characters: é fills bytes 1 and 2, y is byte 3, and the second é
  // fills 4 and 5.
  SubstrSearch ch{"xéyé", "é"};
  EXPECT_EQ(char_search_next(ch), (std::pair<size_t, size_t>{1, 3}));
  EXPECT_EQ(char_search_next(ch), (std::pair<size_t, size_t>{4, 6}));
  // The order is by bytes, so the capital B comes before the small letters and a prefix before the
  // longer word. The input is exactly reversed, so no word can stay where it is.
  std::vector<std::string_view> words{"abc", "ab", "a", "B"};
  sort_strs_insertion(words);
  EXPECT_EQ(words, (std::vector<std::string_view>{"B", "a", "ab", "abc"}));
  // Either lead-in is cut, or both in turn, and then the first character is raised by Unicode
  // rules. The result can have more letters than the input, as ß becomes SS.
  const std::pair<std::string, std::string> reasons[] = {{"placement: not started: no backend has room", "No backend has room"},
                                                         {"not started: waiting", "Waiting"},
                                                         {"placement: x", "X"},
                                                         {"éclair", "Éclair"},
                                                         {"ß", "SS"},
                                                         {"", ""}};
  for (const auto& [in, out] : reasons) EXPECT_EQ(reason_sentence(in), out) << in;
  // An empty title and one that is not a string both give nothing, not even the space that a real
  // chip starts with.
  EXPECT_EQ(project_chip(json{{"project_title", ""}}), "");
  EXPECT_EQ(project_chip(json{{"project_title", 3}}), "");
  EXPECT_EQ(project_chip(json{{"project_title", "A<"}}), " <span class=\"pchip\" title=\"Project\">A&lt;</span>");
  EXPECT_EQ(byte_prefix("0123456789abc", 7), "0123456");
  // The text comes back whole at seven bytes, one over the limit, so the limit is not a hard bound
  // for text outside ASCII.
  EXPECT_EQ(byte_prefix("abcdeé", 6), "abcdeé");  // the cut would split é
  EXPECT_EQ(lower_case("ÉCLAIR Ab"), "éclair ab");
}

TEST(Lists, SelectionsFencesAndApprovers) {
  EXPECT_TRUE(collect_json_strs(json()).empty());
  EXPECT_TRUE(collect_json_strs(json::object()).empty());
  // Elements that are not strings are skipped. The result holds views into the JSON, which is a
  // temporary here, so the comparison has to stay within the same expression.
  EXPECT_EQ(collect_json_strs(json{"a", 1, "b"}), (std::vector<std::string_view>{"a", "b"}));
  // The owner must match exactly: a longer name and a capital letter both fail. An entry without a
  // backend is kept as an empty name.
  const json backends = json::array({{{"owner", "halvorix"}, {"backend", "b1"}},
                                     {{"owner", "halvorix-x"}, {"backend", "b2"}},
                                     {{"owner", "Halvorix"}, {"backend", "b3"}},
                                     {{"owner", "halvorix"}}});
  // get_ref throws if the value is not an array. The views returned point into `backends`, which
  // outlives them.
  EXPECT_EQ(install_backend_names(backends.get_ref<const json::array_t&>()),
            (std::vector<std::string_view>{"b1", ""}));
  EXPECT_FALSE(prefixed_form_fields("f", "x"));
  EXPECT_EQ(prefixed_form_fields("f_", "x")->first, "");
  // The fence lines are dropped along with what they enclose, an indented closing fence counts
  // too, and the final newline adds no empty last line.
  EXPECT_EQ(lines_outside_fences("one\n```\ntwo\nthree\n  ```\nfour\n"),
            (std::vector<std::string_view>{"one", "four"}));
  EXPECT_EQ(lines_outside_fences("a\r\nb"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(move_link("o/r", "a b"), "/move?repo=o%2Fr&amp;from=a%20b");
  EXPECT_EQ(ci_owners_text(json{{"ci", json::array()}, {"owners", {"x"}}}), "a person");
  // Owners get an @ in front unless the name already contains one, as team@org does. The text is
  // not escaped, as "b<" shows, so that is left to whoever puts it into a page.
  EXPECT_EQ(ci_owners_text(json{{"ci", {".ci/"}}, {"owners", {"a", "b<", "team@org"}}}),
            "a maintainer or @a, @b<, team@org");
  EXPECT_EQ(ci_owners_text(json{{"ci", {".ci/"}}}), "a maintainer");
}

TEST(Theme, CookiesAndThePinnedPage) {
  const std::string page = "<html lang=en><body>" + theme_button(Theme::system) + theme_button(Theme::system);
  // A missing cookie and an unknown value both mean the system theme, which leaves the page
  // unchanged byte for byte.
  EXPECT_EQ(apply_theme(page, theme_from_cookie(std::nullopt)), page);
  EXPECT_EQ(apply_theme(page, theme_from_cookie("hvx_theme=blue")), page);
  const std::string dark = apply_theme(page, theme_from_cookie("a=1; hvx_theme=dark"));
  EXPECT_TRUE(dark.starts_with("<html lang=en data-theme=dark>"));
  // The button names the current mode but submits the next one: on a dark page it sends "system".
  EXPECT_NE(dark.find("data-mode=dark name=to value=system aria-label=\"Theme: Dark. Switch to System.\">Dark"),
            std::string::npos);
  // Only the first switch is rewritten.
  EXPECT_NE(dark.find(theme_button(Theme::system)), std::string::npos);
  EXPECT_EQ(theme_from_cookie("hvx_theme=Light"), Theme::system);
  EXPECT_EQ(theme_from_cookie("hvx_theme=light x"), Theme::system);
  EXPECT_EQ(theme_from_cookie(" hvx_theme=light"), Theme::light);
  // An html tag that carries a class of its own is left as it is, even when dark is asked for.
  EXPECT_EQ(apply_theme("<html lang=en class=night>", Theme::dark), "<html lang=en class=night>");
  // Max-Age is in seconds: 365 * 86,400 = 31,536,000, a year of 365 days.
  EXPECT_EQ(theme_cookie(Theme::dark), "hvx_theme=dark; Path=/; Max-Age=31536000; SameSite=Lax");
  const std::string marks = brand_mark_svg();
  EXPECT_TRUE(marks.starts_with("<svg class=\"mark mark-on-light\" aria-hidden=\"true\" focusable=\"false\" xmlns="));
  EXPECT_NE(marks.find("<svg class=\"mark mark-on-dark\""), std::string::npos);
}

TEST(EventKinds, SentencesWithoutTheirFullStop) {
  // The count is pinned, so adding or removing an event kind means changing this number as well.
  EXPECT_EQ(event_kinds().size(), 80u);
  EXPECT_EQ(event_kind_text("move.red"), "A PR's checks failed");
  EXPECT_EQ(event_kind_text("digest.daily"), "The daily summary");
  EXPECT_FALSE(event_kind_text("MOVE.RED"));
  EXPECT_FALSE(event_kind_text("move.red "));
  EXPECT_FALSE(event_kind_text(""));
}

TEST(Scope, RetainKeepsElementsWithoutARepo) {
  ProjectScope one{ProjectScope::Kind::one, "web", {"acme/web", "acme/api"}, ""};
  // Only an element whose repo is a string outside the scope is removed. A missing repo or a
  // number gives nothing to compare, so those elements stay.
  json list = json::array({{{"repo", "acme/web"}}, {{"repo", "acme/cli"}}, {{"x", 1}}, {{"repo", 3}}});
  retain_in_scope(list, one);
  EXPECT_EQ(list, json::array({{{"repo", "acme/web"}}, {{"x", 1}}, {{"repo", 3}}}));
  ProjectScope missing{ProjectScope::Kind::not_found, "x", {}, "gone"};
  // This scope lists no repos, so acme/web goes too. The list is the one already cut above, not a
  // fresh one.
  retain_in_scope(list, missing);
  EXPECT_EQ(list, json::array({{{"x", 1}}, {{"repo", 3}}}));
  // A negative number reads as 0 instead of wrapping to a huge unsigned value.
  EXPECT_EQ(json_u64_field(json{{"n", -3}}, "n"), 0u);
  EXPECT_EQ(json_u64_field(json{{"n", 7}}, "n"), 7u);
  EXPECT_EQ(theme_of_cookie_piece(" hvx_theme=dark"), Theme::dark);
  // For an unknown value this gives an empty result, whereas theme_from_cookie turns the same case
  // into the system theme.
  EXPECT_FALSE(theme_of_cookie_piece("hvx_theme=Dark"));
}

}  // namespace halvorix::ui::widgets_test
