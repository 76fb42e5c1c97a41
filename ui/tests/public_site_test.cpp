// The public site: its page shell and head, the answers of `site_page`, the
// machine-readable files and the static export. Functions that take the
// origin of the site's own links are called with it; the process-wide origin
// is set only in a child process.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "ui/assets/assets.hpp"
#include "ui/site/site_files.hpp"
#include "ui/site/site_head.hpp"
#include "ui/site/site_origin.hpp"
#include "ui/site/site_pages.hpp"
#include "ui/site/site_shell.hpp"

namespace halvorix::ui::public_site_test {

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
// The search resumes one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa". The part must not be empty, or every position would count.
size_t count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
const std::string C(canonical_origin());

TEST(SiteShell, StoredLinksAreRewrittenAgainstThePagesDirectory) {
  // Targets are resolved from the directory "docs". Steps above the root stop there, so
  // "../../../../x" becomes "/o/x". The .html ending goes and a fragment stays, but a bare "#" is
  // dropped. Index becomes "/" at the root alone; inside docs it keeps its name. Assets are given
  // from the root without the origin, and links with a scheme or just a fragment pass through
  // untouched.
  const struct {
    std::string_view target, origin, out;
  } cases[] = {
      {"glossary", "/o", "/o/docs/glossary"},
      {"../cost.html#x", "/o", "/o/cost#x"},
      {"./index.html", "/o", "/o/docs/index"},
      {"../index.html", "/o", "/o/"},
      {"../../../../x", "/o", "/o/x"},
      {"/assets/site.css", "/o", "/assets/site.css"},
      {"../assets/a.png#f", "https://h.test", "/assets/a.png#f"},
      {"#top", "/o", "#top"},
      {"mailto:a@b", "/o", "mailto:a@b"},
      {"https://x.org/a.html", "/o", "https://x.org/a.html"},
      {"page#", "/o", "/o/docs/page"},
      {"/docs.html", "", "/docs"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_site_link(c.target, "docs", c.origin), c.out) << c.target;

  // The page is /docs/agents, so "glossary" must resolve beside it as /docs/glossary and not below
  // it. The stored header is there to be replaced by the shared one.
  const SitePage page{"/docs/agents",
                      "<html><head><title>T</title></head><body><header class=\"bar\">old</header><main><a "
                      "href=\"glossary\">g</a><a href=\"open",
                      "/docs"};
  const std::string doc = stored_page(page, "/o");
  EXPECT_FALSE(has(doc, ">old<"));
  EXPECT_TRUE(has(doc, "<a href=\"/o/docs/glossary\">g</a>")) << doc;
  EXPECT_TRUE(doc.ends_with("<a href=\"/o/docs/open")) << doc;  // an unclosed href takes the rest
}

TEST(SiteShell, HeaderAndFooterFollowTheOrigin) {
  const std::string site = site_header("/docs", "/site");
  EXPECT_TRUE(has(site, "<a class=wm href=\"/site/\""));
  EXPECT_TRUE(has(site, "<a href=\"/site/docs\" aria-current=page>Docs</a>")) << site;
  // A second mark would tell a screen reader that the visitor is on two pages at once.
  EXPECT_EQ(count(site, "aria-current"), 1u);
  EXPECT_TRUE(has(site, "<a class=btn href=\"/site/app/signin\">Sign in</a>"));
  // Under the canonical origin the sign-in link goes to the console's own address instead of
  // origin plus /app/signin.
  EXPECT_TRUE(has(site_header("", C), "href=\"" + std::string(console_signin_address()) + "\">Sign in"));
  // An empty origin has to give "/" and not an empty href, which a browser would resolve to the
  // current page.
  EXPECT_TRUE(has(site_header("", ""), "<a class=wm href=\"/\""));
  EXPECT_TRUE(has(site_footer(""), "<a class=wm href=\"/\""));
  EXPECT_TRUE(has(site_footer("/site"), "<a href=\"/site/brand\">Brand kit</a>"));
  // {site} anywhere in a generated page becomes the origin.
  const std::string doc = site_layout("T", "D", "<main><a href=\"{site}/x\">x</a></main>", "", "/x", "/o");
  EXPECT_TRUE(has(doc, "<a href=\"/o/x\">x</a>"));
  EXPECT_FALSE(has(doc, "{site}"));
}

TEST(SiteNav, OnlyTheCurrentEntryIsMarked) {
  const std::vector<NavEntry> nav{{"A", "/a"}, {"B", "/b"}};
  EXPECT_EQ(site_header_links(nav, "https://h", "/b"), "<a href=\"https://h/a\">A</a><a href=\"https://h/b\" aria-current=page>B</a>");
  // The path "/blog/x" begins with the characters of "/b", so comparing bare prefixes would mark B
  // here.
  EXPECT_EQ(site_header_links(nav, "https://h", "/blog/x"), "<a href=\"https://h/a\">A</a><a href=\"https://h/b\">B</a>");
  EXPECT_EQ(site_footer_links(nav, ""), "<a href=\"/a\">A</a><a href=\"/b\">B</a>");
  EXPECT_EQ(site_base_address(), C);
}

TEST(SiteHead, SharedTagsAreWrittenOnceAfterThePagesOwn) {
  // The page's own tags mix double, single and missing quotes, because a shared tag has to be
  // recognised in each form before it can be taken out. One left behind would raise the counts
  // below to 2.
  const std::string doc =
      "<html><head><title>Own</title><meta name=\"description\" content=\"Said\"><link rel=\"stylesheet\" "
      "href=\"/s.css\"><meta property=\"og:title\" content=\"old\"><meta name=\"twitter:card\" content=\"x\">"
      "<link rel=\"canonical\" href=\"old\"><link rel='icon' href=\"a\"><meta name=theme-color content=red>"
      "<meta name=\"robots\" content=\"all\"></head><body></body></html>";
  const std::string out = site_head("/docs/agents", doc, true);
  for (std::string_view tag : {"og:title", "twitter:card", "rel=\"canonical\"", "theme-color", "rel=\"manifest\""})
    EXPECT_EQ(count(out, tag), 1u) << tag;
  // The page's robots tag is removed even though this page may be indexed; no new one is written
  // in its place.
  EXPECT_FALSE(has(out, "content=\"old\"") || has(out, "href=\"old\"") || has(out, "robots"));
  // The stylesheet is not a shared tag, so it stays where it was and the shared block starts right
  // after it.
  EXPECT_TRUE(has(out, "<link rel=\"stylesheet\" href=\"/s.css\"><meta name=\"theme-color\""));
  EXPECT_TRUE(has(out, "<link rel=\"canonical\" href=\"" + C + "/docs/agents\">"));
  // The sharing title and description are taken from the page's own title and description, not
  // from its old og tags.
  EXPECT_TRUE(has(out, "og:title\" content=\"Own\"") && has(out, "og:description\" content=\"Said\""));
  EXPECT_TRUE(has(out, "og:image\" content=\"" + C + "/assets/og/default.png\""));  // no og/docs-agents.png

  // The card's file name follows the path, with "/" using home. A path without a card of its own,
  // such as /docs, gets default.png.
  const struct {
    std::string_view path, card;
  } cards[] = {{"/", "og/home.png"}, {"/how-it-works", "og/how-it-works.png"}, {"/docs", "og/default.png"}};
  for (const auto& c : cards)
    EXPECT_TRUE(has(site_head(c.path, "<head></head>", true), fmt::format("{}/assets/{}\"", C, c.card))) << c.path;

  // Tag names are matched with their case: "Description" does not count as a description, so the
  // site-wide sentence is used. Without a title element the product's name is the title.
  const std::string other_case = site_head("/x", "<head><meta name=\"Description\" content=\"no\"></head>", true);
  EXPECT_TRUE(has(other_case, "og:description\" content=\"Push. Green. Merged.\""));
  EXPECT_TRUE(has(other_case, "og:title\" content=\"Halvorix\""));

  // With false as the last argument the page is kept out of search: noindex is added, and neither
  // a canonical address nor sharing tags are written.
  const std::string hidden = site_head("/404", "<head><title>x</title></head>", false);
  EXPECT_TRUE(has(hidden, "<meta name=\"robots\" content=\"noindex\">"));
  EXPECT_FALSE(has(hidden, "canonical") || has(hidden, "og:"));
  // Without a head there is no place to write the tags, so the text comes back unchanged.
  EXPECT_EQ(site_head("/", "<p>no head</p>", true), "<p>no head</p>");

  const std::string home = site_head("/", "<head></head>", true);
  const size_t ld = home.find("<script type=\"application/ld+json\">");
  // Has to stop the test here: npos + 35 wraps round to 34, and the substr below would cut from an
  // unrelated place.
  ASSERT_NE(ld, std::string::npos);
  // 35 is the length of the opening script tag, so the cut starts at the first character of the
  // JSON and ends before the closing tag.
  const std::string json = home.substr(ld + 35, home.find("</script>", ld) - ld - 35);
  // A "<" inside a value could form a closing script tag and end the element in the middle of the
  // data.
  EXPECT_FALSE(has(json, "<"));
  const auto data = nlohmann::json::parse(json);
  EXPECT_EQ(data["@graph"][0]["@id"], C + "/#software");
  EXPECT_EQ(data["@graph"][1]["email"], std::string(contact_address()));
  // A quoted value runs to the same kind of quote that opened it, so the double quote and the ">"
  // inside single quotes belong to it. A missing attribute is nullopt, which a caller can tell
  // from an empty value.
  EXPECT_EQ(tag_attr("<a x=1 href='q\">z'>", "href"), "q\">z");
  EXPECT_EQ(tag_attr("<a href=plain>", "href"), "plain");
  EXPECT_EQ(tag_attr("<a>", "href"), std::nullopt);
}

TEST(SitePage, PathsAreNormalisedBeforeTheyAreLookedUp) {
  const std::string home = site_page("/", C).body;
  const std::string docs = site_page("/docs", C).body;
  // The query, the .html ending and a slash at the end are dropped before the lookup, in
  // combination too, as in "/index.html/". The bare "/index" is no page, and "//" is not shortened
  // to "/".
  const struct {
    std::string_view path;
    const std::string* body;  // null: not found
  } cases[] = {{"/index.html", &home}, {"/index.html/", &home}, {"/?x=1", &home}, {"/index", nullptr},
               {"//", nullptr},        {"/docs/", &docs},       {"/docs.html", &docs}, {"/docs?a=b", &docs},
               {"/nothing", nullptr},  {"/nothing.md", nullptr}};
  for (const auto& c : cases) {
    const SiteAnswer a = site_page(c.path, C);
    if (c.body) {
      EXPECT_EQ(a.status, 200) << c.path;
      EXPECT_EQ(a.body, *c.body) << c.path;
    } else {
      EXPECT_EQ(a.status, 404) << c.path;
      // Holds for "/nothing.md" too: a missing page is answered in HTML even when markdown was
      // asked for.
      EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
      EXPECT_TRUE(has(a.body, "<meta name=\"robots\" content=\"noindex\">")) << c.path;
    }
  }
}

TEST(SitePage, MarkdownFormsAndPageFaces) {
  const SiteAnswer docs_md = site_page("/docs.md", C);
  EXPECT_EQ(docs_md.content_type, "text/markdown; charset=utf-8");
  const auto table = site_page_table();
  // The row is dereferenced below, so the table has to hold /docs. The table is kept in a local
  // because the iterator points into it.
  const auto docs_row = std::find_if(table.begin(), table.end(), [](const SitePage& p) { return p.path == "/docs"; });
  // The .md form of this page is its stored text, byte for byte, not a conversion of the drawn
  // page.
  EXPECT_EQ(docs_md.body, docs_row->body);

  const std::string how = site_page("/how-it-works.md", C).body;
  EXPECT_TRUE(how.starts_with("# How it works\n")) << how;
  EXPECT_TRUE(has(how, "\n\n## 1. Push\n\n")) << how;
  // The shell around the page must not reach the markdown: neither the skip link nor the menu
  // button.
  EXPECT_FALSE(has(how, "<h2") || has(how, "Skip to content") || has(how, "Menu")) << how;
  EXPECT_TRUE(has(site_page("/brand.md", C).body, "## Colour"));
  // Taking .md off "/.md" leaves "/", so both addresses name the home page.
  EXPECT_EQ(site_page("/index.md", C).body, site_page("/.md", C).body);

  EXPECT_TRUE(site_page("/docs", C).body.starts_with("<!doctype html><html lang=en class=night>"));
  EXPECT_TRUE(site_page("/", C).body.starts_with("<!doctype html>\n<html lang=\"en\">"));
  EXPECT_TRUE(has(site_page("/docs", C).body, "<a href=\"" + C + "/docs\" aria-current=page>Docs</a>"));

  // 303 makes the browser fetch the new address with GET. The place depends on the origin passed
  // in: the console's address for the canonical one, otherwise the origin followed by /app/signin.
  const struct {
    std::string_view origin, location;
  } signins[] = {{C, console_signin_address()}, {"/site", "/site/app/signin"}, {"", "/app/signin"}};
  for (const auto& s : signins)
    for (std::string_view path : {"/login", "/signin"}) {
      const SiteAnswer a = site_page(path, s.origin);
      EXPECT_EQ(a.status, 303);
      EXPECT_TRUE(a.body.empty());
      EXPECT_EQ(a.location, std::string(s.location)) << s.origin;
    }
  for (std::string_view path : {"/api/openapi.json", "/mcp/tools.json", "/schema/ci.json", "/facts.json"}) {
    const SiteAnswer a = site_page(path, C);
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
    EXPECT_TRUE(a.body.ends_with("}\n")) << path;
    // accept reports broken JSON as false where parse would throw, so the failing path is still
    // printed.
    EXPECT_TRUE(nlohmann::json::accept(a.body)) << path;
  }
  EXPECT_EQ(site_page("/favicon.ico", C).body, std::string(asset_by_name("icons/favicon.ico")->bytes));
}

TEST(SitePage, TheOriginIsSetOnceWithoutItsTrailingSlashes) {
  // The call that fixes the origin for the process is trim_trailing_slashes: the first call wins,
  // and the later "/site" changes nothing. The check runs in the child, so its exit code is all
  // the parent gets to see.
  EXPECT_EXIT(
      {
        trim_trailing_slashes("https://elsewhere.test//");
        trim_trailing_slashes("/site");
        std::exit(site_origin() == "https://elsewhere.test" && sign_in_address() == "https://elsewhere.test/app/signin"
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Reading the origin fixes it as well. A set after the first read has no effect, so a program
  // has to set its origin before anything asks for it.
  EXPECT_EXIT(
      {
        (void)site_origin();
        trim_trailing_slashes("/site");
        std::exit(site_origin() == canonical_origin() && sign_in_address() == console_signin_address() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SiteFiles, MachineReadableFiles) {
  const std::string sitemap = site_page("/sitemap.xml", C).body;
  const auto paths = site_paths();
  // Stops the test when the list has another length, as front and back below need a filled one. A
  // new page means raising this number, the two counts of 26 below and the size of the export.
  ASSERT_EQ(paths.size(), 26u);
  EXPECT_EQ(paths.front(), "/");
  EXPECT_EQ(paths.back(), "/brand");
  EXPECT_EQ(sitemap.find("<urlset"), sitemap.find('\n') + 1);
  // Everything before the first entry takes exactly 100 bytes, so a change to the lines above it
  // shows here.
  EXPECT_EQ(sitemap.find("  <url>"), 100u);
  EXPECT_EQ(count(sitemap, "<loc>"), 26u);
  EXPECT_FALSE(has(sitemap, ".md<") || has(sitemap, ".html<"));
  size_t at = 0;
  for (const std::string& p : paths) {
    // The search goes on from the previous hit, which also checks the order: an entry placed
    // before its predecessor is not found. The closing tag keeps /docs from matching /docs/agents.
    at = sitemap.find("<loc>" + C + p + "</loc>", at);
    ASSERT_NE(at, std::string::npos) << p;
  }

  const std::string full = site_page("/llms-full.txt", C).body;
  EXPECT_TRUE(full.starts_with(llms_document()));
  EXPECT_EQ(count(full, "\nSource: "), 26u);
  EXPECT_TRUE(has(full, "\n\n---\n\nSource: " + C + "/\n\n# "));

  const std::string manifest = site_page("/site.webmanifest", C).body;
  // Compact JSON with its keys in alphabetical order, which is why background_color comes first
  // and theme_color last.
  EXPECT_FALSE(has(manifest, "\n") || has(manifest, ": "));
  EXPECT_TRUE(manifest.starts_with("{\"background_color\":\"#16150F\""));
  EXPECT_TRUE(manifest.ends_with("\"theme_color\":\"#16150F\"}"));

  const std::string robots = robots_document();
  EXPECT_TRUE(robots.starts_with("# Everyone is welcome, including AI crawlers.\nUser-agent: *\nAllow: /\n\nUser-agent: GPTBot\n"));
  EXPECT_TRUE(robots.ends_with("\nUser-agent: CCBot\nAllow: /\n\nSitemap: " + C + "/sitemap.xml\n"));
  const std::string redirects = redirects_document();
  // A comment on the very first line has no line break before it, so the starts_with adds the 1
  // that the count misses.
  EXPECT_EQ(count(redirects, "\n#") + redirects.starts_with("#"), 4u);
  // The splat stands for what the star matched, so /app/x goes to /x on the console's host and the
  // /app part is dropped.
  EXPECT_TRUE(has(redirects, "\n/app/* https://app.halvorix.dev/:splat 301\n"));
  EXPECT_FALSE(has(redirects, "dev/app"));
}

TEST(SiteFiles, TheExportHoldsEveryPageTwiceThenTheRootFiles) {
  const auto files = site_export(C);
  // 26 pages as HTML and markdown make 52 files, and 10 root files make 62. The test stops on
  // another size because the indexes below rely on it.
  ASSERT_EQ(files.size(), 62u);
  EXPECT_EQ(files[0].name, "index.html");
  EXPECT_EQ(files[1].name, "index.md");
  std::set<std::string> names;
  for (const auto& f : files) {
    names.insert(f.name);
    EXPECT_FALSE(f.bytes.empty()) << f.name;
  }
  // The set drops repeated names, so 62 here means that no file overwrites another.
  EXPECT_EQ(names.size(), 62u);
  EXPECT_TRUE(names.count("docs/agents.html") && names.count("docs/agents.md") && names.count("brand.html"));
  const std::string_view tail[] = {"llms.txt",    "llms-full.txt", "robots.txt", "sitemap.xml",      "favicon.ico",
                                   "favicon.svg", "apple-touch-icon.png", "site.webmanifest", "404.html", "_redirects"};
  // The root files start at 52, after the 26 pairs; that puts 404.html, the ninth of them, at
  // index 60.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(files[52 + i].name, tail[i]);
  EXPECT_EQ(files[60].bytes, site_not_found_page(C).body);
  EXPECT_TRUE(has(files[60].bytes, "<meta name=\"robots\" content=\"noindex\">"));
  // Every page links to the canonical host; no stored page keeps a relative link.
  for (const auto& f : files)
    if (f.name.ends_with(".html") && f.name != "404.html") {
      // 404.html is left out of this loop because a page marked noindex carries no canonical link.
      EXPECT_FALSE(has(f.bytes, "href=\"index.html\"") || has(f.bytes, "href=\"../")) << f.name;
      EXPECT_TRUE(has(f.bytes, "<link rel=\"canonical\"")) << f.name;
    }
}

}  // namespace halvorix::ui::public_site_test
