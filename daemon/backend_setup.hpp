#pragma once
// The install's own backends, set up one at a time by the operator (the
// host ops `backend_kinds`, `backend_add`, `backend_edit`, `backend_list`,
// `backend_test`, `backend_remove`): `backends.yaml` in the home read as an
// ordered document, each change checked whole before the file is replaced,
// each backend's key sealed in the install's secret store (never in the
// file), and the last connection test of each backend in
// `backend-status.json`. Calls the backends file's reader and the setup
// kinds (config/), the install backends' loader and the stable compute ids
// (exec/); called by the host-op arms and the setup steps.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/yaml_read.hpp"
#include "config/backend.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

namespace fs = std::filesystem;

struct Home;

using BackendMap = std::map<std::string, config::Backend>;

// The mapping under `backends` of the home's file, entries in file order:
// empty when the file is missing, unreadable, blank or has no such mapping;
// a YAML error under "backends.yaml".
Result<base::YamlValue> read_install_backends_doc(const fs::path& home);
// The text of a backends file holding the document.
Result<std::string> install_backends_yaml(const base::YamlValue& doc);
// The text parsed and checked, and every `run_as` naming `{tenant}` giving
// each tenant of the install an unprivileged user.
Result<BackendMap> check_install_backends(const Home& home, std::string_view text);
// Checks and writes the document (recording what changed for tenants);
// seals the new key first, when given, and takes it out again when the
// write fails and `undo_key` asks for it.
struct NewKey {
  std::string name;
  std::string value;
};
Status save_install_backends(const Home& home, const base::YamlValue& doc, const std::optional<NewKey>& key,
                             bool undo_key);
// Replaces the whole file with a checked text (the host op
// `set_host_backends`); gives the new file's backends.
Result<BackendMap> set_host_backends_text(const Home& home, std::string_view text);

// Each backend's key read from the `key_secret` it names (trimmed; none
// when the secret is missing or none is named).
Result<std::map<std::string, std::optional<std::string>>> resolve_backend_keys(const BackendMap& backends,
                                                                                store::SecretStore& secrets);

// "HALVORIX_BACKEND_" and the name without a leading "halvorix-", in
// capitals, "-" as "_".
std::string key_secret_name(std::string_view backend);
// The `fields` argument: absent or null an empty object; an object as it
// is; a string read as JSON text (empty: an empty object); else "fields are
// a JSON object".
Result<nlohmann::json> arg_fields_object(const nlohmann::json& args);

// `backend-status.json` in a folder: empty when missing or unreadable.
nlohmann::json read_backend_status(const fs::path& folder);
Status write_backend_status(const fs::path& home, const nlohmann::json& status);
// Drops the name's entry; writes only when there was one.
Status forget_backend_status(const fs::path& home, std::string_view name);

// The kinds, in table order, in their JSON form.
nlohmann::json backend_kinds_json();

// The host ops' work. `now` is whole seconds.
Result<nlohmann::json> backend_add(const Home& home, std::string_view kind, std::string_view name,
                                   const nlohmann::json& fields);
Result<nlohmann::json> backend_edit(const Home& home, std::string_view name, const nlohmann::json& fields);
Result<nlohmann::json> backend_list(const Home& home);
Result<nlohmann::json> backend_test(const Home& home, std::string_view name, uint64_t now);
Result<nlohmann::json> backend_remove(const Home& home, std::string_view name);

}  // namespace halvorix::daemon
