#pragma once
// The host's service manager keeps the supervisor running: a systemd user
// unit on Linux, a launchd agent on macOS. Writing, checking and removing
// that unit; every outside command goes through the runner handed in, never
// a shell. The unit always runs bin/current/halvorix under the home, so the
// release the supervisor swapped in is what the manager restarts.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

enum class ServiceManager { systemd, launchd };
// The platform's: launchd on macOS, systemd everywhere else.
ServiceManager this_service_manager();

struct UnitZazo {
  std::filesystem::path home;
  std::string bind = "127.0.0.1:7171";
  std::string user;
  std::filesystem::path unit_dir;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  // The other variables of the installing shell the daemon reads (its
  // trusted authorities, proxies, release keys, roles), in name order.
  std::vector<std::pair<std::string, std::string>> env;
  bool no_start = false;
};

// The variables a unit carries from the installing shell besides PATH.
std::vector<std::pair<std::string, std::string>> unit_environment();

// What a program run by the service-unit code did.
struct CommandRun {
  bool ok = false;  // exited 0
  std::string out;
  std::string err;
};
// None when the program could not be run at all.
using CommandRunner = std::function<std::optional<CommandRun>(const std::string&, const std::vector<std::string>&)>;
// The real runner: no shell, under the `cli` deadline.
std::optional<CommandRun> run_capture(const std::string& program, const std::vector<std::string>& args);

Result<UnitZazo> make_unit_zazo(ServiceManager manager, const std::filesystem::path& home);
std::filesystem::path unit_path(ServiceManager manager, const UnitZazo& zazo);
std::string systemd_quote(std::string_view word, bool exec_start);
std::string render_systemd_unit(const UnitZazo& zazo);
std::string render_launchd_plist(const UnitZazo& zazo);
std::string render_unit(ServiceManager manager, const UnitZazo& zazo);

Result<std::vector<std::string>> install_unit(ServiceManager manager, const UnitZazo& zazo,
                                              const CommandRunner& run);
Result<std::vector<std::string>> uninstall_unit(ServiceManager manager, const UnitZazo& zazo,
                                                const CommandRunner& run);
// {manager, unit, installed, as_wanted, running, version, lingering}.
nlohmann::json unit_status(ServiceManager manager, const UnitZazo& zazo, const CommandRunner& run);
std::vector<std::string> status_lines(const nlohmann::json& status, const std::string& user);

}  // namespace halvorix::daemon
