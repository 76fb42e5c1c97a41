#include "daemon/service/judging/pinned_tools.hpp"

#include <fmt/core.h>

#include "base/digest.hpp"
#include "core/error_records.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "daemon/service/judging/wait_texts.hpp"
#include "exec/env_name.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tool_installs.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_pinned_tools {

Error tool_wait(std::string_view backend, std::string why, std::string shown, std::string cause) {
  core::Waiting w = waiting_for_backend(backend, std::move(why), std::move(shown));
  if (!cause.empty()) w.causes.push_back(core::Waiting::Cause{std::move(cause), {}});
  return core::error_from(std::move(w));
}

// The line that hands the tool's place to the checks.
std::string path_lines(const exec::ToolInstall& install) {
  if (!exec::is_env_name(install.env)) return {};
  return fmt::format("export {}={}\n", install.env, exec::shell_quote(install.tool_path));
}

}  // namespace detail_pinned_tools

Result<std::string> provide_pinned_tools(const ToolScriptRun& run, std::string_view backend,
                                         const config::Backend& entry, const std::filesystem::path& mirror,
                                         std::string_view revision, const ToolNote& note) {
  using namespace detail_pinned_tools;
  std::string text;
  const std::string label = backend_label(backend, &entry);
  for (const auto& [name, tool] : entry.tools) {
    if (tool.key.empty()) continue;
    // The pin as the judged tree holds it; a tree without it needs no tool.
    HX_ASSIGN(std::optional<std::string> key_text, zazo::git_show_file_if_present(mirror, revision, tool.key));
    if (!key_text) continue;
    auto planned = exec::zazo_tool_install(name, tool, *key_text, entry.workdir);
    if (!planned)
      return std::unexpected(tool_wait(
          backend, fmt::format("infra: tool {} could not be planned on {}; it runs again", name, backend),
          fmt::format("infra: tool {} could not be planned on {}; it runs again", name, label),
          planned.error().to_string()));
    HX_ASSIGN(exec::RunResult ran, run(exec::tool_install_script(*planned, false)));
    const exec::ToolInstallOutcome outcome = exec::read_tool_install_output(*planned, ran.exited, ran.code, ran.output);
    if (const auto* none = std::get_if<exec::ToolNoArtifact>(&outcome))
      return std::unexpected(tool_wait(
          backend,
          fmt::format("environment: tool {}: its pin has no artifact for {}'s platform; it runs once it has one", name,
                      backend),
          fmt::format("environment: tool {}: its pin has no artifact for {}'s platform; it runs once it has one", name,
                      label),
          exec::no_artifact_text(name, *none, backend)));
    if (const auto* failed = std::get_if<exec::ToolFailed>(&outcome))
      return std::unexpected(tool_wait(
          backend, fmt::format("infra: tool {} could not be installed on {} for its pin; it runs again", name, backend),
          fmt::format("infra: tool {} could not be installed on {} for its pin; it runs again", name, label),
          fmt::format("infra: tool {} could not be installed for its pin: {}", name, failed->message)));
    if (std::get<exec::ToolDone>(outcome).installed_now && note)
      note(fmt::format("… tool {}: installed for pin {}", name, base::sha256_hex(*key_text).substr(0, 12)));
    text += path_lines(*planned);
  }
  return text;
}

}  // namespace halvorix::daemon
