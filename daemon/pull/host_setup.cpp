/*
 * Builds the set-up of a host as plain lists of steps and runs them through one applier, so a list
 * can be compared or shown without touching the machine. The machine list has to be applied before
 * the unit list, because the latter hands files to a service user that the former creates. The
 * shell and reap helpers both derive the check user from the tenant in the same way, then ask `id`
 * for its numbers. The shell helper creates a missing user, checks the home and replaces its own
 * process; the reaper only kills by uid.
 */
#include "daemon/pull/host_setup.hpp"
#include "daemon/web/web_helpers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "config/backend.hpp"
#include "daemon/pull/host_agent.hpp"
#include "seam/durable.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

namespace detail_host_setup {

using namespace std::chrono_literals;

// Arguments are joined with bare spaces and no quoting, so the result is for messages only. The
// run itself gets the argument vector.
std::string joined_command(const std::string& program, const std::vector<std::string>& args) {
  std::string out = program;
  for (const std::string& a : args) out += " " + a;
  return out;
}

SetupRun run(std::string program, std::vector<std::string> args, bool tolerated = false) {
  return SetupRun{std::move(program), std::move(args), tolerated};
}

// The service has no terminal, so requiretty is switched off for its user, and use_pty is off so
// that sudo does not put a pseudo-terminal around the helper. The rule names the installed path,
// so the agent has to call that same executable through sudo.
std::string sudoers_text() {
  const std::string user(kHostServiceUser);
  const std::string exe(kInstalledHalvorix);
  std::string t;
  t += "# Written by `halvorix host join`: the host's runner runs a tenant's check through the one\n";
  t += "# helper that runs it as that tenant's own user, and reaps what that user left behind.\n";
  t += fmt::format("Defaults:{} !requiretty, !use_pty\n", user);
  t += fmt::format("{} ALL=(root) NOPASSWD: {} host shell *, {} host reap *\n", user, exe, exe);
  return t;
}

// Systemd gives the stop command up to six hours before it steps in, which leaves running work
// time to end. A stop asked for through systemd is not a failure, so Restart=on-failure does not
// bring the host back after it.
std::string unit_text(std::string_view address) {
  const std::string exe(kInstalledHalvorix);
  const std::string state(kHostStateDir);
  std::string t;
  t += "[Unit]\n";
  t += fmt::format("Description=Halvorix host: a backend of {}\n", address);
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n";
  t += "[Service]\n";
  t += fmt::format("User={}\n", kHostServiceUser);
  t += fmt::format("ExecStart={} host run --state {} --root-helper\n", exe, state);
  t += fmt::format("ExecStop={} host leave --state {} --wait\n", exe, state);
  t += "TimeoutStopSec=6h\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=5\n";
  t += "# No process here sees another user's: a check never reads another tenant's command lines.\n";
  t += "ProtectProc=invisible\n";
  t += "PrivateTmp=yes\n";
  t += "ProtectHome=yes\n";
  t += "ProtectKernelModules=yes\n";
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

// `id <flag> <user>` as a number, none when it gives none in 10 s.
std::optional<uint32_t> id_number(std::string_view flag, std::string_view user) {
  bound::Command c("id", {std::string(flag), std::string(user)});
  auto done = bound::run_bounded_no_input(c, 10s);
  if (!done || !done->success()) return std::nullopt;
  const std::string_view text = base::trim_unicode_space(done->out);
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole trimmed output has to be the number: "1001\n" gives 1001, while "1001x" stops early
  // and gives none, as does a value above 32 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace detail_host_setup

// The variant has two cases, so a step that is not a write is a run. Each run is bounded at 300 s.
Status apply_setup_zazo(const HostSetupZazo& zazo, const SetupPrinter& print) {
  using namespace std::chrono_literals;
  for (const HostSetupStep& step : zazo) {
    if (const auto* w = std::get_if<SetupWrite>(&step)) {
      if (auto wrote = seam::write_file_atomic_mode(w->path, w->content, w->mode); !wrote)
        return fail(std::move(wrote).error().context(std::string(w->path)));
      if (print) print(fmt::format("✓ wrote {}", w->path));
      continue;
    }
    const auto& r = std::get<SetupRun>(step);
    const std::string shown = detail_host_setup::joined_command(r.program, r.args);
    HX_ASSIGN(bound::Finished done, bound::run_bounded_no_input(bound::Command(r.program, r.args), 300s));
    // Tolerated excuses a non-zero exit only. An error from the runner itself has already ended
    // the set-up one line above.
    if (!done.success() && !r.tolerated)
      return fail("`{}`: {}", shown, base::trim_unicode_space(base::utf8_lossy(done.err)));
    if (print) print(fmt::format("✓ {}", shown));
  }
  return ok();
}

HostSetupZazo host_setup_zazo(const std::filesystem::path& running_exe) {
  using detail_host_setup::run;
  const std::string user(kHostServiceUser);
  const std::string state(kHostStateDir);
  const std::string work(kHostWorkRoot);
  const std::string sudoers(kHostSudoersFile);
  // The rule is first written beside its final name. Sudo skips names with a dot in its include
  // directory, so the ".new" file has no effect while it waits for its check.
  const std::string fresh = fmt::format("{}.new", sudoers);
  HostSetupZazo z;
  // Tolerated because useradd exits non-zero when the user already exists, which lets a join be
  // repeated. If the user is really missing, the next step fails, since it gives the directory to
  // that user.
  z.push_back(run("useradd", {"--system", "--home-dir", state, "--no-create-home", "--shell", "/usr/sbin/nologin", user},
                  true));
  z.push_back(run("install", {"-d", "-m", "0700", "-o", user, state}));
  // Mode 0711 lets a check user pass through the work root to its own home without listing the
  // other tenants' homes.
  z.push_back(run("install", {"-d", "-m", "0711", "-o", "root", work}));
  z.push_back(run("chmod", {"0711", work}));
  // `install` refuses to copy a file onto itself, so the copy is left out when the installed
  // executable is the one running.
  if (running_exe != std::filesystem::path(kInstalledHalvorix))
    z.push_back(run("install", {"-m", "0755", running_exe.string(), std::string(kInstalledHalvorix)}));
  z.push_back(SetupWrite{fresh, detail_host_setup::sudoers_text(), 0440});
  // A syntax error would stop sudo from working, so visudo checks the new file and a non-zero exit
  // ends the steps before the rename. The `mv` stays within one directory and therefore replaces
  // the old rule in one go.
  z.push_back(run("visudo", {"-cf", fresh}));
  z.push_back(run("mv", {fresh, sudoers}));
  return z;
}

HostSetupZazo host_unit_zazo(std::string_view install_address) {
  using detail_host_setup::run;
  HostSetupZazo z;
  // Files that root put in the state directory go to the service user before the unit starts under
  // that user. The reload comes after the write, so that systemd knows the unit when it is
  // enabled.
  z.push_back(run("chown", {"-R", std::string(kHostServiceUser), std::string(kHostStateDir)}));
  z.push_back(SetupWrite{std::string(kHostUnitFile), detail_host_setup::unit_text(install_address), 0644});
  z.push_back(run("systemctl", {"daemon-reload"}));
  z.push_back(run("systemctl", {"enable", "--now", "halvorix-host.service"}));
  return z;
}

HostSetupZazo check_user_zazo(std::string_view user, std::string_view home) {
  using detail_host_setup::run;
  const std::string u(user);
  const std::string h(home);
  HostSetupZazo z;
  // Not tolerated, unlike the service user's step: host_shell applies this list only when `id`
  // gave no uid. The user gets a group of its own, which the next step names, and the home gets
  // the 0700 mode and owner that check_home_dir asks for.
  z.push_back(run("useradd",
                  {"--system", "--user-group", "--home-dir", h, "--no-create-home", "--shell", "/usr/sbin/nologin", u}));
  z.push_back(run("install", {"-d", "-m", "0700", "-o", u, "-g", u, h}));
  return z;
}

// The mounts need root, so setpriv drops the uid and gid last. The `&&` chain means that a failed
// mount never reaches bash, and private propagation keeps the mounts out of the host's view. A
// tmpfs size in percent is a share of the machine's memory. Only the two numbers are formatted
// into the script, so no tenant text reaches `sh`.
bound::Command check_shell_command(uint32_t uid, uint32_t gid) {
  const std::string script = fmt::format(
      "mount -t tmpfs -o mode=1777,nosuid,nodev,size=20% tmpfs /tmp && "
      "mount -t tmpfs -o mode=1777,nosuid,nodev,size=10% tmpfs /var/tmp && "
      "mount -t tmpfs -o mode=1777,nosuid,nodev,size=10% tmpfs /dev/shm && "
      "mount -t proc -o hidepid=invisible,nosuid,nodev,noexec proc /proc && "
      "exec setpriv --reuid={} --regid={} --clear-groups --no-new-privs --reset-env -- {}",
      uid, gid, "bash --noprofile --norc -s");
  return bound::Command("unshare", {"--mount", "--ipc", "--propagation", "private", "--", "sh", "-c", script});
}

// The tenant is parsed first because it becomes both a user name and a path component. Trailing
// slashes go, so "/work/" and "/work" both give "/work/<tenant>"; a root of "/" becomes empty and
// gives "/<tenant>".
Result<std::pair<std::string, std::string>> check_user_and_home(std::string_view tenant, std::string_view work_root) {
  if (!seam::parse_tenant_id(tenant)) return fail("`{}` is not a tenant", tenant);
  std::string_view root = work_root;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::pair{config::check_user_name(tenant), fmt::format("{}/{}", root, tenant)};
}

Status check_home_dir(const std::filesystem::path& home, uint32_t uid) { return check_private_dir(home, uid); }

bool running_as_root() {
  using namespace std::chrono_literals;
  auto done = bound::run_bounded_no_input(bound::Command("id", {"-u"}), 10s);
  return done && done->success() && base::trim_unicode_space(done->out) == "0";
}

Status host_shell(std::string_view tenant, std::string_view work_root) {
  HX_ASSIGN(auto who, check_user_and_home(tenant, work_root));
  const auto& [user, home] = who;
  // The printer is empty, so nothing of the set-up mixes with the check's output. The ids are read
  // again afterwards because a new user has them only now.
  if (!detail_host_setup::id_number("-u", user)) HX_TRY(apply_setup_zazo(check_user_zazo(user, home), {}));
  const auto uid = detail_host_setup::id_number("-u", user);
  const auto gid = detail_host_setup::id_number("-g", user);
  if (!uid || !gid) return fail("no user {}", user);
  const auto service_uid = detail_host_setup::id_number("-u", kHostServiceUser);
  const auto service_gid = detail_host_setup::id_number("-g", kHostServiceUser);
  if (*uid == 0 || (service_uid && service_gid && *uid == *service_uid))
    return fail("{} is uid {}: refused", user, *uid);
  // Runs on every call, also for a user that existed before and so skipped the set-up steps.
  HX_TRY(check_home_dir(home, *uid));
  const bound::Command shell = check_shell_command(*uid, *gid);
  // The pointers refer into `shell`, which stays alive until the exec. The casts only meet
  // execvp's signature, which does not change the strings.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(shell.program.c_str()));
  for (const std::string& a : shell.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The working directory survives the exec and the change of user, so the script starts in the
  // tenant's home.
  if (::chdir(home.c_str()) != 0) return fail(Error::from_errno(errno).context("starting the check shell"));
  ::execvp(argv[0], argv.data());
  return fail(Error::from_errno(errno).context("starting the check shell"));
}

Status reap_check_user(std::string_view tenant, std::string_view work_root) {
  using namespace std::chrono_literals;
  HX_ASSIGN(auto who, check_user_and_home(tenant, work_root));
  const std::string& user = who.first;
  const auto uid = detail_host_setup::id_number("-u", user);
  const auto gid = detail_host_setup::id_number("-g", user);
  if (!uid || !gid) return ok();
  // With uid 0 the pkill below would hit root's own processes across the machine.
  if (*uid == 0) return fail("{} is root: refused", user);
  HX_ASSIGN(bound::Finished done,
            bound::run_bounded_no_input(bound::Command("pkill", {"-KILL", "-U", std::to_string(*uid)}), 30s));
  // Pkill exits 0 when it signalled something and 1 when nothing matched; both leave nothing to
  // report. Higher codes are real errors.
  if (done.exited() && (done.code() == 0 || done.code() == 1)) return ok();
  return fail("pkill: {}", base::trim_unicode_space(base::utf8_lossy(done.err)));
}

}  // namespace halvorix::daemon
