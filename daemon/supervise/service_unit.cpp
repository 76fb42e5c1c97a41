/*
 * Renders the per-user service that keeps the supervisor running, as a systemd unit or a launchd
 * agent, and installs it, removes it and reports on it. make_unit_zazo gathers the user, folders
 * and environment; rendering turns these into text; install_unit writes the text and then has the
 * service manager take it up. Install, uninstall and status run their manager commands through the
 * CommandRunner they are given. The rendered text is also the measure of being up to date: install
 * and status compare it with the file byte for byte, so equal input must render equally.
 */
#include "daemon/supervise/service_unit.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "daemon/supervise/supervisor.hpp"
#include "exec/shell_quote.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_service_unit {

// Both the file name in the unit folder and the name given to systemctl; the two must agree.
constexpr std::string_view kSystemdUnit = "halvorix.service";
// Used three ways that must match: the plist's file name, its Label, and the target given to
// launchctl.
constexpr std::string_view kLaunchdLabel = "com.halvorix.supervisor";

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string text(v);
  // A value that is not valid UTF-8 changes in the lossy conversion and is treated as unset, since
  // it could not be written faithfully into the unit's text.
  if (base::utf8_lossy(text) != text) return std::nullopt;
  return text;
}

// Shared by both renderers and by the advice in no_user_manager, so all three name the same
// command.
std::vector<std::string> supervise_args(const UnitZazo& zazo) {
  std::vector<std::string> args{"supervise", "--bind", zazo.bind};
  if (zazo.domain) {
    args.emplace_back("--domain");
    args.push_back(*zazo.domain);
  }
  return args;
}

bool unicode_space_in(std::string_view word) {
  if (word.find_first_of("\t\n\v\f\r ") != std::string_view::npos) return true;
  // The white space of more than one byte: U+0085, U+00A0, U+1680,
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  for (std::string_view seq : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (word.find(seq) != std::string_view::npos) return true;
  // U+2000 to U+200A are the bytes E2 80 80 to E2 80 8A, so the third byte is checked as a range.
  // It is compared as unsigned because a plain char may be negative there.
  for (size_t i = 0; i + 2 < word.size(); ++i)
    if (word[i] == '\xE2' && word[i + 1] == '\x80' && static_cast<unsigned char>(word[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(word[i + 2]) <= 0x8A)
      return true;
  return false;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so replacing % with %% does not find its own
  // output again. The text searched for must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string xml_escape(std::string_view text) {
  // The ampersand goes first; done later, it would turn a fresh &lt; into &amp;lt;.
  std::string out = replace_all(std::string(text), "&", "&amp;");
  out = replace_all(std::move(out), "<", "&lt;");
  return replace_all(std::move(out), ">", "&gt;");
}

// The last line the program wrote on standard error (else on standard
// output): what it said of its failure.
std::string said_of_failure(const CommandRun& done) {
  // Standard output counts only when standard error is blank. Of "starting\nno bus\n" the result
  // is "no bus".
  for (const std::string* text : {&done.err, &done.out}) {
    std::string_view rest = base::trim_unicode_space(*text);
    if (rest.empty()) continue;
    const size_t nl = rest.rfind('\n');
    return std::string(base::trim_unicode_space(nl == std::string_view::npos ? rest : rest.substr(nl + 1)));
  }
  return {};
}

Status run_checked(const CommandRunner& run, const std::string& program, const std::vector<std::string>& args) {
  auto done = run(program, args);
  // No result means that the program gave no outcome at all; a program that ran and failed is
  // handled below with its own words.
  if (!done) return fail("`{}` cannot be run here", program);
  if (!done->ok) {
    std::string line = program;
    // The arguments are joined unquoted, for reading in the message only.
    for (const auto& a : args) line += " " + a;
    const std::string said = said_of_failure(*done);
    if (said.empty()) return fail("`{}` failed", line);
    return fail("`{}` failed: {}", line, said);
  }
  return ok();
}

// A word as a shell reads it back: as it is when it holds only characters
// no shell treats specially, else in single quotes.
std::string shell_word(std::string_view word) {
  // An empty word is not plain: unquoted, it would vanish from the command line.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
  });
  return plain ? std::string(word) : exec::shell_quote(word);
}

// Whether the user's own systemd answers `systemctl --user`; none when it
// does, else what is missing and what to do, the same on every run.
std::optional<std::string> no_user_manager(const CommandRunner& run, const UnitZazo& zazo) {
  // This query is answered by the user's manager itself, so it fails where systemctl is installed
  // but no manager runs.
  auto done = run("systemctl", {"--user", "show-environment"});
  if (done && done->ok) return std::nullopt;
  const std::string cause = !done ? std::string("systemctl cannot be run here")
                                  : fmt::format("`systemctl --user` cannot reach it: {}",
                                                said_of_failure(*done).empty() ? std::string("no answer")
                                                                               : said_of_failure(*done));
  // The advice holds a command to be typed into a shell, so each word is quoted for one.
  std::string supervise = shell_word(current_binary_path(zazo.home).string());
  for (const auto& a : supervise_args(zazo)) supervise += " " + shell_word(a);
  // The hint about XDG_RUNTIME_DIR appears only when this process has no usable value for it.
  // Since the text depends only on the state found, a repeated run says the same.
  return fmt::format(
      "no user service manager runs for {0} here ({1}), so nothing would keep the supervisor running; nothing was "
      "installed. Start one, then run this again: log in as {0} (a login session starts it), or run once, as root "
      "or {0}: loginctl enable-linger {0}{2}. Without systemd (a container), run the supervisor under this "
      "machine's own init instead: HALVORIX_HOME={3} {4}",
      zazo.user, cause,
      env_text("XDG_RUNTIME_DIR") ? ""
                                  : "; a shell without a login session (su, sudo) also needs XDG_RUNTIME_DIR=/run/user/"
                                    "$(id -u)",
      shell_word(zazo.home.string()), supervise);
}

bool systemd_running(const CommandRunner& run) {
  auto done = run("systemctl", {"--user", "is-active", std::string(kSystemdUnit)});
  // The printed state decides, not the exit code; "activating" or "failed" is not running.
  return done && base::trim_unicode_space(done->out) == "active";
}

bool lingering(const CommandRunner& run, const std::string& user) {
  auto done = run("loginctl", {"show-user", user, "-p", "Linger"});
  return done && base::trim_unicode_space(done->out) == "Linger=yes";
}

std::string launchd_uid(const CommandRunner& run) {
  auto done = run("id", {"-u"});
  // Empty when `id` cannot be run; the launchctl target then has no user in it.
  return done ? std::string(base::trim_unicode_space(done->out)) : std::string();
}

bool launchd_running(const CommandRunner& run, const std::string& uid) {
  auto done = run("launchctl", {"print", fmt::format("gui/{}/{}", uid, kLaunchdLabel)});
  // launchctl print succeeds when the label is loaded in the user's gui domain, and that is what
  // counts as running here.
  return done && done->ok;
}

// The variables the daemon reads that a unit carries, as the installing
// shell has them; those naming files are made absolute (the service does
// not start where the shell stood).
constexpr std::pair<std::string_view, bool> kCarriedVariables[] = {
    {"ALL_PROXY", false},   {"GIT_SSL_CAINFO", true}, {"HALVORIX_PUBLIC_URL", false}, {"HALVORIX_RELEASE_KEYS", true},
    {"HALVORIX_ROLES", false}, {"HTTPS_PROXY", false}, {"HTTP_PROXY", false},       {"NO_PROXY", false},
    {"SSL_CERT_DIR", true}, {"SSL_CERT_FILE", true},  {"all_proxy", false},         {"http_proxy", false},
    {"https_proxy", false}, {"no_proxy", false}};

}  // namespace detail_service_unit

// Chosen when the program is built: launchd on Apple systems, systemd on all others.
ServiceManager this_service_manager() {
#ifdef __APPLE__
  return ServiceManager::launchd;
#else
  return ServiceManager::systemd;
#endif
}

// A program that ran and failed still gives a CommandRun, with `ok` false; none means that the
// bounded run itself returned an error. The output is made valid UTF-8, because it ends up in
// messages.
std::optional<CommandRun> run_capture(const std::string& program, const std::vector<std::string>& args) {
  auto done = bound::run_bounded_no_input(bound::Command(program, args),
                                          std::chrono::seconds(bound::current_deadlines().cli));
  if (!done) return std::nullopt;
  return CommandRun{done->success(), base::utf8_lossy(done->out), base::utf8_lossy(done->err)};
}

std::vector<std::pair<std::string, std::string>> unit_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  // The table's order is the order in the unit, so the same environment renders the same text each
  // time.
  for (const auto& [name, names_file] : detail_service_unit::kCarriedVariables) {
    auto value = detail_service_unit::env_text(std::string(name).c_str());
    // A variable set to nothing is left out, as if it were unset.
    if (!value || value->empty()) continue;
    std::error_code ec;
    // In a shell at /srv/app, `certs/ca.pem` becomes `/srv/app/certs/ca.pem`. If the path cannot
    // be made absolute, the value stays as it was.
    if (names_file)
      if (auto whole = std::filesystem::absolute(*value, ec); !ec) value = whole.string();
    out.emplace_back(std::string(name), *value);
  }
  return out;
}

// The bind address, the domain and no_start are not set here; they keep the defaults of UnitZazo
// until the caller changes them.
Result<UnitZazo> make_unit_zazo(ServiceManager manager, const std::filesystem::path& home) {
  using namespace detail_service_unit;
  const char* home_env = std::getenv("HOME");
  // Both unit folders lie below HOME, so without it there is nowhere to install.
  if (!home_env) return fail("no HOME");
  UnitZazo zazo;
  zazo.home = home;
  // USER may be missing where no login set it, so `id -un` is asked then.
  if (auto user = env_text("USER"); user && !user->empty()) {
    zazo.user = *user;
  } else {
    auto id = bound::run_bounded_no_input(bound::Command("id", {"-un"}),
                                          std::chrono::seconds(bound::current_deadlines().cli));
    if (!id) return fail("who is this user");
    zazo.user = std::string(base::trim_unicode_space(base::utf8_lossy(id->out)));
  }
  zazo.unit_dir = std::filesystem::path(home_env) /
                  (manager == ServiceManager::systemd ? ".config/systemd/user" : "Library/LaunchAgents");
  // The installing shell's PATH goes into the unit, because a service manager starts programs with
  // its own, often shorter one. When it is unset the unit has no PATH line.
  zazo.path = env_text("PATH");
  zazo.env = unit_environment();
  return zazo;
}

std::filesystem::path unit_path(ServiceManager manager, const UnitZazo& zazo) {
  using namespace detail_service_unit;
  return zazo.unit_dir / (manager == ServiceManager::systemd ? std::string(kSystemdUnit)
                                                             : std::string(kLaunchdLabel) + ".plist");
}

std::string systemd_quote(std::string_view word, bool exec_start) {
  using detail_service_unit::replace_all;
  // systemd expands % specifiers in these settings, so a literal one is doubled: `50%` becomes
  // `50%%`.
  std::string out = replace_all(std::string(word), "%", "%%");
  // Only command lines expand $ variables; in an Environment line a doubled $ would stay doubled.
  if (exec_start) out = replace_all(std::move(out), "$", "$$");
  if (detail_service_unit::unicode_space_in(out) || out.find_first_of("\"'\\") != std::string::npos) {
    // Backslashes go before quotes, else those added for the quotes would be doubled too. The word
    // `a "b"` ends as `"a \"b\""`.
    out = replace_all(std::move(out), "\\", "\\\\");
    out = replace_all(std::move(out), "\"", "\\\"");
    out = "\"" + out + "\"";
  }
  return out;
}

std::string render_systemd_unit(const UnitZazo& zazo) {
  using namespace detail_service_unit;
  std::string exec = systemd_quote(current_binary_path(zazo.home).string(), true);
  for (const auto& a : supervise_args(zazo)) exec += " " + systemd_quote(a, true);
  // The name, the equals sign and the value are quoted together as one word, so a value with
  // spaces stays one assignment.
  std::string env = fmt::format("Environment={}\n", systemd_quote("HALVORIX_HOME=" + zazo.home.string(), false));
  if (zazo.path) env += fmt::format("Environment={}\n", systemd_quote("PATH=" + *zazo.path, false));
  for (const auto& [name, value] : zazo.env)
    env += fmt::format("Environment={}\n", systemd_quote(name + "=" + value, false));
  // StartLimitIntervalSec=0 turns off systemd's limit on start attempts, so with Restart=always it
  // keeps trying every 5 s however often the supervisor dies. KillMode=control-group makes a stop
  // reach the daemon as well as the supervisor. A change to any line here makes installed units
  // differ, and the next install rewrites them.
  return fmt::format(
      "# Written by `halvorix service install`; rewritten by it, not edited by hand.\n"
      "[Unit]\n"
      "Description=Halvorix supervisor (the daemon, its releases and its watchdog)\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "{}"
      "ExecStart={}\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "KillMode=control-group\n"
      "# Its checks run in scopes of their own (halvorix.slice), never in this unit's cgroup, at\n"
      "# the highest OOM score: the kernel kills a check before the daemon (a user unit stays at\n"
      "# its manager's own score where it may go no lower), and a kill here never stops it.\n"
      "OOMScoreAdjust=-900\n"
      "OOMPolicy=continue\n"
      "TimeoutStopSec=30\n"
      "# stdout and stderr go to the journal: journalctl --user -u {}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      env, exec, kSystemdUnit);
}

std::string render_launchd_plist(const UnitZazo& zazo) {
  using namespace detail_service_unit;
  // launchd passes each string as one argument without a shell, so the words need XML escaping but
  // no shell quoting.
  std::string args = fmt::format("    <string>{}</string>\n", xml_escape(current_binary_path(zazo.home).string()));
  for (const auto& a : supervise_args(zazo)) args += fmt::format("    <string>{}</string>\n", xml_escape(a));
  std::string env = fmt::format("    <key>HALVORIX_HOME</key><string>{}</string>\n", xml_escape(zazo.home.string()));
  if (zazo.path) env += fmt::format("    <key>PATH</key><string>{}</string>\n", xml_escape(*zazo.path));
  for (const auto& [name, value] : zazo.env)
    env += fmt::format("    <key>{}</key><string>{}</string>\n", xml_escape(name), xml_escape(value));
  // launchd has no journal as systemd has, so both output streams go to this one file in the home.
  const std::string log = xml_escape((zazo.home / "daemon.log").string());
  // RunAtLoad starts the supervisor as soon as the agent is loaded and KeepAlive starts it again
  // when it ends. The 5 s throttle matches RestartSec in the systemd unit.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<!-- Written by `halvorix service install`; rewritten by it, not edited by hand. -->\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "{}"
      "  </array>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "{}"
      "  </dict>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>ThrottleInterval</key><integer>5</integer>\n"
      "  <key>StandardOutPath</key><string>{}</string>\n"
      "  <key>StandardErrorPath</key><string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      kLaunchdLabel, args, env, log, log);
}

std::string render_unit(ServiceManager manager, const UnitZazo& zazo) {
  return manager == ServiceManager::systemd ? render_systemd_unit(zazo) : render_launchd_plist(zazo);
}

Result<std::vector<std::string>> install_unit(ServiceManager manager, const UnitZazo& zazo,
                                              const CommandRunner& run) {
  using namespace detail_service_unit;
  std::vector<std::string> lines;
  // The binary is put in place first, because the unit's command line points at it.
  HX_ASSIGN(auto binary, seed_current_binary(zazo.home));
  // A version that cannot be read does not stop the install; the line only shows it empty.
  auto version = binary_version(binary);
  lines.push_back(fmt::format("release {} at {}", version ? *version : std::string(), binary.string()));
  // Without the user's service manager nothing below could work: it is said
  // before anything is written, so every run gives the same answer.
  if (manager == ServiceManager::systemd)
    if (auto missing = no_user_manager(run, zazo)) return fail(*missing);
  const std::string text = render_unit(manager, zazo);
  const auto path = unit_path(manager, zazo);
  bool written = false;
  // A file that is missing, unreadable or different in any byte is written anew. An equal one is
  // left alone, so a repeated install needs no reload.
  if (auto existing = base::read_file_if_exists(path); existing && *existing && **existing == text) {
    lines.push_back(fmt::format("{} is already as wanted", path.string()));
  } else {
    std::error_code ec;
    std::filesystem::create_directories(zazo.unit_dir, ec);
    if (ec) return fail(Error::from_errno(ec.value(), zazo.unit_dir.string()));
    HX_TRY(seam::write_file_atomic(path, text));
    lines.push_back(fmt::format("wrote {}", path.string()));
    // Remembered for the steps below: it decides whether systemd must reload, and what is said of
    // a service that already runs.
    written = true;
  }
  const std::string unit(kSystemdUnit);
  if (manager == ServiceManager::systemd) {
    // systemd keeps units in memory, so a changed file must be reloaded before enable and start
    // act on it.
    if (written) HX_TRY(run_checked(run, "systemctl", {"--user", "daemon-reload"}));
    // Enabled on each install, even with the file unchanged, which repairs a unit that was
    // disabled by hand.
    HX_TRY(run_checked(run, "systemctl", {"--user", "enable", unit}));
    lines.push_back(fmt::format("enabled {}", unit));
    if (zazo.no_start) {
      // With no_start the unit is still written and enabled; only the start is left to the user.
      lines.push_back(fmt::format("not started: systemctl --user start {}", unit));
    } else if (systemd_running(run)) {
      // A running supervisor is not restarted by an install, so a new unit waits for its next
      // restart.
      lines.push_back(written ? "running; the new unit takes effect at its next restart" : "already running");
    } else {
      HX_TRY(run_checked(run, "systemctl", {"--user", "start", unit}));
      lines.push_back("started");
    }
    // Only a hint is added: the service works without lingering, but just while the user is logged
    // in.
    if (!lingering(run, zazo.user))
      lines.push_back(fmt::format("lingering is off, so the service stops when {0} logs out and does not start at "
                                  "boot; run once, as root or {0}:\n  loginctl enable-linger {0}",
                                  zazo.user));
    return lines;
  }
  // From here on the manager is launchd, as the systemd branch has returned. The target is the
  // user's gui domain, such as gui/501.
  const std::string target = "gui/" + launchd_uid(run);
  if (zazo.no_start) {
    lines.push_back(fmt::format("not started: launchctl bootstrap {} {}", target, path.string()));
  } else if (launchd_running(run, launchd_uid(run))) {
    lines.push_back(written ? "running; the new agent takes effect when it is next loaded" : "already running");
  } else {
    // Loading is enough, since RunAtLoad in the plist starts the supervisor.
    HX_TRY(run_checked(run, "launchctl", {"bootstrap", target, path.string()}));
    lines.push_back("loaded and started");
  }
  return lines;
}

Result<std::vector<std::string>> uninstall_unit(ServiceManager manager, const UnitZazo& zazo,
                                                const CommandRunner& run) {
  using namespace detail_service_unit;
  std::vector<std::string> lines;
  const auto path = unit_path(manager, zazo);
  std::error_code ec;
  // Asked before anything is stopped, because it decides both whether systemd is told to disable
  // and what is reported at the end.
  const bool exists = std::filesystem::exists(path, ec);
  // A failed stop is kept and reported but does not keep the file from being removed.
  Status stopped = ok();
  if (manager == ServiceManager::launchd) {
    const std::string uid = launchd_uid(run);
    // launchd is asked whether or not the plist exists, so an agent still loaded after its file
    // was deleted is unloaded too.
    if (launchd_running(run, uid))
      stopped = run_checked(run, "launchctl", {"bootout", fmt::format("gui/{}/{}", uid, kLaunchdLabel)});
  } else if (exists || systemd_running(run)) {
    // One command stops the unit now and undoes the enabling. It runs while the file is still
    // there, which is why the removal comes later.
    stopped = run_checked(run, "systemctl", {"--user", "disable", "--now", std::string(kSystemdUnit)});
  }
  if (!stopped) lines.push_back(fmt::format("{}: the service may still be running", stopped.error().to_string()));
  // Reached after the stop, so a service that ran without its file has been dealt with before this
  // is said.
  if (!exists) {
    lines.push_back("not installed");
    return lines;
  }
  std::filesystem::remove(path, ec);
  if (ec) return fail(Error::from_errno(ec.value(), path.string()));
  lines.push_back(fmt::format("removed {}", path.string()));
  // Makes systemd forget the removed file. The result is ignored, since the removal itself is
  // already done.
  if (manager == ServiceManager::systemd) (void)run("systemctl", {"--user", "daemon-reload"});
  return lines;
}

nlohmann::json unit_status(ServiceManager manager, const UnitZazo& zazo, const CommandRunner& run) {
  using namespace detail_service_unit;
  const auto path = unit_path(manager, zazo);
  // The file is compared with a unit for the bind address and domain set here and the environment
  // of the process that asks. A different PATH in this shell is therefore enough to make as_wanted
  // false.
  UnitZazo wanted = zazo;
  wanted.bind = "127.0.0.1:7171";
  wanted.domain.reset();
  wanted.no_start = false;
  wanted.path = env_text("PATH");
  wanted.env = unit_environment();
  auto text = base::read_file_if_exists(path);
  const bool installed = text && text->has_value();
  // The test of `installed` comes first, as the text may be read only when there is one.
  const bool as_wanted = installed && **text == render_unit(manager, wanted);
  bool running = false;
  // The manager is asked only when the file exists; without it `running` stays false.
  if (installed)
    running = manager == ServiceManager::systemd ? systemd_running(run) : launchd_running(run, launchd_uid(run));
  auto version = binary_version(current_binary_path(zazo.home));
  nlohmann::ordered_json out;
  out["manager"] = manager == ServiceManager::systemd ? "systemd" : "launchd";
  out["unit"] = path.string();
  out["installed"] = installed;
  out["as_wanted"] = as_wanted;
  out["running"] = running;
  out["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  // Null under launchd, where lingering has no meaning; status_lines then says nothing of it.
  out["lingering"] = manager == ServiceManager::systemd ? nlohmann::ordered_json(lingering(run, zazo.user))
                                                        : nlohmann::ordered_json(nullptr);
  // Going through text turns the ordered object into the plain json type of the return value,
  // whose keys are sorted.
  return nlohmann::json::parse(out.dump());
}

std::vector<std::string> status_lines(const nlohmann::json& status, const std::string& user) {
  // A key that is absent, null or of another type gives the fallback, so a null version reads
  // "none installed".
  const auto text = [&](const char* key, const char* none) {
    auto it = status.find(key);
    return it != status.end() && it->is_string() ? it->get<std::string>() : std::string(none);
  };
  // Likewise, anything but a true boolean counts as no.
  const auto yes = [&](const char* key) {
    auto it = status.find(key);
    return it != status.end() && it->is_boolean() && it->get<bool>();
  };
  std::vector<std::string> lines;
  lines.push_back("manager   " + text("manager", "?"));
  lines.push_back(fmt::format("installed {} ({})", yes("installed") ? "yes" : "no", text("unit", "?")));
  lines.push_back(fmt::format("running   {}", yes("running") ? "yes" : "no"));
  lines.push_back("version   " + text("version", "none installed"));
  // Said only of an installed unit; without one as_wanted is false as well, and the line would
  // mislead.
  if (yes("installed") && !yes("as_wanted"))
    lines.push_back("the unit differs from what `service install` would write with these options");
  // Needs an explicit false, unlike the `yes` test, so that the null of launchd gives no advice.
  if (auto it = status.find("lingering"); it != status.end() && it->is_boolean() && !it->get<bool>())
    lines.push_back("lingering is off: loginctl enable-linger " + user);
  return lines;
}

}  // namespace halvorix::daemon
