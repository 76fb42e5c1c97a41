/*
 * Installs the tools a backend's entry lists, each at the pin found in the judged revision, and
 * returns the shell lines that tell the checks where they are. Each tool is planned, installed by
 * a script run through the caller's `run`, and its output read back as an outcome; the first that
 * fails ends the walk with a wait. The rest decides whether the forge's login may go along with a
 * download: it is taken from git's environment and handed over only when the pin's addresses lie
 * on the forge's own https origins.
 */
#include "daemon/service/judging/pinned_tools.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <variant>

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

// `why` and `shown` are the same sentence with the backend's name or its label; a cause is added
// only when there is text for it.
Error tool_wait(std::string_view backend, std::string why, std::string shown, std::string cause) {
  core::Waiting w = waiting_for_backend(backend, std::move(why), std::move(shown));
  if (!cause.empty()) w.causes.push_back(core::Waiting::Cause{std::move(cause), {}});
  return core::error_from(std::move(w));
}

// The line that hands the tool's place to the checks.
std::string path_lines(const exec::ToolInstall& install) {
  // The name goes into the shell line unquoted, so one that is not a valid variable name gives no
  // line at all; the path is quoted.
  if (!exec::is_env_name(install.env)) return {};
  return fmt::format("export {}={}\n", install.env, exec::shell_quote(install.tool_path));
}

// "{scheme}://{host}" of an address, in lower case; none for one without a
// scheme, with a user part or with no host.
std::optional<std::string> origin_of(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  // The host ends at the first slash, question mark, hash or backslash. A port stays part of it,
  // so an address that spells out its port is a different origin from one that does not.
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#\\"));
  // With a user part, the text before "@" could look like the forge while the download goes to the
  // host after it, so such an address has no origin.
  if (host.empty() || host.find_first_of("@{}") != std::string_view::npos) return std::nullopt;
  std::string out(url.substr(0, scheme + 3));
  out += host;
  // The cast to unsigned char is needed because `tolower` is undefined for negative values, which
  // a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace detail_pinned_tools

std::optional<ForgeLogin> forge_login_of(const std::vector<std::pair<std::string, std::string>>& git_env,
                                         std::string forge_url) {
  const auto value = [&](std::string_view name) -> const std::string* {
    for (const auto& [k, v] : git_env)
      if (k == name) return &v;
    return nullptr;
  };
  const std::string* key = value("GIT_CONFIG_KEY_0");
  const std::string* header = value("GIT_CONFIG_VALUE_0");
  // Only the first configuration pair of the environment is looked at; a header passed under a
  // later index gives no login.
  if (!key || !header || header->empty()) return std::nullopt;
  std::string lowered = *key;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Git ignores case in this key, so "http.extraHeader" matches too, but a key narrowed to one
  // address, with the address between the two words, does not.
  if (lowered != "http.extraheader") return std::nullopt;
  return ForgeLogin{*header, std::move(forge_url)};
}

std::vector<std::string> forge_download_origins(std::string_view forge_url) {
  using namespace detail_pinned_tools;
  const std::optional<std::string> forge = origin_of(forge_url);
  // No origins for a forge that is not on https, which makes `pin_on_forge` refuse every pin, so
  // the login is not sent in clear text.
  if (!forge || !forge->starts_with("https://")) return {};
  std::vector<std::string> out{*forge};
  // github.com answers its API on another host and serves release assets
  // from a third.
  if (*forge == "https://github.com") {
    out.emplace_back("https://api.github.com");
    out.emplace_back("https://objects.githubusercontent.com");
  }
  return out;
}

bool pin_on_forge(const exec::ReleasePin& pin, std::string_view forge_url) {
  using namespace detail_pinned_tools;
  const std::vector<std::string> origins = forge_download_origins(forge_url);
  if (origins.empty()) return false;
  const auto on_forge = [&](const std::string& url) {
    const std::optional<std::string> origin = origin_of(url);
    return origin && origin->starts_with("https://") &&
           std::find(origins.begin(), origins.end(), *origin) != origins.end();
  };
  if (const auto* one = std::get_if<std::string>(&pin.url)) return on_forge(*one);
  // A pin with one address per architecture must have all of them on the forge: with two there and
  // a third elsewhere the answer is no, whichever one this backend would download.
  const auto& each = std::get<std::map<std::string, std::string>>(pin.url);
  if (each.empty()) return false;
  for (const auto& [arch, url] : each)
    if (!on_forge(url)) return false;
  return true;
}

Result<std::string> provide_pinned_tools(const ToolScriptRun& run, std::string_view backend,
                                         const config::Backend& entry, const std::filesystem::path& mirror,
                                         std::string_view revision, const ToolNote& note,
                                         const std::optional<ForgeLogin>& forge) {
  using namespace detail_pinned_tools;
  std::string text;
  const std::string label = backend_label(backend, &entry);
  for (const auto& [name, tool] : entry.tools) {
    if (tool.key.empty()) continue;
    // The pin as the judged tree holds it; a tree without it needs no tool.
    HX_ASSIGN(std::optional<std::string> key_text, zazo::git_show_file_if_present(mirror, revision, tool.key));
    // The key file is read at `revision` from the mirror, so a change that edits the pin is judged
    // with the tool it asks for.
    if (!key_text) continue;
    auto planned = exec::zazo_tool_install(name, tool, *key_text, entry.workdir);
    // A plan that fails becomes a wait, whereas an error from git above or from `run` below is
    // returned unchanged.
    if (!planned)
      return std::unexpected(tool_wait(
          backend, fmt::format("infra: tool {} could not be planned on {}; it runs again", name, backend),
          fmt::format("infra: tool {} could not be planned on {}; it runs again", name, label),
          planned.error().to_string()));
    // The forge's login goes only to the forge itself: a pin that names
    // another host downloads without it.
    std::map<std::string, std::string> env;
    bool with_login = false;
    if (exec::tool_uses_forge_auth(*planned) && forge) {
      with_login = pin_on_forge(*planned->pin, forge->forge_url);
      // The header travels in the script's environment, and the script is told only whether there
      // is a login, so the secret is not handed to the code that writes the script's text.
      if (with_login)
        env.emplace("GIT_CONFIG_VALUE_0", forge->header);
      else if (note)
        note(fmt::format("~ tool {}: its pin asks for the forge's login, but its address is not an https address "
                         "on the forge; it downloads without it",
                         name));
    }
    HX_ASSIGN(exec::RunResult ran, run(exec::tool_install_script(*planned, with_login), env));
    // A script that exits with a failure is not an error of `run`; its exit code and output are
    // read here, which separates a platform the pin does not cover from an install that went
    // wrong.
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
    // The other two outcomes have returned by now, so the `get` cannot throw. The pin is named by
    // the first 12 hex digits of the hash of the key file's text.
    if (std::get<exec::ToolDone>(outcome).installed_now && note)
      note(fmt::format("… tool {}: installed for pin {}", name, base::sha256_hex(*key_text).substr(0, 12)));
    // Added also for a tool that was already in place, since the checks need its path either way.
    text += path_lines(*planned);
  }
  return text;
}

}  // namespace halvorix::daemon
