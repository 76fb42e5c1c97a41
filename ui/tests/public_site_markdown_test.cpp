// The public site's two markdown converters: markdown pages to the site's
// page structure, and finished pages back to markdown.

#include <gtest/gtest.h>

#include <string>

#include "ui/site/md_html.hpp"
#include "ui/site/site_markdown.hpp"
#include "ui/site/site_origin.hpp"

namespace halvorix::ui::public_site_markdown_test {

// Runs small inputs through both converters and compares what comes out. Page tests look for parts
// of the produced main with has, while md_inline, md_table_cells and site_markdown are compared
// whole, so even a changed space fails there. Links tie the two directions together through C:
// md_inline moves an address under C to the origin it is given, and site_markdown puts C in front
// of a link that starts at the root.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
// An owned string, so cases can join it with + to literals; the expected links follow when the
// canonical address changes.
const std::string C(canonical_origin());

TEST(MdToHtml, BlocksMakeTheSitesPageStructure) {
  struct Case {
    std::string markdown;
    std::string main_part;  // a part of `main`
    std::string not_part;   // "" or a part `main` must not hold
  };
  // The less obvious rows: a table without a dash row has no header, so its first row already
  // lands in tbody. An indented line continues a list item with one space, an unindented one ends
  // the list. A fence that is never closed runs to the end of the text and also keeps the empty
  // line after the last break, hence two breaks after "rest".
  const Case cases[] = {
      // A first "## " makes the head followed directly by its sections.
      {"# T\n\n## One\n\ntext\n", "</section><section class=prose-sec><div class=prose><h2 id=\"one\">One</h2><p>text</p>",
       "<div class=prose><section"},
      // A paragraph before the first "## " puts one outer section around everything.
      {"# T\n\nlead\n\n## Two\n", "<section class=prose-sec><div class=prose><p>lead</p><section class=prose-sec>", ""},
      {"#### word\n", "<p>#### word</p>", "<h4"},
      {"| a | b |\n|---|:-:|\n| c | d |\n",
       "<thead><tr><th scope=col>a</th><th scope=col>b</th></tr></thead><tbody><tr><td>c</td><td>d</td></tr></tbody>",
       "<td>---</td>"},
      {"| a |\n| x |\n", "<tbody><tr><td>x</td></tr></tbody>", ""},
      {"1. a\n2. b\n", "<ol><li>a</li><li>b</li></ol>", ""},
      {"3. c\n", "<ol start=3><li>c</li></ol>", ""},
      {"- a\n  more\n", "<ul><li>a more</li></ul>", ""},
      {"- a\nmore\n", "<ul><li>a</li></ul><p>more</p>", ""},
      {"```sh\nx  <y>\n```\nafter\n", "<div class=file><div class=file-tab>sh</div><pre><code>x  &lt;y&gt;\n</code></pre></div><p>after</p>", ""},
      {"```\nrest\n", "<pre><code>rest\n\n</code></pre>", ""},
      {"<!-- a note -->\nkept\n", "<p>kept</p>", "note"},
      {"### Why, and how?\n", "<h3 id=\"why-and-how\">Why, and how?</h3>", ""},
      {"## 2. Set up\n", "<h2 id=\"2-set-up\">", ""},
      {"<b>x</b>\n", "<p>&lt;b&gt;x&lt;/b&gt;</p>", "<b>"},
  };
  for (const Case& c : cases) {
    const MdPage page = md_to_html(c.markdown, "/s");
    EXPECT_TRUE(has(page.main, c.main_part)) << c.markdown << "\n" << page.main;
    // An empty part is found at position 0 of every text, so without this guard the rows that
    // exclude nothing would fail.
    if (!c.not_part.empty()) {
      EXPECT_FALSE(has(page.main, c.not_part)) << c.markdown << "\n" << page.main;
    }
    // Holds for rows without a "# " line too: the head section is written even when there is no
    // title.
    EXPECT_TRUE(page.main.starts_with("<main id=main><section class=phead>")) << page.main;
  }
}

TEST(MdToHtml, TitleAnswerAndDescription) {
  // Two quotes with a paragraph between them join into one answer with a space, and the space
  // after ">" is optional. The page keeps the bold, the description is plain.
  const MdPage page = md_to_html("# The `title`\n> first\n\ntext\n\n>second **bold**\n", "");
  EXPECT_EQ(page.title, "The title");
  EXPECT_EQ(page.description, "first second bold");
  EXPECT_TRUE(has(page.main, "<h1>The title</h1><p class=answer>first second <b>bold</b></p>")) << page.main;

  // 250 characters of words: cut at the last space within 200, no trailing punctuation.
  std::string answer;
  while (answer.size() < 250) answer += "word, ";
  // "word, " is 6 characters, so the last space within 200 is at index 197. Dropping the comma
  // before it leaves 196 bytes, and the ellipsis adds 3.
  const MdPage long_page = md_to_html("# T\n> " + answer + "\n", "");
  EXPECT_TRUE(long_page.description.ends_with("word\u2026")) << long_page.description;
  EXPECT_LE(long_page.description.size(), 200u + 3u);
  // Characters, not bytes: 201 two-byte letters are cut without splitting one.
  const MdPage wide = md_to_html("# T\n> " + [] {
    std::string s;
    for (int i = 0; i < 201; ++i) s += "\xC3\xA9";
    return s;
  }() + "\n", "");
  // With no space to cut at, 200 whole letters stay: 400 bytes, plus 3 for the ellipsis.
  EXPECT_EQ(wide.description.size(), 400u + 3u);
}

TEST(MdInline, CodeLinksBoldAndChips) {
  // An unclosed "**" is closed at the end of the text, but an unclosed link stays as typed. A chip
  // needs the exact word, so "(previews)" is left alone.
  const struct {
    std::string text, origin, html;
  } cases[] = {
      {"[Agents](" + C + "/docs/agents.md)", "/site", "<a href=\"/site/docs/agents\">Agents</a>"},
      {"[Home](" + C + "/index.md)", "/site", "<a href=\"/site/\">Home</a>"},
      {"[Home](" + C + ")", "", "<a href=\"/\">Home</a>"},
      {"[Other](https://example.org/a.md)", "/site", "<a href=\"https://example.org/a.md\">Other</a>"},
      {"a ``` b", "", "a ``` b"},
      {"`<x>` and **b**", "", "<code>&lt;x&gt;</code> and <b>b</b>"},
      {"**open", "", "<b>open</b>"},
      {"(preview, soon)", "", "<span class=\"chip chip-preview\">preview</span> <span class=chip-note>soon</span>"},
      {"(live)", "", "<span class=\"chip chip-live\">live</span>"},
      {"(previews)", "", "(previews)"},
      {"a < b & [x](y", "", "a &lt; b &amp; [x](y"},
  };
  for (const auto& c : cases) EXPECT_EQ(md_inline(c.text, c.origin), c.html) << c.text;
  EXPECT_EQ(md_plain_text("**a** [b](c) `d` [e"), "a b d e");
  // Only the pipe can be escaped: "\|" stays inside its cell as "|", while the backslash in "x\y"
  // is kept.
  EXPECT_EQ(md_table_cells("| a | b\\|c | x\\y |"), (std::vector<std::string>{"a", "b|c", "x\\y"}));
}

TEST(SiteMarkdown, TagRulesOverMain) {
  // Input without a main is converted as well. A skipped element takes its nested tags with it,
  // but a self-closing svg must not start a skip, or the "b" after it would be lost. The first
  // table row gets the dash row below it even when its cells are td, and a line break inside a
  // cell becomes a space because a markdown row is one line.
  const struct {
    std::string html, markdown;
  } cases[] = {
      {"<main><h1>Title</h1><p>A &amp; B</p></main>", "# Title\n\nA & B\n"},
      {"<main><a href=\"/docs\">Docs</a> <a href=\"https://x.org/a\">X</a></main>",
       "[Docs](" + C + "/docs) [X](https://x.org/a)\n"},
      {"<main>a<nav>n<div><b>deep</b></div></nav><form><button>b</button></form><details>d</details><svg><g>s</g></svg>"
       "<script>x</script><style>y</style>b</main>",
       "ab\n"},
      {"<main>a<svg/>b</main>", "ab\n"},
      {"<main><pre><code>a  b</code></pre></main>", "```\na  b\n```\n"},
      {"<table><tr><th>a</th><th>b</th><th>c</th></tr><tr><td>1</td><td>2</td><td>3</td></tr><tr><td>4</td><td>5</td>"
       "<td>6</td></tr></table>",
       "| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |\n| 4 | 5 | 6 |\n"},
      {"<table><tr><td>a|b\nc</td></tr></table>", "| a\\|b c |\n|---|\n"},
      {"<p>x</p>\n\n\n\n<p>y</p>", "x\n\ny\n"},
      {"<main><ul><li>one</li><li>two</li></ul></main>", "- one\n- two\n"},
      {"<main>a</a>b</main>", "a]()b\n"},
      {"<p>unclosed <b", "unclosed\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(site_markdown(c.html), c.markdown) << c.html;
}

}  // namespace halvorix::ui::public_site_markdown_test
