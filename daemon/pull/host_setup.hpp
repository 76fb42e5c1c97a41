#pragma once
// A compute host joined as root: the steps that set the machine up as a
// system service (its service user, work root, executable, sudoers rule and
// unit), and the two root helpers the agent asks for through sudo: `host
// shell` runs one check's script as the tenant's own check user in private
// mounts, `host reap` kills what that user left behind. Calls the bounded
// process runner and the atomic writer; called by the command line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "bound/child_process.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kHostServiceUser = "halvorix-host";
inline constexpr std::string_view kHostStateDir = "/var/lib/halvorix-host";
inline constexpr std::string_view kHostWorkRoot = "/var/lib/halvorix-work";
inline constexpr std::string_view kHostSudoersFile = "/etc/sudoers.d/halvorix-host";
inline constexpr std::string_view kHostUnitFile = "/etc/systemd/system/halvorix-host.service";

// One step of a set-up: a program run (a non-zero exit tolerated or not),
// or a file written whole with its mode.
struct SetupRun {
  std::string program;
  std::vector<std::string> args;
  bool tolerated = false;
  friend bool operator==(const SetupRun&, const SetupRun&) = default;
};
struct SetupWrite {
  std::string path;
  std::string content;
  uint32_t mode = 0644;
  friend bool operator==(const SetupWrite&, const SetupWrite&) = default;
};
using HostSetupStep = std::variant<SetupRun, SetupWrite>;
using HostSetupZazo = std::vector<HostSetupStep>;
using SetupPrinter = std::function<void(std::string_view)>;

// Applies the steps in order, telling the printer each one done; the first
// failure ends it (what was done stays done).
Status apply_setup_zazo(const HostSetupZazo& zazo, const SetupPrinter& print);

// The machine's set-up, given the running executable's path.
HostSetupZazo host_setup_zazo(const std::filesystem::path& running_exe);
// The service unit, given the install's address as the join recorded it.
HostSetupZazo host_unit_zazo(std::string_view install_address);
// A tenant's check user and its home.
HostSetupZazo check_user_zazo(std::string_view user, std::string_view home);
// The check shell: private mounts, then bash reading the script from
// standard input as the uid and gid, with no way to gain privileges.
bound::Command check_shell_command(uint32_t uid, uint32_t gid);

// (check user, home) of a tenant under the work root.
Result<std::pair<std::string, std::string>> check_user_and_home(std::string_view tenant, std::string_view work_root);
// Succeeds when the path (not followed) is a directory of mode 0700 owned by
// the uid.
Status check_home_dir(const std::filesystem::path& home, uint32_t uid);

// Whether `id -u` says 0.
bool running_as_root();

// Becomes the tenant's check shell; returns only with the reason it could
// not. `work_root` is the host's work root but for tests.
Status host_shell(std::string_view tenant, std::string_view work_root = kHostWorkRoot);
// Kills every process of the tenant's check user.
Status reap_check_user(std::string_view tenant, std::string_view work_root = kHostWorkRoot);

}  // namespace halvorix::daemon
