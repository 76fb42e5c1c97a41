// The compute road of `host join`, and `host run` and `host leave`: a
// machine joined to an install as a backend, its agent and its leaving. As
// root the join sets the machine up and hands it to the service
// halvorix-host; otherwise it takes work in the foreground at once.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "cli/compute_host.hpp"
#include "cli/host_join.hpp"
#include "daemon/pull/host_agent.hpp"
#include "daemon/pull/host_setup.hpp"
#include "daemon/pull/join_tokens.hpp"
#include "seam/durable.hpp"

namespace halvorix::cli {

namespace detail_compute_host {

std::string on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = fmt::format("{}/{}", dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string(name);
}

// `hostname`, trimmed and cut at its first "."; "machine" when it fails or
// prints nothing.
std::string machine_host_name() {
  auto ran = bound::run_bounded_no_input(bound::Command("hostname", {}), std::chrono::seconds(10));
  if (!ran || !ran->success()) return "machine";
  std::string_view name = base::trim_unicode_space(ran->out);
  name = name.substr(0, name.find('.'));
  return name.empty() ? std::string("machine") : std::string(name);
}

// A plain join's work directory: `host-work` beside the state directory.
fs::path plain_workdir(const fs::path& state) {
  const fs::path parent = state.parent_path();
  return parent.empty() ? fs::path("host-work") : parent / "host-work";
}

// Whether a `host run` for the state directory still runs; true when
// `pgrep` says so, false when it says none does or cannot be run.
bool host_run_alive(const fs::path& dir) {
  auto ran = bound::run_bounded_no_input(
      bound::Command("pgrep", {"-f", fmt::format("host run --state {}", dir.string())}), std::chrono::seconds(10));
  return ran && ran->success();
}

// The joined machine taking work until it leaves or the install removes it.
Outcome run_joined(const fs::path& dir, bool root_helper) {
  std::error_code ec;
  if (fs::exists(dir / "leave", ec)) {
    // A leave asked for before this run started: nothing runs, so it is done.
    fs::remove(dir / "leave", ec);
    fmt::print("left: drained and disconnected\n");
    return true;
  }
  HX_ASSIGN(auto identity, daemon::load_host_identity(dir));
  daemon::AgentSettings s;
  s.joined = std::move(identity.first);
  s.key = std::move(identity.second);
  s.host_dir = dir;
  s.sudo = on_path("sudo");
  if (root_helper) {
    s.shell_command = std::vector<std::string>{s.sudo, "-n", std::string(daemon::kInstalledHalvorix), "host", "shell"};
    s.reap_command = std::vector<std::string>{s.sudo, "-n", std::string(daemon::kInstalledHalvorix), "host", "reap"};
  }
  HX_ASSIGN(daemon::AgentEnd end, daemon::run_host_agent(s));
  if (end == daemon::AgentEnd::left) fmt::print("left: drained and disconnected\n");
  else fmt::print("the install removed this machine: it is no longer a backend\n");
  return true;
}

}  // namespace detail_compute_host

Result<fs::path> compute_host_dir(const std::optional<fs::path>& state) {
  if (state) return *state;
  if (running_as_root()) return fs::path("/var/lib/halvorix-host");
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("no HOME");
  return fs::path(home) / ".halvorix" / "host-compute";
}

Outcome compute_join(const cmd::HostJoin& join, const std::string& token, const std::optional<std::string>& pin) {
  namespace d = detail_compute_host;
  daemon::set_install_version_text(HALVORIX_VERSION);
  const bool root_setup = !join.no_setup && running_as_root();
  if (root_setup && join.workdir)
    return fail("--workdir is for a host joined without setup: as root the work dirs are {}/<tenant>, each its "
                "tenant's own",
                daemon::kHostWorkRoot);
  daemon::JoinAsk ask;
  ask.url = join.url.value_or("");
  ask.token = token;
  HX_ASSIGN(ask.host_dir, compute_host_dir(join.state));
  const fs::path workdir = join.workdir ? *join.workdir
                           : root_setup ? fs::path(daemon::kHostWorkRoot)
                                        : d::plain_workdir(ask.host_dir);
  ask.workdir = workdir.string();
  ask.pin = pin;
  const auto say = [](std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  };
  if (root_setup) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("finding the running program: {}", ec.message());
    HX_TRY(daemon::apply_setup_zazo(daemon::host_setup_zazo(exe), say));
  } else {
    std::error_code ec;
    fs::create_directories(workdir, ec);
    if (ec) return fail("making {}: {}", workdir.string(), ec.message());
  }
  std::string labels;
  for (const std::string& l : join.labels) labels += (labels.empty() ? "" : ",") + l;
  HX_ASSIGN(ask.labels, daemon::parse_join_labels(labels));
  ask.name = join.machine_name.value_or(d::machine_host_name());
  HX_ASSIGN(daemon::Joined joined, daemon::join_host(ask));
  fmt::print("joined {} as {} ({}){}\n", joined.url, joined.name, joined.id,
             joined.tenant ? fmt::format(", tenant {}'s own machine", *joined.tenant) : "");
  if (root_setup) {
    HX_TRY(daemon::apply_setup_zazo(daemon::host_unit_zazo(joined.url), say));
    fmt::print("the service halvorix-host runs it from now on: it shows as online in the install's Backends within "
               "seconds\n");
    return true;
  }
  fmt::print("taking work in the foreground (`halvorix host leave` drains it; `halvorix host run` starts it again)\n");
  std::fflush(stdout);
  return d::run_joined(ask.host_dir, false);
}

Outcome compute_shell(const cmd::HostShell& shell) {
  if (!running_as_root()) return fail("host shell runs as root (the runner asks for it through its sudoers rule)");
  HX_TRY(daemon::host_shell(shell.tenant));
  return true;
}

Outcome compute_reap(const cmd::HostReap& reap) {
  if (!running_as_root()) return fail("host reap runs as root (the runner asks for it through its sudoers rule)");
  HX_TRY(daemon::reap_check_user(reap.tenant));
  return true;
}

Outcome compute_run(const cmd::HostRun& run) {
  daemon::set_install_version_text(HALVORIX_VERSION);
  HX_ASSIGN(const fs::path dir, compute_host_dir(run.state));
  return detail_compute_host::run_joined(dir, run.root_helper);
}

Outcome compute_leave(const cmd::HostLeave& leave) {
  HX_ASSIGN(const fs::path dir, compute_host_dir(leave.state));
  std::error_code ec;
  if (!fs::exists(dir / "host.json", ec)) return fail("{} holds no joined machine", dir.string());
  HX_TRY(seam::write_file_atomic(dir / "leave", ""));
  fmt::print("draining: what runs finishes, nothing new starts\n");
  std::fflush(stdout);
  if (!leave.wait) return true;
  // The running host removes the marker once it has drained; one that does
  // not run any more never will, so the marker goes with the wait.
  const auto began = std::chrono::steady_clock::now();
  while (fs::exists(dir / "leave", ec)) {
    const auto waited = std::chrono::steady_clock::now() - began;
    if (waited >= std::chrono::hours(6)) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(5) &&
        !detail_compute_host::host_run_alive(dir))
      fs::remove(dir / "leave", ec);
  }
  return true;
}

}  // namespace halvorix::cli
