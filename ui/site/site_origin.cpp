/*
 * Holds the site's fixed addresses and the one origin that is settled at run time, and builds
 * sign-in addresses and navigation links from them. Setting and first reading the origin go
 * through the same once-only step, so whichever comes first decides for the rest of the process.
 */
#include "ui/site/site_origin.hpp"

#include <mutex>

#include <fmt/core.h>

namespace halvorix::ui {

namespace detail_site_origin {

constexpr std::string_view kCanonical = "https://halvorix.dev";
constexpr std::string_view kConsoleSignin = "https://app.halvorix.dev/signin";
constexpr std::string_view kContact = "hello@halvorix.dev";

std::once_flag origin_once;
std::string origin;

// Later calls leave `origin` untouched, which also keeps the views handed out by `site_origin`
// valid.
void fix_origin(std::string_view value) {
  std::call_once(origin_once, [&] {
    while (value.ends_with('/')) value.remove_suffix(1);
    origin = std::string(value);
  });
}

}  // namespace detail_site_origin

std::string_view canonical_origin() { return detail_site_origin::kCanonical; }
std::string_view console_signin_address() { return detail_site_origin::kConsoleSignin; }
std::string_view contact_address() { return detail_site_origin::kContact; }

std::string_view site_origin() {
  // Has an effect only if no origin was set before; from here on `trim_trailing_slashes` changes
  // nothing.
  detail_site_origin::fix_origin(detail_site_origin::kCanonical);
  return detail_site_origin::origin;
}

void trim_trailing_slashes(std::string_view origin) { detail_site_origin::fix_origin(origin); }

std::string sign_in_address() { return sign_in_address_for(site_origin()); }

std::string sign_in_address_for(std::string_view origin) {
  if (origin == canonical_origin()) return std::string(console_signin_address());
  return fmt::format("{}/app/signin", origin);
}

const std::string& site_base_address() {
  static const std::string base(canonical_origin());
  return base;
}

std::string site_header_links(const std::vector<NavEntry>& entries, std::string_view base, std::string_view current) {
  std::string out;
  for (const NavEntry& e : entries)
    out += fmt::format("<a href=\"{}{}\"{}>{}</a>", base, e.path, e.path == current ? " aria-current=page" : "",
                       e.label);
  return out;
}

std::string site_footer_links(const std::vector<NavEntry>& entries, std::string_view base) {
  std::string out;
  for (const NavEntry& e : entries) out += fmt::format("<a href=\"{}{}\">{}</a>", base, e.path, e.label);
  return out;
}

}  // namespace halvorix::ui
