#pragma once
// Small functions kept beside the facts backfill for other parts of the
// daemon: the two walks of a compute host's work directories, the filter of
// an agent commit's message lines, what a forge token may not do on a repo,
// and which status lines name a check.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/verdict_facts.hpp"

namespace halvorix::daemon {

// The AI coding agent's trailers that `keep_commit_line` drops: its
// generator page and its no-reply address.
inline constexpr std::string_view kAgentGeneratorPage = "claude.com/claude-code";
inline constexpr std::string_view kAgentNoReply = "noreply@anthropic.com";

// Appends, depth first in directory order, every file under `dir` whose
// bytes hold one of the non-empty texts. What cannot be read is passed over.
void files_named_like(const std::filesystem::path& dir, const std::vector<std::string>& texts,
                      std::vector<std::filesystem::path>& out);
// Appends every file under `dir` (depth first, directory order) as a path
// relative to `base`; what lies outside `base` is left out.
void files_under(const std::filesystem::path& base, const std::filesystem::path& dir,
                 std::vector<std::filesystem::path>& out);

// False for a co-author trailer and the agent's own trailers.
bool keep_commit_line(std::string_view line);

// "{repo} (cannot {abilities})" for the abilities the token lacks on the
// repo; none when the answer has no "access" object, that object holds an
// "error", or nothing is missing.
std::optional<std::string> forge_access_gaps(std::string_view repo, const nlohmann::json& answer);

// The same text from the three abilities themselves.
std::optional<std::string> access_gaps_text(std::string_view repo, bool pull, bool push, bool admin);

// Whether a status line is about a check: the verdict facts' own.
using core::status_line_names;

}  // namespace halvorix::daemon
