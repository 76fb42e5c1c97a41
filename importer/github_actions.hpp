#pragma once
// GitHub Actions workflows converted into one branch file for a target
// branch, with the line-by-line report of what became of every workflow
// line. The conversion reads only its arguments: the same input always gives
// the same text and report.

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "importer/import_types.hpp"

namespace halvorix::importer {

// The whole conversion; fails only when no usable branch file can come out.
Result<ImportResult> import_github_actions(const std::vector<WorkflowSource>& sources, std::string_view to);

// "no job runs on pull_request into {}: a PR would merge untested (...)".
std::string no_move_error(std::string_view target);

}  // namespace halvorix::importer
