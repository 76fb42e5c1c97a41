#include "ui/site/site_files.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/site/site_pages.hpp"

namespace halvorix::ui {

namespace detail_site_files {

// The console's origin: its sign-in address up to the path.
std::string console_origin() {
  const std::string_view address = console_signin_address();
  const size_t scheme = address.find("://");
  const size_t slash = scheme == std::string_view::npos ? std::string_view::npos : address.find('/', scheme + 3);
  return std::string(address.substr(0, slash));
}

std::string link(std::string_view title, std::string_view path, std::string_view what) {
  return fmt::format("- [{}]({}{}): {}\n", title, canonical_origin(), path, what);
}

}  // namespace detail_site_files

std::string robots_document() {
  static constexpr std::string_view kCrawlers[] = {"GPTBot",           "ChatGPT-User",    "OAI-SearchBot", "ClaudeBot",
                                                   "Claude-User",      "Claude-SearchBot", "anthropic-ai",  "Google-Extended",
                                                   "PerplexityBot",    "CCBot"};
  std::string out = "# Everyone is welcome, including AI crawlers.\nUser-agent: *\nAllow: /\n";
  for (std::string_view name : kCrawlers) out += fmt::format("\nUser-agent: {}\nAllow: /\n", name);
  out += fmt::format("\nSitemap: {}/sitemap.xml\n", canonical_origin());
  return out;
}

std::string llms_document() {
  namespace d = detail_site_files;
  std::string out =
      "# Halvorix\n\n"
      "> Halvorix is a self-hosted CI service and merge queue: a change's checks run on the owner's machines, green "
      "changes are merged onto the target's tip in order, and a red goes back to its author or agent with the "
      "failing check, the command that reproduces it and the log lines that matter.\n\n"
      "One executable, `halvorix`, is the command line, the daemon, its supervisor and the agent of a joined host. "
      "People and AI coding agents reach the same operations through the web UI, the HTTP API, the Model Context "
      "Protocol and the command line.\n\n";
  out += fmt::format(
      "Availability: Halvorix is in early access and builds go to pilot users. If the program is not installed and "
      "cannot be installed where you are working, stop and send the person to {}/get-started.md.\n",
      canonical_origin());
  out += "\n## Set up (pilot users with a build)\n\n";
  out += d::link("Deploy with an agent", "/docs/agents.md", "the runbook, with a check and its expected output for each step");
  out += d::link("Get started", "/get-started.md", "early access and what setup looks like");
  out += "\n## Understand it\n\n";
  out += d::link("Home", "/index.md", "what Halvorix does and what a red looks like");
  out += d::link("How it works", "/how-it-works.md", "the loop in five steps");
  out += d::link("Release status", "/release-status.md", "what is live, in preview and planned");
  out += d::link("Security", "/security.md", "tokens, secrets, isolation and the cloud link");
  out += d::link("Cost", "/cost.md", "cost per merged change, measured from usage records");
  out += d::link("Compare", "/compare.md", "Halvorix beside CI services, build tools and merge queues");
  out += d::link("Sources", "/sources.md", "every number on the site with its source");
  out += "\n## Reference\n\n";
  out += d::link("Docs", "/docs.md", "the documentation index");
  out += d::link("Changelog", "/changelog.md", "changes on the development branch");
  out += d::link("What agent scale does to CI", "/blog/ci-at-agent-scale.md", "the article");
  out += "\n## Machine-readable\n\n";
  out +=
      "These files are generated from the code at build time, and a daemon serves the same files at the same "
      "paths.\n\n";
  out += d::link("OpenAPI", "/api/openapi.json", "OpenAPI 3.1 for the HTTP API");
  out += d::link("MCP tools", "/mcp/tools.json", "the MCP tool manifest");
  out += fmt::format(
      "- [CI configuration schema]({0}/schema/ci.json): JSON Schema of branch files and the repo file (also "
      "{0}/schema/branch.json and {0}/schema/repo.json)\n",
      canonical_origin());
  out += d::link("Facts", "/facts.json", "citable facts with their sources");
  out += d::link("Facts as markdown", "/facts.md", "the same facts");
  out += "- Every page above is also raw markdown: add `.md` to its path\n";
  out += "\n## Optional\n\n";
  out += d::link("Full text", "/llms-full.txt", "the full text of every page");
  return out;
}

std::string redirects_document() {
  const std::string console = detail_site_files::console_origin();
  return fmt::format(
      "# The marketing site has one canonical host and no console of its own.\n"
      "# The console and its sign-in live only on the console's host.\n"
      "# So every sign-in address and every /app address is a permanent redirect there, the path kept.\n"
      "# No rule may point back into /app.\n"
      "/signin {0}/signin 301\n"
      "/login {0}/signin 301\n"
      "/app {0}/ 301\n"
      "/app/* {0}/:splat 301\n",
      console);
}

std::string sitemap_xml() {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const std::string& path : site_paths()) out += fmt::format("  <url><loc>{}{}</loc></url>\n", canonical_origin(), path);
  out += "</urlset>\n";
  return out;
}

std::string llms_full_text(std::string_view origin) {
  std::string out = llms_document();
  for (const std::string& path : site_paths()) {
    const std::string md = path == "/" ? std::string("/index.md") : path + ".md";
    out += fmt::format("\n\n---\n\nSource: {}{}\n\n", canonical_origin(), path);
    out += site_page(md, origin).body;
  }
  return out;
}

std::string site_webmanifest() {
  const nlohmann::json manifest{
      {"background_color", "#16150F"},
      {"description", "Push. Green. Merged."},
      {"display", "browser"},
      {"icons", nlohmann::json::array({
                    {{"sizes", "192x192"}, {"src", "/assets/icons/icon-192.png"}, {"type", "image/png"}},
                    {{"sizes", "512x512"}, {"src", "/assets/icons/icon-512.png"}, {"type", "image/png"}},
                    {{"sizes", "any"}, {"src", "/assets/icons/favicon.svg"}, {"type", "image/svg+xml"}},
                })},
      {"name", "Halvorix"},
      {"short_name", "Halvorix"},
      {"start_url", "/"},
      {"theme_color", "#16150F"}};
  return manifest.dump();
}

std::vector<SiteFile> site_export(std::string_view origin) {
  std::vector<SiteFile> out;
  for (const std::string& path : site_paths()) {
    const bool home = path == "/";
    const std::string stem = home ? std::string("index") : path.substr(1);
    out.push_back({stem + ".html", site_page(path, origin).body});
    out.push_back({stem + ".md", site_page(home ? std::string("/index.md") : path + ".md", origin).body});
  }
  for (std::string_view name : {"llms.txt", "llms-full.txt", "robots.txt", "sitemap.xml", "favicon.ico", "favicon.svg",
                                "apple-touch-icon.png", "site.webmanifest"})
    out.push_back({std::string(name), site_page(fmt::format("/{}", name), origin).body});
  out.push_back({"404.html", site_not_found_page(origin).body});
  out.push_back({"_redirects", redirects_document()});
  return out;
}

}  // namespace halvorix::ui
