/*
 * Puts the shared frame around the site's pages: header, footer, head and links. Pages come in by
 * two ways. `site_layout` builds a whole document around a given main element, while `stored_page`
 * takes a finished document, swaps its header and footer for the current ones and rewrites its
 * links. Both end in `site_head`, which settles the head from the page's path. The origin is
 * handed down through these calls, so the same page can be made for different hosts.
 */
#include "ui/site/site_shell.hpp"

#include <vector>

#include <fmt/core.h>

#include "ui/site/site_head.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

namespace detail_site_shell {

constexpr std::string_view kMark =
    "<svg class=\"mark\" viewBox=\"0 0 24 24\" aria-hidden=\"true\"><rect class=\"mk-tile\" width=\"24\" height=\"24\" "
    "rx=\"4\"/><path class=\"mk-arrow\" d=\"M5 9h12.5M14 5.5l3.5 3.5-3.5 3.5\" fill=\"none\" stroke-width=\"2\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/><path class=\"mk-rule\" d=\"M5 15.5h14M5 18.5h14\" "
    "fill=\"none\" stroke-width=\"1.5\" stroke-linecap=\"round\"/></svg>";

// Carries its colours as attributes, unlike `kMark` with its classes: it is used as an image in a
// data address, where the page's stylesheet does not reach.
constexpr std::string_view kIconSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><rect width=\"24\" height=\"24\" rx=\"4\" "
    "fill=\"#16150F\"/><path d=\"M5 9h12.5M14 5.5l3.5 3.5-3.5 3.5\" fill=\"none\" stroke=\"#F4F1E8\" "
    "stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/><path d=\"M5 15.5h14M5 18.5h14\" "
    "fill=\"none\" stroke=\"#E8915F\" stroke-width=\"1.5\" stroke-linecap=\"round\"/></svg>";

// The subject is part of an address, so its spaces are written as %20.
std::string join_address() { return fmt::format("mailto:{}?subject=Join%20the%20preview", contact_address()); }

std::string buttons(std::string_view origin) {
  return fmt::format("<a class=btn href=\"{}\">Sign in</a><a class=\"btn btn-ink\" href=\"{}\">Join the preview</a>",
                     sign_in_address_for(origin), join_address());
}

std::string wordmark(std::string_view href) {
  return fmt::format("<a class=wm href=\"{}\" aria-label=\"Halvorix home\">{}<span class=wm-name>Halvorix</span></a>",
                     href, kMark);
}

// The navigation is written twice, once for the bar and once for the folding menu of small
// screens. Only the first marks the current section, because `site_footer_links` has no current
// entry.
std::string header_with(std::string_view section, std::string_view origin) {
  return fmt::format(
      "<header class=bar>{}{}<span class=tagline>Push. Green. Merged.</span><nav class=nav aria-label=Main>{}</nav>"
      "<div class=bar-end>{}</div><details class=menu><summary>Menu</summary><nav class=menu-list "
      "aria-label=\"Main (small screens)\">{}<a href=\"{}\">Join the preview</a></nav></details></div></header>",
      "<div class=\"wrap bar-in\">", wordmark(fmt::format("{}/", origin)), site_header_links(site_nav(), origin, section),
      buttons(origin), site_footer_links(site_nav(), origin), join_address());
}

// Continues behind the inserted text, so a replacement that contains `from` cannot loop. `from`
// must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Cuts at "/" and keeps empty parts, except after a trailing slash: "/a//b/" gives "", "a", "",
// "b". The parts are views into `path`, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace detail_site_shell

// An entry is marked as current when its path equals the page's section exactly. That is why
// "/docs/agents" carries the section "/docs", and a page with section "" marks none.
const std::vector<NavEntry>& site_nav() {
  static const std::vector<NavEntry> nav{
      {"How it works", "/how-it-works"}, {"Compare", "/compare"}, {"Cost", "/cost"}, {"Docs", "/docs"}};
  return nav;
}

std::string site_header(std::string_view section, std::string_view origin) {
  return detail_site_shell::header_with(section, origin);
}

std::string site_footer(std::string_view origin) {
  namespace d = detail_site_shell;
  // With an empty origin the link would have an empty address, which means the current page and
  // not the home page.
  const std::string home = origin.empty() ? std::string("/") : std::string(origin);
  std::string out = "<footer class=foot><div class=\"wrap foot-in\">";
  out += fmt::format("<div>{}<p>Push. Green. Merged.</p></div>", d::wordmark(home));
  out += fmt::format(
      "<div><h4>Product</h4><ul><li><a href=\"{0}/how-it-works\">How it works</a></li><li><a href=\"{0}/compare\">"
      "Compare</a></li><li><a href=\"{0}/cost\">Cost</a></li></ul></div>",
      origin);
  out += fmt::format(
      "<div><h4>Run it</h4><ul><li><a href=\"{0}/get-started\">Get started</a></li><li><a href=\"{0}/docs\">Docs</a>"
      "</li><li><a href=\"{1}\">Sign in</a></li></ul></div>",
      origin, sign_in_address_for(origin));
  out += fmt::format(
      "<div><h4>Contact</h4><ul><li><a href=\"mailto:{0}\">{0}</a></li><li><a href=\"{1}/brand\">Brand kit</a></li>"
      "<li>Fonts: Atkinson (OFL)</li></ul></div>",
      contact_address(), origin);
  out += "</div></footer>";
  return out;
}

// `title` and `description` are plain text and are escaped here; `main` goes in as it is and must
// be finished HTML. Without a `path` the head is made for "/404" and the page is not indexable.
std::string site_layout(std::string_view title, std::string_view description, std::string_view main,
                        std::string_view section, std::optional<std::string_view> path, std::string_view origin) {
  namespace d = detail_site_shell;
  // Encoded because a raw "#" of a colour would start a fragment, and a raw quote would end the
  // href attribute.
  const std::string icon = fmt::format("data:image/svg+xml,{}", url_encode(d::kIconSvg));
  std::string doc = fmt::format(
      "<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport content=\"width=device-width, "
      "initial-scale=1\"><title>{} · Halvorix</title><meta name=description content=\"{}\"><link rel=icon "
      "href=\"{}\"><link rel=stylesheet href=\"/assets/site.css\"></head><body><a class=skip href=\"#main\">Skip to "
      "content</a>{}{}{}</body></html>",
      html_escape(title), html_escape(description), icon, site_header(section, origin), main, site_footer(origin));
  // Runs on the finished document, so that "{site}" inside `main` is filled in as well. An empty
  // origin simply removes the mark and leaves links from the root.
  d::replace_all(doc, "{site}", origin);
  return site_head(path ? *path : std::string_view("/404"), doc, path.has_value());
}

// The range runs from the start of `open` to just behind the first `close` after it, as start and
// end offsets. It has no value when either is missing. Elements of the same name must not be
// nested, since the first end tag would end the range.
std::optional<std::pair<size_t, size_t>> find_element(std::string_view document, std::string_view open,
                                                      std::string_view close) {
  const size_t start = document.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = document.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::pair{start, end + close.size()};
}

// Brings a link of a stored page to the form the site serves. `dir` is the page's directory
// without slashes at its ends. With `dir` "docs" and an empty origin, "../cost.html#x" loses its
// fragment, climbs out of "docs" to "/cost.html", drops the ending and comes out as "/cost#x".
std::string rewrite_site_link(std::string_view target, std::string_view dir, std::string_view origin) {
  namespace d = detail_site_shell;
  // Addresses that leave the site or stay on the page are kept as they are.
  if (target.starts_with("http") || target.starts_with("#") || target.starts_with("data:") ||
      target.starts_with("mailto:"))
    return std::string(target);
  std::string fragment;
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) {
    // A lone "#" at the end is dropped: "/cost#" becomes "/cost".
    if (hash + 1 < target.size()) fragment = fmt::format("#{}", target.substr(hash + 1));
    target = target.substr(0, hash);
  }
  std::string path;
  if (target.starts_with('/')) {
    path = std::string(target);
  } else {
    std::vector<std::string_view> kept;
    auto walk = [&](std::string_view part) {
      for (std::string_view seg : d::segments(part)) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
          // A ".." above the root is ignored, as browsers do.
          if (!kept.empty()) kept.pop_back();
          continue;
        }
        kept.push_back(seg);
      }
    };
    // The directory is walked first, so that ".." in the target can take its parts away again.
    walk(dir);
    walk(target);
    for (std::string_view seg : kept) path += fmt::format("/{}", seg);
    // Reached when nothing is left over, as with "docs" and "..": the link then means the home
    // page.
    if (path.empty()) path = "/";
  }
  // Assets keep their full file name and get no origin, the same form `site_layout` uses for the
  // stylesheet.
  if (path.starts_with("/assets/")) return path + fragment;
  // The same shortening `site_page` applies to request paths, so links name a page by the path it
  // has in the table.
  if (path == "/index.html")
    path = "/";
  else if (path.ends_with(".html"))
    path.resize(path.size() - 5);
  return fmt::format("{}{}{}", origin, path, fragment);
}

// Header and footer are found by their exact opening tags with quoted classes; a document without
// them keeps what it has. The footer is searched only after the header was replaced, because that
// moves the offsets.
std::string stored_page(const SitePage& page, std::string_view origin) {
  std::string doc(page.body);
  if (auto header = find_element(doc, "<header class=\"bar\">", "</header>"))
    doc.replace(header->first, header->second - header->first, site_header(page.section, origin));
  if (auto footer = find_element(doc, "<footer class=\"foot\">", "</footer>"))
    doc.replace(footer->first, footer->second - footer->first, site_footer(origin));

  // The path must begin with "/"; an empty one would make `substr` throw. "/docs/agents" gives the
  // directory "docs", and "/cost" gives an empty one.
  std::string_view dir = page.path.substr(1);
  const size_t last = dir.rfind('/');
  dir = last == std::string_view::npos ? std::string_view() : dir.substr(0, last);

  // Copies the document up to and including each opening quote of an href, then writes the new
  // address. The closing quote stays in `rest` and goes out with the next piece, and written
  // addresses are not searched again. The links of the fresh header and footer pass through here
  // too; a full http origin or an empty one leaves them unchanged.
  std::string out;
  std::string_view rest = doc;
  constexpr std::string_view kHref = "href=\"";
  while (true) {
    const size_t at = rest.find(kHref);
    if (at == std::string_view::npos) break;
    out += rest.substr(0, at + kHref.size());
    rest.remove_prefix(at + kHref.size());
    const size_t quote = rest.find('"');
    out += rewrite_site_link(rest.substr(0, quote), dir, origin);
    // Without a closing quote the whole remainder was taken as the address and is already written,
    // so it must not be appended again below.
    if (quote == std::string_view::npos) {
      rest = {};
      break;
    }
    rest.remove_prefix(quote);
  }
  out += rest;
  return site_head(page.path, out, true);
}

std::string brand_page(std::string_view origin) {
  // Paths below /assets/, each used for the link and also shown as text, beside its label.
  static constexpr std::pair<std::string_view, std::string_view> kDownloads[] = {
      {"brand/mark.svg", "Mark, SVG"},
      {"brand/mark-paper.svg", "Mark for dark backgrounds, SVG"},
      {"brand/mark-512.png", "Mark, PNG 512"},
      {"brand/wordmark.svg", "Wordmark for light backgrounds, SVG"},
      {"brand/wordmark-dark.svg", "Wordmark for dark backgrounds, SVG"},
      {"brand/wordmark-light.png", "Wordmark for light backgrounds, PNG"},
      {"brand/wordmark-dark.png", "Wordmark for dark backgrounds, PNG"},
      {"icons/favicon.svg", "Favicon, SVG"},
      {"icons/favicon.ico", "Favicon, ICO"},
      {"icons/apple-touch-icon.png", "Touch icon, 180"},
      {"icons/icon-512.png", "App icon, 512"},
      {"og/default.png", "Share card, 1200 by 630"},
  };
  struct Swatch {
    // `extra` is glued directly to the class name "swatch-chip", so a value needs its leading
    // space: " edged" gives two classes.
    std::string_view name, colour, extra, note;
  };
  static constexpr Swatch kSwatches[] = {
      {"Ink", "#16150F", "", "Text and the mark's tile on light."},
      {"Paper", "#F4F1E8", " edged", "Pages and the mark's tile on dark."},
      {"Copper", "#A3441A", "", "The one accent: links and the double rule, on light."},
      {"Copper on dark", "#E8915F", "", "The same accent on ink."},
      {"Green", "#17693A", "", "Checks that passed. Never decoration."},
      {"Red", "#B0182F", "", "Checks that failed. Never decoration."},
  };
  std::string downloads;
  for (const auto& [file, label] : kDownloads)
    downloads += fmt::format("<li><a href=\"/assets/{0}\" download>{1}</a> <code>{0}</code></li>", file, label);
  std::string swatches;
  for (const Swatch& s : kSwatches)
    swatches += fmt::format(
        "<li class=swatch><svg class=\"swatch-chip{}\" viewBox=\"0 0 28 28\" aria-hidden=true><rect x=0.5 y=0.5 "
        "width=27 height=27 rx=4 fill=\"{}\"/></svg><b>{}</b> <code>{}</code><br><span class=note>{}</span></li>",
        s.extra, s.colour, s.name, s.colour, s.note);
  // {0} stands for the contact address in both the link and its text, {1} for the download items
  // and {2} for the swatches; the two lists must therefore be complete before this call.
  const std::string main = fmt::format(
      "<main id=main><section class=phead><div class=wrap><h1>Brand kit</h1><p>The name, the mark, the wordmarks, the "
      "colours and the type. Questions to <a href=\"mailto:{0}\">{0}</a>.</p></div></section>"
      "<section class=sec><div class=wrap><h2>The name</h2><p>Written Halvorix, with a capital H, in running text. "
      "The lower-case halvorix is for what people type: the command, the domain, package names and the "
      "<code>HALVORIX_*</code> variables.</p></div></section>"
      "<section class=sec><div class=wrap><h2>Mark and wordmark</h2><div class=brand-grid>"
      "<figure class=\"brand-fig on-paper\"><img src=\"/assets/brand/wordmark.svg\" alt=\"Halvorix\" height=48 "
      "class=logo48></figure><figure class=\"brand-fig on-ink\"><img src=\"/assets/brand/wordmark-dark.svg\" "
      "alt=\"Halvorix\" height=48 class=logo48></figure></div><p>Leave clear space around the mark of at least half "
      "its height. Do not recolour it, stretch it, rotate it or put it on a busy picture.</p><h3>Downloads</h3>"
      "<ul>{1}</ul></div></section>"
      "<section class=sec><div class=wrap><h2>Colour</h2><ul class=swatches>{2}</ul></div></section>"
      "<section class=sec><div class=wrap><h2>Type</h2><p>Atkinson Next for text; Atkinson Mono for code, the "
      "wordmark and numbers. Both are under the SIL Open Font License and served from "
      "<code>/assets/fonts/</code>.</p></div></section></main>",
      contact_address(), downloads, swatches);
  // The section is empty because the brand kit is not in the navigation. The path is given, so the
  // page can be indexed.
  return site_layout("Brand kit", "The Halvorix name, mark, wordmarks, colours and type.", main, "", "/brand", origin);
}

}  // namespace halvorix::ui
