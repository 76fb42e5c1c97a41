// The compute road of `host join`, and `host run` and `host leave`: a
// machine joined to an install as a backend, its agent and its leaving.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/core.h>

#include "cli/compute_host.hpp"
#include "cli/host_join.hpp"
#include "daemon/pull/host_agent.hpp"
#include "daemon/pull/host_setup.hpp"
#include "daemon/pull/join_tokens.hpp"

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

std::string machine_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "machine";
  return buf;
}

}  // namespace detail_compute_host

fs::path compute_host_dir(const std::optional<fs::path>& state) {
  if (state) return *state;
  if (running_as_root()) return "/var/lib/halvorix-host";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".halvorix" / "host-compute";
}

Outcome compute_join(const cmd::HostJoin& join, const std::string& token, const std::optional<std::string>& pin) {
  daemon::set_install_version_text(HALVORIX_VERSION);
  const bool root_setup = !join.no_setup && running_as_root();
  if (root_setup && join.workdir)
    return fail("--workdir is for a host joined without setup: as root the work dirs are {}/<tenant>, each its "
                "tenant's own",
                daemon::kHostWorkRoot);
  daemon::JoinAsk ask;
  ask.url = join.url.value_or("");
  ask.token = token;
  ask.name = join.machine_name.value_or(detail_compute_host::machine_host_name());
  std::string labels;
  for (const std::string& l : join.labels) labels += (labels.empty() ? "" : ",") + l;
  HX_ASSIGN(ask.labels, daemon::parse_join_labels(labels));
  ask.host_dir = compute_host_dir(join.state);
  ask.workdir = join.workdir ? join.workdir->string() : (ask.host_dir / "work").string();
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
    ask.workdir = std::string(daemon::kHostWorkRoot);
  }
  HX_ASSIGN(daemon::Joined joined, daemon::join_host(ask));
  fmt::print("joined {} as {} ({}){}\n", joined.url, joined.name, joined.id,
             joined.tenant ? fmt::format(", tenant {}'s own machine", *joined.tenant) : "");
  if (root_setup) {
    HX_TRY(daemon::apply_setup_zazo(daemon::host_unit_zazo(joined.url), say));
    fmt::print("the service halvorix-host runs it from now on: it shows as online in the install's Backends within "
               "seconds\n");
    return true;
  }
  fmt::print("its key and the install's address are in {}; `halvorix host run --state {}` takes work\n",
             ask.host_dir.string(), ask.host_dir.string());
  return true;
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
  const fs::path dir = compute_host_dir(run.state);
  HX_ASSIGN(auto identity, daemon::load_host_identity(dir));
  daemon::AgentSettings s;
  s.joined = std::move(identity.first);
  s.key = std::move(identity.second);
  s.host_dir = dir;
  s.sudo = detail_compute_host::on_path("sudo");
  if (run.root_helper) {
    s.shell_command = std::vector<std::string>{s.sudo, "-n", std::string(daemon::kInstalledHalvorix), "host", "shell"};
    s.reap_command = std::vector<std::string>{s.sudo, "-n", std::string(daemon::kInstalledHalvorix), "host", "reap"};
  }
  HX_ASSIGN(daemon::AgentEnd end, daemon::run_host_agent(s));
  if (end == daemon::AgentEnd::left) fmt::print("left: drained and disconnected\n");
  else fmt::print("the install removed this machine: it is no longer a backend\n");
  return true;
}

Outcome compute_leave(const cmd::HostLeave& leave) {
  const fs::path dir = compute_host_dir(leave.state);
  std::error_code ec;
  if (!fs::exists(dir / "host.json", ec)) return fail("{} holds no joined host (has this machine joined?)", dir.string());
  if (FILE* f = std::fopen((dir / "leave").c_str(), "w")) std::fclose(f);
  else return fail("writing {}: {}", (dir / "leave").string(), std::strerror(errno));
  if (!leave.wait) {
    fmt::print("leaving: what runs finishes, then the agent disconnects\n");
    return true;
  }
  while (fs::exists(dir / "leave", ec)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fmt::print("left: drained and disconnected\n");
  return true;
}

}  // namespace halvorix::cli
