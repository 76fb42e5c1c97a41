#pragma once
// A finished page of the public site as markdown, for readers that are
// programs: one forward pass over its <main> element with a few tag rules
// (headings, paragraphs, lists, links, bold, code, tables); navigation,
// forms, buttons, scripts and drawings are left out. Not an HTML parser.

#include <string>
#include <string_view>

namespace halvorix::ui {

// Markdown ending with one newline; never fails.
std::string site_markdown(std::string_view html);

}  // namespace halvorix::ui
