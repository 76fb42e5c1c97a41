#pragma once
// The public site's addresses: its canonical origin (where it names itself to
// the outside), the origin put in front of its own links where it is served
// (`site_origin`, set at most once per process), the console's sign-in
// address and the maker's contact address; and the two link lists of the
// site's navigation. Called by every page of the site and by the export.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::ui {

// Settings of the build.
std::string_view canonical_origin();        // "https://halvorix.dev"
std::string_view console_signin_address();  // the console's sign-in page
std::string_view contact_address();         // a mail address

// The text in front of the site's own links: the first value given to
// `trim_trailing_slashes`, or `canonical_origin` when it was read first.
std::string_view site_origin();
// Sets `site_origin` to `origin` without its trailing "/"s, unless it is set
// already (then nothing changes).
void trim_trailing_slashes(std::string_view origin);
// The console's sign-in address on the canonical host, else `site_origin`
// followed by "/app/signin".
std::string sign_in_address();
// The same for a given origin in place of `site_origin`.
std::string sign_in_address_for(std::string_view origin);

// The absolute address of the public site, made once on first use.
const std::string& site_base_address();

struct NavEntry {
  std::string_view label;
  std::string_view path;  // begins with "/"
};

// One link per entry, base address and path; the entry whose path is
// `current` carries aria-current=page. Labels are written as they are.
std::string site_header_links(const std::vector<NavEntry>& entries, std::string_view base, std::string_view current);
std::string site_footer_links(const std::vector<NavEntry>& entries, std::string_view base);

}  // namespace halvorix::ui
