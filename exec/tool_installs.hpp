#pragma once
// Tools a backend keeps for its checks: a tool's key text read as a release
// pin (a URL and a SHA-256, maybe one per processor architecture), where the
// tool lands on the backend, the script that installs it there once, under
// a lock, checked by its hash, the same script wrapped for the head of a
// job, and the reading of the script's answer.
//
// Pure text; the move judge runs the scripts through the backend.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/yaml_read.hpp"
#include "config/backend_parts.hpp"

namespace halvorix::exec {

// One text for every architecture, or one per architecture name.
using PerArch = std::variant<std::string, std::map<std::string, std::string>>;

// A tool's key text as a release pin.
struct ReleasePin {
  PerArch url;
  PerArch sha256;
  std::optional<std::string> path;  // relative to the unpack folder; none: the tool's name
  std::optional<std::string> auth;  // "forge": the download may carry the forge's credentials
};

// What installing one tool on one backend takes.
struct ToolInstall {
  std::optional<ReleasePin> pin;  // none: the tool installs by its `fetch`
  std::string name;
  std::string dir;  // "{base}/.tools/{name}/{16 hex of the key text's SHA-256}"
  std::string env;
  std::string tool_path;
  std::string fetch;
  std::string key;
};

struct ToolNoArtifact {
  std::string arch;                // what the backend reported
  std::vector<std::string> archs;  // what the pin names
};
struct ToolFailed {
  std::string message;
};
struct ToolDone {
  bool installed_now = false;
};
using ToolInstallOutcome = std::variant<ToolNoArtifact, ToolFailed, ToolDone>;

// "x86_64" or "aarch64" for a known architecture name (blanks and case aside).
std::optional<std::string> arch_name(std::string_view given);

// A tool pin read from its YAML mapping: `url` and `sha256` required
// ("missing field `{}`"), `path` and `auth` optional, a field given twice
// "duplicate field `{}`".
Result<ReleasePin> read_tool_pin(std::string_view text);

// The valid release pin of a key text, or none.
std::optional<ReleasePin> parse_release_pin(std::string_view text);

// Plans a tool: where it goes and how it installs.
Result<ToolInstall> zazo_tool_install(std::string_view name, const config::Tool& tool, std::string_view key_text,
                                      std::string_view base_dir);

// The bash script that installs the tool on the backend.
std::string tool_install_script(const ToolInstall& install, bool forge_auth);
// The script wrapped for the head of a job (never with forge credentials):
// a failure to install ends the job as the machine's (exit 97).
std::string tool_install_step(const ToolInstall& install);
bool tool_uses_forge_auth(const ToolInstall& install);
ToolInstallOutcome read_tool_install_output(const ToolInstall& install, bool exited, int32_t code,
                                            std::string_view output);

// "environment: tool {}: its pin has no artifact for {} (backend {}); it has {}".
std::string no_artifact_text(std::string_view tool, const ToolNoArtifact& none, std::string_view backend);

}  // namespace halvorix::exec

template <>
struct halvorix::base::Untagged<halvorix::exec::PerArch> {
  static constexpr std::string_view name = "PerArch";
};

template <>
struct halvorix::base::Shape<halvorix::exec::ReleasePin> {
  using R = halvorix::exec::ReleasePin;
  static constexpr std::string_view name = "Release";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("url", &R::url, must), key("sha256", &R::sha256, must),
                                       key("path", &R::path), key("auth", &R::auth)};
};
