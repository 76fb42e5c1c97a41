#pragma once
// The install's own backends: `backends.yaml` in the home, completed by the
// compute hosts that joined the install. Every part that needs the install's
// compute loads it here. Replacing the file (the host operation that sets it,
// and the setup wizards) records short notes for every backend whose offer
// changed, under the backend's stable id, phrased to follow its name ("was
// added", "is now off: work places elsewhere", ...).
//
// Joined hosts and the place notes go are the daemon's: it installs them with
// set_joined_hosts_reader and hands a recorder to set_install_backends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::exec {

namespace fs = std::filesystem;

using BackendMap = std::map<std::string, config::Backend>;

fs::path install_backends_path(const fs::path& home);

// The backends declared in the home's `backends.yaml`: none when the file is
// missing, unreadable or blank; its parse error under "backends.yaml".
Result<BackendMap> read_backends_yaml(const fs::path& home);
// The file's text, or the empty text when it cannot be read.
std::string read_backends_text(const fs::path& home);

// The joined compute hosts as backends, for the home and a tenant (none: the
// install's own). Without a reader installed there are none.
using JoinedHostsReader = std::function<BackendMap(const fs::path& home, const std::optional<std::string>& tenant)>;
void set_joined_hosts_reader(JoinedHostsReader reader);
BackendMap backends_from_hosts(const fs::path& home, const std::optional<std::string>& tenant);

// Backends with no disk size of their own take the one the setup recorded
// (`setup.json`, "disks": {name: {"disk_gb": n}}).
void apply_setup_disks(const fs::path& home, BackendMap& backends);

// The install backends: the file's, then each joined host whose name the file
// does not declare, with the setup's disk sizes.
Result<BackendMap> load_backends(const fs::path& home);

// One backend's change, under its stable id.
struct ChangeNote {
  std::string id;
  std::vector<std::string> texts;
  friend bool operator==(const ChangeNote&, const ChangeNote&) = default;
};

std::vector<ChangeNote> backend_change_notes(const BackendMap& old_backends, const BackendMap& new_backends,
                                             const std::map<std::string, std::string>& old_ids,
                                             const std::map<std::string, std::string>& new_ids);

// Records one note: (home, id, time in unix seconds, texts).
using BackendChangeRecorder =
    std::function<void(const fs::path& home, std::string_view id, uint64_t at, std::vector<std::string> texts)>;

// Replaces the file with a valid text and records the change notes; gives the
// new file's backends (without joined hosts). A text that is not a valid
// backends file is refused before anything is written.
Result<BackendMap> set_install_backends(const fs::path& home, std::string_view text,
                                        const BackendChangeRecorder& record);

}  // namespace halvorix::exec
