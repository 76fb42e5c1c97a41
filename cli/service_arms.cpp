// The commands that keep an install running on its own machine:
// `supervise`, `service install|uninstall|status` and `install`.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/build_version.hpp"
#include "cli/arms.hpp"
#include "cli/home.hpp"
#include "cli/outcome.hpp"
#include "base/file_read.hpp"
#include "daemon/boot/console_setup.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/boot/ui_address_choices.hpp"
#include "bound/http.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_certificate.hpp"
#include "daemon/web/ui_setup.hpp"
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

// The running executable's own signature: a note, or the refusal.
Result<std::string> check_own_signature(const std::filesystem::path& exe, const std::vector<std::string>& keys,
                                        bool require_signature) {
  const auto sig = daemon::sig_path(exe);
  std::error_code ec;
  if (!std::filesystem::exists(sig, ec) || ec) {
    if (require_signature)
      return fail("refusing to install: {} is unsigned (no {}); a release is published with its signature",
                  exe.string(), sig.string());
    return std::string("unsigned build: no signature to check (a signed release carries its halvorix.sig, and is "
                       "checked against it)");
  }
  if (auto verified = daemon::verify_release_signature(keys, exe); !verified)
    return fail("refusing to install: {}. The binary or its signature was changed, or it was not signed by the "
                "Halvorix release key. Nothing was installed.",
                verified.error().to_string());
  return std::string("signature verified against the Halvorix release key");
}

// The UI's address to show: where the running daemon serves it, the
// set-up UI's, or the one the listen address gives.
std::string setup_ui_url(const std::filesystem::path& home, const std::optional<std::string>& listen) {
  if (auto text = base::read_file_if_exists(daemon::run_file_path(home)); text && *text)
    if (auto run = daemon::parse_run_file(**text)) {
      // With the host's token the answer names the UI's address; without
      // one, the daemon's own port serves it (plain http answers this
      // machine alone, every other caller goes to https).
      const std::optional<std::string> token = run->host.empty() ? std::nullopt : std::optional(run->host);
      if (auto body = daemon::get_healthz(run->url, token)) {
        if (body->is_object() && body->contains("ui") && (*body)["ui"].is_object() &&
            (*body)["ui"].contains("url") && (*body)["ui"]["url"].is_string())
          return (*body)["ui"]["url"].get<std::string>();
        std::string_view at = run->url;
        if (at.starts_with("http://")) return "https://" + std::string(at.substr(7));
      }
    }
  if (auto ui = daemon::read_ui_setup(home)) return daemon::ui_url(*ui);
  return "https://" + daemon::local_reach_addr(listen.value_or("0.0.0.0:7171"));
}

// Whether anything answers /healthz at the service's local address.
bool service_answers(const std::filesystem::path& home, const std::string& bind) {
  const auto url = daemon::local_http_url(home).value_or("http://" + daemon::local_reach_addr(bind));
  auto request = bound::http_request(bound::bounded_http_agent(std::chrono::seconds(3)), "GET", url + "/healthz");
  return static_cast<bool>(bound::bounded_http_request(request));
}

// When the machine has an address other machines probably cannot reach,
// every address, the unlikely ones marked with why.
void add_unlikely_address_lines(std::vector<std::string>& lines) {
  const nlohmann::json choices = daemon::ui_address_choices(std::nullopt);
  const nlohmann::json& listed = choices["addresses"];
  const auto text = [](const nlohmann::json& entry, const char* key) {
    return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string();
  };
  if (std::none_of(listed.begin(), listed.end(), [](const nlohmann::json& a) { return a["unlikely"].is_string(); }))
    return;
  lines.push_back(
      "This machine has addresses that other machines probably cannot reach (a VM or container's NAT); setup asks "
      "which one your machines use:");
  for (const nlohmann::json& a : listed) {
    const std::string why = text(a, "unlikely");
    lines.push_back(fmt::format("    {} ({}){}", text(a, "ip"), text(a, "iface"), why.empty() ? "" : "  <- " + why));
  }
}

// Where first-run setup stands and how to finish it: the way named is the
// console's (the web setup at the UI's /setup is the other).
Result<std::vector<std::string>> setup_status_lines(const daemon::Home& home, const std::optional<std::string>& listen) {
  HX_ASSIGN(auto code, daemon::issue_setup_code(home.path, home.store));
  const std::string ui = setup_ui_url(home.path, listen);
  const nlohmann::json status = daemon::setup_status_view(home.path);
  std::vector<std::string> lines;
  if (!code) {
    if (!status.contains("next") || !status["next"].is_string())
      lines.push_back(fmt::format("Setup is complete. The UI: {}", ui));
    else
      lines.push_back(fmt::format("Claimed. Next in setup: {}. Finish it on this console: halvorix setup --here (the "
                                  "UI: {})",
                                  status["next"].get<std::string>(), ui));
    add_unlikely_address_lines(lines);
    return lines;
  }
  lines.push_back(fmt::format("Not claimed yet (the UI: {}). Its setup code:", ui));
  lines.push_back("    " + *code);
  lines.push_back("Claim it and set it up on this console: halvorix setup --here");
  add_unlikely_address_lines(lines);
  return lines;
}

// Installs and starts the service, waits up to a minute for it to answer,
// and says where setup stands.
Result<std::vector<std::string>> install_and_start_service(const daemon::Home& home, const daemon::UnitZazo& zazo,
                                                           daemon::ServiceManager manager) {
  HX_ASSIGN(auto lines, daemon::install_unit(manager, zazo, daemon::run_capture));
  if (!zazo.no_start) {
    bool answered = service_answers(home.path, zazo.bind);
    for (int i = 0; i < 59 && !answered; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      answered = service_answers(home.path, zazo.bind);
    }
    if (!answered) lines.push_back("the service did not answer within a minute: see its log (`halvorix service status`)");
  }
  HX_ASSIGN(auto status, setup_status_lines(home, zazo.bind));
  lines.insert(lines.end(), status.begin(), status.end());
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
  HX_ASSIGN(std::string note, check_own_signature(exe, keys, args.require_signature));
  print_lines({note});
  HX_ASSIGN(std::filesystem::path home_path, home_dir());
  const auto manager = daemon::this_service_manager();
  HX_ASSIGN(daemon::UnitZazo zazo, daemon::make_unit_zazo(manager, home_path));
  zazo.bind = args.bind;
  zazo.domain = args.domain;
  zazo.no_start = args.no_start;
  HX_ASSIGN(daemon::Home home, daemon::open_home_store(home_path));
  if (args.setup_on_lan) HX_TRY(daemon::set_setup_on_lan(home.path, true));
  HX_ASSIGN(auto lines, install_and_start_service(home, zazo, manager));
  print_lines(lines);
  return true;
}

Outcome setup_arm(const Cli& cli) {
  HX_ASSIGN(std::filesystem::path home_path, daemon_home());
  HX_ASSIGN(daemon::Home home, daemon::open_home_store(home_path));
  if (std::get<cmd::Setup>(cli.command).here) {
    HX_TRY(daemon::run_console_setup(home, daemon::Console{&std::cin, &std::cout, ::isatty(STDIN_FILENO) == 1}));
    return true;
  }
  HX_ASSIGN(auto lines, setup_status_lines(home, std::nullopt));
  print_lines(lines);
  return true;
}

}  // namespace detail_service_arms

void add_service_arms(HandlerTable& table) {
  table["supervise"] = detail_service_arms::supervise_arm;
  for (const char* path : {"service install", "service uninstall", "service status"})
    table[path] = detail_service_arms::service_arm;
  table["install"] = detail_service_arms::install_arm;
  table["setup"] = detail_service_arms::setup_arm;
}

}  // namespace halvorix::cli
