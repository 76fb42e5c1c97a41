#include "daemon/supervise/canary.hpp"
#include "daemon/supervise/supervisor.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/supervise/daemon_health.hpp"
#include "daemon/supervise/release_intake.hpp"
#include "daemon/supervise/swap.hpp"
#include "daemon/supervise/update_candidates.hpp"
#include "seam/durable.hpp"

extern char** environ;

namespace halvorix::daemon {

namespace detail_supervisor {

constexpr int kTextFileBusyTries = 50;

bool is_text_file_busy(const Error& e) { return e.os_errno() == ETXTBSY; }

// The environment of this process with HALVORIX_HOME set to the home.
std::vector<std::string> child_environment(const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).substr(0, 13) != "HALVORIX_HOME") env.emplace_back(*e);
  env.push_back("HALVORIX_HOME=" + home.string());
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

Result<pid_t> spawn(const PreparedCommand& command) {
  std::vector<std::string> argv{command.program.string()};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env = child_environment(command.home);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, command.program.c_str(), nullptr, nullptr, c_argv.data(), c_env.data());
  if (rc != 0) return fail(Error::from_errno(rc, command.program.string()));
  return pid;
}

PreparedCommand current_command(const SupervisorSettings& settings, std::string_view first) {
  PreparedCommand c;
  c.program = current_binary_path(settings.home);
  c.args.emplace_back(first);
  c.args.insert(c.args.end(), settings.daemon_args.begin(), settings.daemon_args.end());
  c.home = settings.home;
  return c;
}

// "--bind" and the word after it, else the ui_url without "http://".
std::string listen_address(const SupervisorSettings& settings) {
  for (size_t i = 0; i + 1 < settings.daemon_args.size(); ++i)
    if (settings.daemon_args[i] == "--bind") return settings.daemon_args[i + 1];
  std::string_view url = settings.ui_url;
  while (url.starts_with("http://")) url.remove_prefix(7);
  return std::string(url);
}

std::string text_member(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string("?");
}

// The refusal of a candidate whose staged copy does not verify.
void record_refusal(const SupervisorSettings& settings, const std::string& name, const Error& why) {
  supervise_say(fmt::format("refusing {}: {}", name, why.to_string()));
  auto from = binary_version(current_binary_path(settings.home));
  nlohmann::json record = {{"from", from ? *from : std::string()},
                           {"to", name},
                           {"refused", true},
                           {"rolled_back", false},
                           {"why", why.to_string()},
                           {"at", static_cast<uint64_t>(now_float_secs())}};
  write_update_record(settings.home, record);
}

}  // namespace detail_supervisor

void supervise_say(std::string_view text) {
  const std::string line = fmt::format("supervise: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

double now_float_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double secs = std::chrono::duration<double>(since).count();
  return secs > 0 ? secs : 0;
}

double cut_to_tenth(double secs) { return std::trunc(secs * 10) / 10; }

Error exec_hook(const PreparedCommand& command) {
  std::vector<std::string> argv{command.program.string()};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env = detail_supervisor::child_environment(command.home);
  auto c_argv = detail_supervisor::c_strings(argv);
  auto c_env = detail_supervisor::c_strings(env);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execve(command.program.c_str(), c_argv.data(), c_env.data());
  return Error::from_errno(errno, command.program.string());
}

std::filesystem::path current_binary_path(const std::filesystem::path& home) {
  return home / "bin" / "current" / "halvorix";
}

Result<std::filesystem::path> seed_current_binary(const std::filesystem::path& home) {
  const auto current = current_binary_path(home);
  std::error_code ec;
  if (std::filesystem::exists(current, ec)) return current;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value(), "finding the running executable"));
  HX_TRY(install_binary(self, current));
  return current;
}

Result<std::string> binary_version(const std::filesystem::path& binary) {
  const auto deadline = std::chrono::seconds(bound::current_deadlines().cli);
  for (int tries = 0;; ++tries) {
    auto run = bound::run_bounded_no_input(bound::Command(binary.string(), {"--version"}), deadline);
    if (!run) {
      if (detail_supervisor::is_text_file_busy(run.error()) && tries < detail_supervisor::kTextFileBusyTries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return fail(std::move(run.error()).context(fmt::format("running {} --version", binary.string())));
    }
    const std::string out = base::utf8_lossy(run->out);
    std::string_view rest = base::trim_unicode_space(out);
    const size_t space = rest.find_last_of(" \t\r\n\v\f");
    return std::string(space == std::string_view::npos ? rest : rest.substr(space + 1));
  }
}

Result<DaemonChild> start_daemon(const SupervisorSettings& settings) {
  const PreparedCommand command = detail_supervisor::current_command(settings, "daemon");
  for (int tries = 0;; ++tries) {
    auto pid = detail_supervisor::spawn(command);
    if (pid) return DaemonChild{*pid};
    if (detail_supervisor::is_text_file_busy(pid.error()) && tries < detail_supervisor::kTextFileBusyTries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    return fail(std::move(pid.error()).context("starting the daemon"));
  }
}

Error reexec_supervisor(const SupervisorSettings& settings) {
  const PreparedCommand command = detail_supervisor::current_command(settings, "supervise");
  supervise_say(fmt::format("becoming {}", command.program.string()));
  Error e = settings.exec ? settings.exec(command) : exec_hook(command);
  return std::move(e).context("re-executing the supervisor from bin/current");
}

void kill_and_reap(DaemonChild& child) {
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.pid = 0;
}

std::optional<int> daemon_ended(DaemonChild& child) {
  if (child.pid <= 0) return 0;
  int status = 0;
  const pid_t got = ::waitpid(child.pid, &status, WNOHANG);
  if (got != child.pid) return std::nullopt;
  child.pid = 0;
  return status;
}

// The daemon sweeps an earlier daemon's job processes itself when it
// starts (daemon/boot/leftover_jobs.hpp); the supervisor has no notes of
// its own to add before a start.
void print_leftover_notes(const std::filesystem::path&) {}

std::string leftovers_id(const std::filesystem::path& home) {
  return "d" + base::sha256_hex(home.string()).substr(0, 12);
}

Error run_supervisor(const SupervisorSettings& settings) {
  using namespace detail_supervisor;
  // 1-2. bin/current, and a supervisor of the release it holds.
  auto seeded = seed_current_binary(settings.home);
  if (!seeded) return std::move(seeded.error());
  const auto current = *seeded;
  if (auto v = binary_version(current); v && parse_release_version(*v) && *v != settings.version)
    return reexec_supervisor(settings);
  // 3-4. A swap in progress, unless it never took effect.
  std::optional<nlohmann::json> swap;
  if (auto text = base::read_file_if_exists(settings.home / "swap.json"); text && *text) {
    auto parsed = nlohmann::json::parse(**text, nullptr, false);
    if (!parsed.is_discarded()) swap = std::move(parsed);
  }
  std::string from, to;
  if (swap) {
    from = swap->is_object() ? text_member(*swap, "from") : "?";
    to = swap->is_object() ? text_member(*swap, "to") : "?";
    if (auto v = binary_version(current); v && *v == from && *v != to) {
      supervise_say(fmt::format("the swap to {} never put it in (bin/current is {}): its record is dropped", to, *v));
      std::error_code ec;
      std::filesystem::remove(settings.home / "swap.json", ec);
      swap.reset();
    }
  }
  // 5-6. Markers cleared, then the daemon (or the swap's proving).
  clear_pause_markers(settings.home);
  DaemonChild child;
  if (!swap) {
    print_leftover_notes(settings.home);
    auto started = start_daemon(settings);
    if (!started) return std::move(started.error());
    child = *started;
  } else {
    auto finished = finish_swap(settings, from, to);
    if (!finished) return std::move(finished.error());
    if (std::holds_alternative<RolledBack>(*finished)) return reexec_supervisor(settings);
    child = std::get<DaemonChild>(*finished);
  }
  // 7. The loop.
  SupervisionCounters counters;
  for (;;) {
    std::this_thread::sleep_for(settings.poll);
    if (auto checked = check_daemon(settings, counters, child); !checked) return std::move(checked.error());
    // Each tenant's API, asked from outside as its poller asks it.
    start_canary(settings.home);
    (void)listen_address(settings);  // the reachability watcher's address; it comes with the UI setup
    auto version = binary_version(current);
    if (!version) {
      supervise_say(fmt::format("{}", version.error().to_string()));
      continue;
    }
    auto asked = restart_if_asked(settings, child);
    if (!asked) return std::move(asked.error());
    if (*asked) continue;
    auto candidate = newest_good_update(settings.home, settings.release_keys, *version);
    if (!candidate || !*candidate) continue;
    const UpdateCandidate& c = **candidate;
    const auto next = settings.home / "bin" / "next" / "halvorix";
    Status staged = install_binary(c.binary, next);
    if (staged) {
      auto sig = base::read_file_if_exists(sig_path(c.binary));
      if (!sig) staged = fail(std::move(sig.error()));
      else if (!*sig) staged = fail(Error::from_errno(ENOENT, sig_path(c.binary).string()));
      else staged = seam::write_file_atomic(sig_path(next), **sig);
    }
    if (!staged) {
      supervise_say(fmt::format("staging {}: {}", c.name, staged.error().to_string()));
      continue;
    }
    supervise_say(fmt::format("updating {} → {}", *version, c.name));
    auto verified = verify_release_signature(settings.release_keys, next);
    if (!verified) {
      record_refusal(settings, c.name, verified.error());
      continue;
    }
    // A release folder named for another version than its binary reports
    // would be swapped in, found never put in, and offered again on every
    // turn: it is refused once and set aside.
    if (auto reports = binary_version(next); !reports || *reports != c.name) {
      record_refusal(settings, c.name,
                     reports ? Error::make("the release staged as {} reports {}", c.name, *reports)
                             : std::move(reports.error()));
      set_release_aside(settings.home, c.name);
      continue;
    }
    if (auto swapped = swap_in(settings, child, c.name, next); !swapped) return std::move(swapped.error());
    return reexec_supervisor(settings);
  }
}

}  // namespace halvorix::daemon
