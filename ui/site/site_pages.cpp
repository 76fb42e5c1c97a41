/*
 * Answers a request path of the public site from data compiled into the program. `site_page` first
 * brings the path to its plain form, then asks `fixed_answer` for pages, redirects, documents and
 * icons, then tries the path as a page's markdown form, and falls back to the not-found page. The
 * page table is built once from `kRows` and shared by the lookups and the path list. Whether a
 * page is stored HTML or markdown is read from the start of its body, and that decides how it is
 * rendered.
 */
#include "ui/site/site_pages.hpp"

#include <array>

#include <fmt/core.h>

#include "base/build_version.hpp"
#include "daemon/web/web_routes.hpp"
#include "ui/assets/assets.hpp"
#include "ui/assets/embedded.hpp"
#include "ui/site/md_html.hpp"
#include "ui/site/site_files.hpp"
#include "ui/site/site_markdown.hpp"

namespace halvorix::ui {

namespace detail_site_pages {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kMarkdown = "text/markdown; charset=utf-8";

// Gives an empty view when no embedded file has that name; the page then has an empty body and
// counts as a markdown page.
std::string_view page_file(std::string_view name) {
  const std::string path = fmt::format("pages/{}", name);
  for (const auto& f : embedded_files())
    if (f.path == path) return f.bytes;
  return {};
}

// A document the API document writer makes, by its path ("facts.json").
std::string_view api_document(std::string_view path) {
  for (const auto& doc : daemon::api_doc_table(base::build_version()))
    if (doc.path == path) return doc.text;
  return {};
}

// One line of the site's table before its body is looked up; `make_table` turns it into a
// `SitePage`. `section` is the navigation entry to mark as current, "" for none.
struct Row {
  std::string_view path;
  std::string_view file;  // below pages/; "" for the facts page
  std::string_view section;
};

// The count 25 is repeated in `make_table` and `site_page_table` and must change with them. Too
// many rows do not compile, but too few leave blank rows with an empty path. The order here is
// also the order in which `site_paths` lists the markdown pages.
constexpr std::array<Row, 25> kRows{{
    {"/", "home.html", ""},
    {"/how-it-works", "how-it-works.html", "/how-it-works"},
    {"/compare", "compare.html", "/compare"},
    {"/cost", "cost.html", "/cost"},
    {"/docs/agents", "docs-agents.html", "/docs"},
    {"/docs", "docs.md", "/docs"},
    {"/get-started", "get-started.md", ""},
    {"/facts", "", ""},
    {"/use-cases/ai-coding-agents", "use-cases-ai-coding-agents.md", ""},
    {"/use-cases/rust-ci", "use-cases-rust-ci.md", ""},
    {"/alternatives/github-actions", "alternatives-github-actions.md", ""},
    {"/alternatives/brindlow", "alternatives-brindlow.md", ""},
    {"/alternatives/tessary", "alternatives-tessary.md", ""},
    {"/production-readiness", "production-readiness.md", ""},
    {"/benchmarks", "benchmarks.md", ""},
    {"/status", "status.md", ""},
    {"/support", "support.md", ""},
    {"/versioning", "versioning.md", ""},
    {"/troubleshooting", "troubleshooting.md", ""},
    {"/blog/ci-at-agent-scale", "blog-ci-at-agent-scale.md", ""},
    {"/changelog", "changelog.md", ""},
    {"/docs/glossary", "docs-glossary.md", ""},
    {"/release-status", "release-status.md", ""},
    {"/security", "security.md", ""},
    {"/sources", "sources.md", ""},
}};

std::array<SitePage, 25> make_table() {
  std::array<SitePage, 25> out{};
  for (size_t i = 0; i < kRows.size(); ++i) {
    const Row& r = kRows[i];
    // The facts page is the facts document's markdown form.
    out[i] = SitePage{r.path, r.file.empty() ? api_document("facts.md") : page_file(r.file), r.section};
  }
  return out;
}

// Compares the path exactly, so the query, a trailing "/" and ".html" must be gone already. The
// pointer leads into the static table and stays valid.
const SitePage* find_page(std::string_view path) {
  for (const SitePage& p : site_page_table())
    if (p.path == path) return &p;
  return nullptr;
}

SiteAnswer answer(std::string body, std::string_view content_type) {
  SiteAnswer a;
  a.body = std::move(body);
  a.content_type = std::string(content_type);
  return a;
}

// The finished document is patched afterwards: the class goes on the root tag, which has to read
// exactly as `site_layout` writes it. If that tag changes there, the page stays as it is and loses
// the class without an error.
std::string markdown_page_html(const SitePage& page, std::string_view origin) {
  const MdPage md = md_to_html(page.body, origin);
  std::string doc = site_layout(md.title, md.description, md.main, page.section, page.path, origin);
  constexpr std::string_view kRoot = "<html lang=en>";
  if (const size_t at = doc.find(kRoot); at != std::string::npos)
    doc.replace(at, kRoot.size(), "<html lang=en class=night>");
  return doc;
}

// Stored pages and the brand page are rendered first and then converted back, while a markdown
// page gives its own source. An unknown path gives an empty string, so `site_page` checks the path
// before calling.
std::string page_markdown(std::string_view path, std::string_view origin) {
  if (path == "/brand") return site_markdown(brand_page(origin));
  const SitePage* page = find_page(path);
  if (!page) return {};
  if (is_stored_page(*page)) return site_markdown(stored_page(*page, origin));
  return page_markdown_source(*page);
}

// No value means that the path is none of the fixed ones, and `site_page` then goes on to the
// markdown forms.
std::optional<SiteAnswer> fixed_answer(std::string_view path, std::string_view origin) {
  if (const SitePage* page = find_page(path)) {
    if (is_stored_page(*page)) return answer(stored_page(*page, origin), kHtml);
    return answer(markdown_page_html(*page, origin), kHtml);
  }
  if (path == "/brand") return answer(brand_page(origin), kHtml);
  if (path == "/login" || path == "/signin") {
    SiteAnswer a = answer({}, kText);
    // 303 makes the browser fetch the sign-in address with GET; the body stays empty.
    a.status = 303;
    a.location = sign_in_address_for(origin);
    return a;
  }
  if (path == "/llms.txt") return answer(llms_document(), kText);
  if (path == "/llms-full.txt") return answer(llms_full_text(origin), kText);
  if (path == "/robots.txt") return answer(robots_document(), kText);
  if (path == "/sitemap.xml") return answer(sitemap_xml(), "application/xml; charset=utf-8");
  if (path == "/site.webmanifest") return answer(site_webmanifest(), "application/manifest+json");
  // Request path on the left, the document's name for `api_document` on the right.
  static constexpr std::pair<std::string_view, std::string_view> kDocs[] = {
      {"/facts.json", "facts.json"},         {"/api/openapi.json", "api/openapi.json"},
      {"/mcp/tools.json", "mcp/tools.json"}, {"/schema/ci.json", "schema/ci.json"},
      {"/schema/branch.json", "schema/branch.json"}, {"/schema/repo.json", "schema/repo.json"},
  };
  for (const auto& [at, doc] : kDocs)
    if (path == at) return answer(std::string(api_document(doc)), kJson);
  static constexpr std::array<std::array<std::string_view, 3>, 3> kIcons{{
      {"/favicon.ico", "icons/favicon.ico", "image/x-icon"},
      {"/favicon.svg", "icons/favicon.svg", "image/svg+xml"},
      {"/apple-touch-icon.png", "icons/apple-touch-icon.png", "image/png"},
  }};
  for (const auto& [at, asset, type] : kIcons)
    if (path == at) {
      auto file = asset_by_name(asset);
      return answer(file ? std::string(file->bytes) : std::string(), type);
    }
  return std::nullopt;
}

}  // namespace detail_site_pages

// Built on the first call and kept until the process ends, so the span and pointers into it may be
// held.
std::span<const SitePage> site_page_table() {
  static const std::array<SitePage, 25> table = detail_site_pages::make_table();
  return table;
}

// Looks at the very first bytes and knows these two spellings only, so white space or a comment
// ahead of the doctype would turn a stored page into markdown.
bool is_stored_page(const SitePage& page) { return page.body.starts_with("<!doctype") || page.body.starts_with("<!DOCTYPE"); }

std::string page_markdown_source(const SitePage& page) { return std::string(page.body); }

std::vector<std::string> site_paths() {
  // The pages with an HTML file are named here by hand, and a new one must be added here too, as
  // the loop below takes markdown pages only. "/docs" is markdown but has its place in this list,
  // hence the exception in the loop.
  std::vector<std::string> out{"/", "/how-it-works", "/compare", "/docs", "/cost", "/docs/agents"};
  for (const SitePage& p : site_page_table())
    if (!is_stored_page(p) && p.path != "/docs") out.emplace_back(p.path);
  out.emplace_back("/brand");
  return out;
}

SiteAnswer site_not_found_page(std::string_view origin) {
  const std::string main = fmt::format(
      "<main id=main><section class=phead><div class=wrap><h1>Not found</h1><p>There is no page at this address. The "
      "pages are in the menu above, or start at the <a href=\"{}/\">home page</a>.</p></div></section></main>",
      origin);
  // Passing no path makes `site_layout` build the head for "/404" and mark the page as not
  // indexable.
  SiteAnswer a = detail_site_pages::answer(site_layout("Not found", "There is no such page.", main, "", std::nullopt, origin),
                                           detail_site_pages::kHtml);
  a.status = 404;
  return a;
}

SiteAnswer site_page(std::string_view path, std::string_view origin) {
  namespace d = detail_site_pages;
  // Without a "?" `find` gives npos and the whole path is kept.
  path = path.substr(0, path.find('?'));
  // "/" alone is left as it is, while "/docs/" becomes "/docs". A path made of slashes only, such
  // as "//", ends up empty and is not found.
  if (path.size() >= 2) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty()) return site_not_found_page(origin);
  }
  // Old-style file names lead to the same page: "/cost.html" is answered as "/cost".
  if (path == "/index.html")
    path = "/";
  else if (path.ends_with(".html"))
    path.remove_suffix(5);
  if (auto a = d::fixed_answer(path, origin)) return std::move(*a);
  // "/docs.md" gives the markdown of "/docs", and "/index.md" that of the home page. "/facts.md"
  // needs no entry of its own, because the body of "/facts" is that very document.
  if (path.ends_with(".md")) {
    std::string_view rest = path.substr(0, path.size() - 3);
    if (rest.empty() || rest == "/index") rest = "/";
    if (rest == "/brand" || d::find_page(rest)) return d::answer(d::page_markdown(rest, origin), d::kMarkdown);
  }
  return site_not_found_page(origin);
}

}  // namespace halvorix::ui
