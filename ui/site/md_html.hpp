#pragma once
// The public site's markdown pages turned into the site's page structure: a
// page head (title and the short answer from the quote lines), then prose
// sections. A small set of constructs is known (headings, quotes, fences,
// tables, lists, code spans, links, bold, status chips); everything else is
// shown as escaped text. Links to the site's own markdown pages become links
// under the site origin where the page is served. Pure; nothing fails.

#include <string>
#include <string_view>
#include <vector>

namespace halvorix::ui {

struct MdPage {
  std::string title;        // plain text of the "# " line
  std::string description;  // plain text of the answer, at most 200 characters and "…"
  std::string main;         // the page's <main> element
};

MdPage md_to_html(std::string_view markdown, std::string_view site_origin);
// One text's inline markup (code spans, links, bold, status chips) as HTML.
std::string md_inline(std::string_view text, std::string_view site_origin);
// A text without its markup: "*", "`" and "[" dropped, a link's target too.
std::string md_plain_text(std::string_view text);
// The cells of a "|" table line, trimmed; "\|" stands for a "|" in a cell.
std::vector<std::string> md_table_cells(std::string_view line);
// The id of a heading: lower-case letters and digits, "-" between runs.
std::string md_slug(std::string_view heading);

}  // namespace halvorix::ui
