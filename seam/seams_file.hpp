#pragma once
// The operator's choices of the install's seams, `seams.yaml` in the home:
// the adapters a tenant may pick on each seam with a choice (notify, forge,
// auth, agent; absent: every adapter), the forge roots a repo may name (once
// listed, the only ones, and the only way to a forge on this host's own
// network), and whether outgoing webhooks may point at private addresses.
// Read by the forge client factory, the registry's repo_add, the webhook
// and channel code and the `seams` op; written by the operator's `set_seams`.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::base {
class YamlValue;
}

namespace halvorix::seam {

struct Installed {
  std::optional<std::set<std::string>> notify;
  std::optional<std::set<std::string>> forge;
  std::optional<std::set<std::string>> auth;
  std::optional<std::set<std::string>> agent;
  std::optional<std::set<std::string>> forge_roots;
  bool private_webhooks = false;
  friend bool operator==(const Installed&, const Installed&) = default;
};

inline constexpr std::string_view kSeamsFile = "seams.yaml";

// One YAML mapping read as the record: every key known, none twice.
Result<Installed> read_installed(const base::YamlValue& mapping);

// The home's record: the default one when the file is missing or blank; an
// unreadable file, one that is not UTF-8 or not a valid record fails under
// "seams.yaml".
Result<Installed> read_seams_yaml(const std::filesystem::path& home);
// The record a text reads as (blank: the default), under "seams.yaml".
Result<Installed> parse_seams_text(std::string_view text);
// Checks the text, then writes it byte for byte as the home's file; a text
// that does not read leaves the old file in place.
Result<Installed> write_seams_yaml(const std::filesystem::path& home, std::string_view text);
// Whether the operator lets a tenant pick the adapter `name` on the seam
// `kind`: a kind other than auth, forge, agent and notify has no choice and
// allows anything, as does a kind without a list; else the name must be in
// its set, exactly.
bool seam_allows(const Installed& record, std::string_view kind, std::string_view name);
// The same as a check that ops ask before a tenant's choice takes effect:
// "`{kind}` has no choice of adapter" for another kind, else "the `{name}`
// {kind} adapter is not allowed on this install: the operator allows {the
// allowed names in byte order, or none}".
Status check_adapter_choice(const Installed& record, std::string_view kind, std::string_view name);

// {agent, auth, forge, forge_roots, notify, private_webhooks}: each set an
// array in byte order, or null when absent.
nlohmann::json seams_to_json(const Installed& record);

}  // namespace halvorix::seam
