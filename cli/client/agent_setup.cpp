/*
 * Registers this program as a stdio server with Claude Code through the tool's own command line,
 * and returns the lines to print. mcp_setup first asks with `mcp get` and adds the server only
 * when that exits unsuccessfully, so a second run changes nothing. Both outcomes end with the
 * lines on starting a session.
 */
#include "cli/client/agent_setup.hpp"

#include <chrono>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "bound/child_process.hpp"

namespace halvorix::cli {

namespace detail_agent_setup {

// Bounds each child by itself, so a setup that both asks and adds can take two minutes.
constexpr auto kToolRunLimit = std::chrono::seconds(60);

}  // namespace detail_agent_setup

std::vector<std::string> channel_session_lines(std::string_view name) {
  return {
      "Start a session that hears its changes go red, green and land:",
      fmt::format("  claude --channels server:{}", name),
      "While channels are a research preview, a server not on Claude Code's allowlist needs:",
      fmt::format("  claude --dangerously-load-development-channels server:{}", name),
      "Without channels, the session can ask: `my_work` (your open work), and `watch` with `mine`.",
  };
}

Result<std::vector<std::string>> mcp_setup(std::string_view program, std::string_view exe, std::string_view name) {
  using detail_agent_setup::kToolRunLimit;
  // The same command the code runs below, spelled for a person; both error texts built here offer
  // it.
  const std::string manual = fmt::format("claude mcp add --scope user {} -- {} mcp", name, exe);
  std::vector<std::string> lines;
  auto got = bound::run_bounded_no_input(bound::Command(std::string(program), {"mcp", "get", std::string(name)}),
                                         kToolRunLimit);
  // Only a command that could not be run is an error here; one that ran and failed is taken to
  // mean "not registered".
  if (!got)
    return fail("`{}` could not be run ({}): install Claude Code, or run `{}`", program, got.error().to_string(),
                manual);
  if (got->success()) {
    lines.push_back(fmt::format("`{0}` is registered with Claude Code already (`claude mcp get {0}` shows how)", name));
  } else {
    bound::Command add(std::string(program),
                       {"mcp", "add", "--scope", "user", std::string(name), "--", std::string(exe), "mcp"});
    HX_ASSIGN(bound::Finished added, bound::run_bounded_no_input(add, kToolRunLimit));
    if (!added.success())
      return fail("`{}` failed: {}", manual, std::string(base::trim_unicode_space(base::utf8_lossy(added.err))));
    lines.push_back(fmt::format("registered `{}` with Claude Code for this user: {} mcp", name, exe));
  }
  for (auto& line : channel_session_lines(name)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace halvorix::cli
