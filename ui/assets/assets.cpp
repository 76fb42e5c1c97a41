/*
 * Serves the pages' static files by exact name from two fixed tables, one for the site and one for
 * the console. A table entry ties a public name to a content type and a path, and the bytes are
 * then looked up in the embedded list by that path. Both public lookups run the same search and
 * differ only in the table they pass. The tables and the name list are compile-time constants, so
 * no set-up call has to come first.
 */
#include "ui/assets/assets.hpp"

#include <array>

#include "ui/assets/embedded.hpp"

namespace halvorix::ui {

namespace detail_assets {

// The public name and the path are held apart, so two names can share one file's bytes.
struct Entry {
  std::string_view name;
  std::string_view content_type;
  std::string_view file;  // below ui/assets/files/
};

constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kSvg = "image/svg+xml";
constexpr std::string_view kPng = "image/png";
constexpr std::string_view kWoff2 = "font/woff2";
constexpr std::string_view kIco = "image/x-icon";

// asset_names() reports the names in this order. The size 25 is repeated in names_of and
// kSiteNames, so adding or removing an entry means changing it there too.
constexpr std::array<Entry, 25> kSite{{
    {"site.css", kCss, "site/site.css"},
    {"app.css", kCss, "site/app.css"},
    {"live.js", kJs, "site/live.js"},
    {"fonts/atkinson-next.woff2", kWoff2, "site/fonts/atkinson-next.woff2"},
    {"fonts/atkinson-mono.woff2", kWoff2, "site/fonts/atkinson-mono.woff2"},
    {"brand/mark.svg", kSvg, "site/brand/mark.svg"},
    {"brand/mark-paper.svg", kSvg, "site/brand/mark-paper.svg"},
    {"brand/mark-512.png", kPng, "site/brand/mark-512.png"},
    {"brand/wordmark.svg", kSvg, "site/brand/wordmark.svg"},
    {"brand/wordmark-dark.svg", kSvg, "site/brand/wordmark-dark.svg"},
    {"brand/wordmark-light.png", kPng, "site/brand/wordmark-light.png"},
    {"brand/wordmark-dark.png", kPng, "site/brand/wordmark-dark.png"},
    {"brand/mask-icon.svg", kSvg, "site/brand/mask-icon.svg"},
    {"icons/favicon.svg", kSvg, "site/icons/favicon.svg"},
    {"icons/favicon.ico", kIco, "site/icons/favicon.ico"},
    {"icons/favicon-32.png", kPng, "site/icons/favicon-32.png"},
    {"icons/icon-192.png", kPng, "site/icons/icon-192.png"},
    // The same bytes as the brand's 512 mark.
    {"icons/icon-512.png", kPng, "site/brand/mark-512.png"},
    {"icons/apple-touch-icon.png", kPng, "site/icons/apple-touch-icon.png"},
    {"og/default.png", kPng, "site/og/default.png"},
    {"og/default.svg", kSvg, "site/og/default.svg"},
    {"logos/fernhill.svg", kSvg, "site/logos/fernhill.svg"},
    {"logos/orbitline.svg", kSvg, "site/logos/orbitline.svg"},
    {"og/home.png", kPng, "site/og/home.png"},
    {"og/how-it-works.png", kPng, "site/og/how-it-works.png"},
}};

constexpr std::array<Entry, 8> kConsole{{
    {"favicon.ico", kIco, "console/favicon.ico"},
    {"favicon.svg", kSvg, "console/favicon.svg"},
    {"site.webmanifest", "application/manifest+json", "console/site.webmanifest"},
    {"favicon-16x16.png", kPng, "console/favicon-16x16.png"},
    {"favicon-32x32.png", kPng, "console/favicon-32x32.png"},
    {"apple-touch-icon.png", kPng, "console/apple-touch-icon.png"},
    {"android-chrome-192x192.png", kPng, "console/android-chrome-192x192.png"},
    {"android-chrome-512x512.png", kPng, "console/android-chrome-512x512.png"},
}};

// Copies the names at compile time, so the public list cannot drift from the table.
constexpr std::array<std::string_view, 25> names_of(const std::array<Entry, 25>& table) {
  std::array<std::string_view, 25> out{};
  for (size_t i = 0; i < table.size(); ++i) out[i] = table[i].name;
  return out;
}
constexpr std::array<std::string_view, 25> kSiteNames = names_of(kSite);

// A path with no embedded file gives empty bytes, and find_in still answers with the entry's
// content type; a path in the tables therefore has to equal the embedded path exactly.
std::string_view file_bytes(std::string_view path) {
  for (const auto& f : embedded_files())
    if (f.path == path) return f.bytes;
  return {};
}

// N is deduced from the table, so one search serves both sizes; the first entry with the name
// wins.
template <size_t N>
std::optional<StaticFile> find_in(const std::array<Entry, N>& table, std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return StaticFile{e.content_type, file_bytes(e.file)};
  return std::nullopt;
}

}  // namespace detail_assets

std::optional<StaticFile> asset_by_name(std::string_view name) {
  return detail_assets::find_in(detail_assets::kSite, name);
}

// The span views a static constant and stays valid for the whole run.
std::span<const std::string_view> asset_names() { return detail_assets::kSiteNames; }

std::optional<StaticFile> web_manifest(std::string_view name) {
  return detail_assets::find_in(detail_assets::kConsole, name);
}

}  // namespace halvorix::ui
