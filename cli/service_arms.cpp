// The commands that keep an install running on its own machine:
// `supervise`, `service install|uninstall|status` and `install`.

#include <cstdio>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/build_version.hpp"
#include "cli/arms.hpp"
#include "cli/home.hpp"
#include "cli/outcome.hpp"
#include "base/file_read.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/supervise/daemon_health.hpp"
#include "daemon/supervise/service_unit.hpp"
#include "daemon/supervise/supervisor.hpp"
#include "daemon/supervise/swap.hpp"
#include "daemon/supervise/update_candidates.hpp"

namespace halvorix::cli {

namespace detail_service_arms {

void secure_notice(bool secure) {
  if (!secure) return;
  std::fputs("halvorix: --secure is no longer needed (the UI is always https) and is ignored\n", stderr);
  std::fflush(stderr);
}

std::vector<std::string> daemon_words(const std::string& bind, const std::optional<std::string>& domain) {
  std::vector<std::string> words{"--bind", bind};
  if (domain) {
    words.emplace_back("--domain");
    words.push_back(*domain);
  }
  return words;
}

Outcome supervise_arm(const Cli& cli) {
  const auto& args = std::get<cmd::Supervise>(cli.command);
  secure_notice(args.secure);
  keep_new_files_private();
  daemon::SupervisorSettings settings;
  HX_ASSIGN(settings.home, home_dir());
  settings.daemon_args = daemon_words(args.bind, args.domain);
  settings.ui_url = "http://" + daemon::local_reach_addr(args.bind);
  settings.version = std::string(base::build_version());
  settings.release_keys = daemon::release_key_lines();
  settings.exec = daemon::exec_hook;
  return fail(daemon::run_supervisor(settings));
}

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) fmt::print("{}\n", line);
  std::fflush(stdout);
}

Outcome service_arm(const Cli& cli) {
  const auto& service = std::get<cmd::Service>(cli.command);
  const auto manager = daemon::this_service_manager();
  HX_ASSIGN(std::filesystem::path home, home_dir());
  HX_ASSIGN(daemon::UnitZazo zazo, daemon::make_unit_zazo(manager, home));
  if (const auto* install = std::get_if<cmd::ServiceInstall>(&service.sub)) {
    secure_notice(install->secure);
    keep_new_files_private();
    zazo.bind = install->bind;
    zazo.domain = install->domain;
    zazo.no_start = install->no_start;
    HX_ASSIGN(auto lines, daemon::install_unit(manager, zazo, daemon::run_capture));
    print_lines(lines);
    return true;
  }
  if (std::holds_alternative<cmd::ServiceUninstall>(service.sub)) {
    HX_ASSIGN(auto lines, daemon::uninstall_unit(manager, zazo, daemon::run_capture));
    print_lines(lines);
    return true;
  }
  const nlohmann::json status = daemon::unit_status(manager, zazo, daemon::run_capture);
  print_lines(daemon::status_lines(status, zazo.user));
  return status.value("installed", false) && status.value("running", false);
}

// This release into bin/current of the home: copied when it is missing or
// older, left when it holds this release or a newer one the supervisor
// swapped in. With `require_signature`, only a build whose ".sig" verifies.
Result<std::string> put_release_in_place(const std::filesystem::path& exe, const std::vector<std::string>& keys,
                                         bool require_signature, const std::filesystem::path& home) {
  if (require_signature) {
    auto verified = daemon::verify_release_signature(keys, exe);
    if (!verified) return fail(std::move(verified.error()).context(fmt::format("refusing to install {}", exe.string())));
  }
  const auto current = daemon::current_binary_path(home);
  const std::string version(base::build_version());
  auto here = base::read_file_if_exists(current);
  if (here && *here) {
    auto mine = base::read_file_if_exists(exe);
    if (mine && *mine && **mine == **here) return fmt::format("release {} in place at {}", version, current.string());
    auto theirs = daemon::binary_version(current);
    const auto t = theirs ? daemon::parse_release_version(*theirs) : std::nullopt;
    const auto m = daemon::parse_release_version(version);
    if (t && m && daemon::compare_release_versions(*t, *m) >= 0)
      return fmt::format("release {} in place at {}; left as it is (this is {})", *theirs, current.string(), version);
  }
  HX_TRY(daemon::install_binary(exe, current));
  return fmt::format("release {} put in place at {}", version, current.string());
}

// The install record and the setup code of an unclaimed install; none when
// it is claimed.
Result<std::optional<std::string>> first_run(const daemon::Home& home, bool setup_on_lan) {
  if (setup_on_lan) HX_TRY(daemon::set_setup_on_lan(home.path, true));
  return daemon::issue_setup_code(home.path, home.store);
}

// Installs and starts the service, waits a moment for it to answer, and
// says where setup is.
Result<std::vector<std::string>> install_service_and_report(const daemon::UnitZazo& zazo,
                                                            daemon::ServiceManager manager,
                                                            const std::optional<std::string>& code) {
  HX_ASSIGN(auto lines, daemon::install_unit(manager, zazo, daemon::run_capture));
  const std::string bind = daemon::bind_address_for_claim(zazo.home, zazo.bind);
  const std::string local = "http://" + daemon::local_reach_addr(bind);
  if (!zazo.no_start) {
    bool answered = false;
    for (int i = 0; i < 25 && !answered; ++i) {
      answered = daemon::get_healthz(local, std::nullopt).has_value();
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!answered)
      lines.push_back(fmt::format("the service does not answer at {} yet; its log: journalctl --user -u halvorix.service",
                                  local));
  }
  if (!code) {
    lines.push_back("this install is claimed: sign in at its UI");
    return lines;
  }
  auto [open, notes] = daemon::setup_reach_notes(zazo.home, local, daemon::port_of_address(bind), std::nullopt);
  lines.push_back(fmt::format("open {}/setup and enter the setup code: {}", open, *code));
  lines.push_back("(or run `halvorix setup` on this machine)");
  lines.insert(lines.end(), notes.begin(), notes.end());
  return lines;
}

Outcome install_arm(const Cli& cli) {
  const auto& args = std::get<cmd::Install>(cli.command);
  keep_new_files_private();
  const std::vector<std::string> keys =
      args.release_key ? std::vector<std::string>{*args.release_key} : daemon::release_key_lines();
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value(), "finding this executable"));
  HX_ASSIGN(std::filesystem::path home_path, home_dir());
  HX_ASSIGN(std::string placed, put_release_in_place(exe, keys, args.require_signature, home_path));
  print_lines({placed});
  const auto manager = daemon::this_service_manager();
  HX_ASSIGN(daemon::UnitZazo zazo, daemon::make_unit_zazo(manager, home_path));
  zazo.bind = args.bind;
  zazo.domain = args.domain;
  zazo.no_start = args.no_start;
  HX_ASSIGN(daemon::Home home, daemon::open_home_store(home_path));
  HX_ASSIGN(auto code, first_run(home, args.setup_on_lan));
  HX_ASSIGN(auto lines, install_service_and_report(zazo, manager, code));
  print_lines(lines);
  return true;
}

}  // namespace detail_service_arms

void add_service_arms(HandlerTable& table) {
  table["supervise"] = detail_service_arms::supervise_arm;
  for (const char* path : {"service install", "service uninstall", "service status"})
    table[path] = detail_service_arms::service_arm;
  table["install"] = detail_service_arms::install_arm;
}

}  // namespace halvorix::cli
