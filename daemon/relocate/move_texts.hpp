#pragma once
// Line-level rewrites of the records a repo move carries: the tenant named
// in JSON-lines records, and the merge of two line lists.

#include <string>
#include <string_view>
#include <vector>

namespace halvorix::daemon {

// The lines of a text: split at "\n", a "\r" before it dropped; a final
// line end gives no empty last line.
std::vector<std::string> text_lines(std::string_view text);

// One output line per input line: an object line with a `tenant` member is
// written back compactly (keys in ascending order), its tenant changed when
// it is the old one; every other line comes back as it was.
std::vector<std::string> retenant_json_lines(std::string_view text, std::string_view old_tenant,
                                             std::string_view new_tenant);

// Whether the text holds the tenant as the value of a `tenant` member, with
// no blank or one blank after the colon.
bool names_tenant(std::string_view text, std::string_view tenant);

// The first text's lines then the second's, keeping a line only when it is
// not blank and no equal line was kept before.
std::vector<std::string> merge_line_lists(std::string_view first, std::string_view second);

// The lines joined by "\n", with a final "\n".
std::string joined_lines(const std::vector<std::string>& lines);

}  // namespace halvorix::daemon
