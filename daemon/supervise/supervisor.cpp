#include "daemon/supervise/canary.hpp"
#include "daemon/supervise/supervisor.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "bound/guarded.hpp"
#include "daemon/boot/leftover_jobs.hpp"
#include "daemon/boot/stop_signal.hpp"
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

// The longest a stopping supervisor waits for its daemon to end its checks
// and go, before it kills it.
constexpr auto kDaemonStopGrace = std::chrono::seconds(20);

bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The environment of this process with HALVORIX_HOME set to the home, and
// the daemon handed over when one is.
std::vector<std::string> child_environment(const std::filesystem::path& home, std::optional<pid_t> daemon) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!named(*e, "HALVORIX_HOME") && !named(*e, kHandedDaemonVariable)) env.emplace_back(*e);
  env.push_back("HALVORIX_HOME=" + home.string());
  if (daemon) env.push_back(fmt::format("{}={}", kHandedDaemonVariable, *daemon));
  return env;
}

// The daemon this supervisor runs now, and whether it is stopping: a stop
// ends that daemon, and no daemon starts after it. The lock is held while a
// daemon is started, signalled or reaped, so its id never names another
// process while it is tracked.
struct Supervised {
  pid_t pid = 0;
  bool stopping = false;
};

bound::Guarded<Supervised>& supervised() {
  static auto* tracked = new bound::Guarded<Supervised>(bound::leaf_lock_level);
  return *tracked;
}

// Reaps the child when it has ended (waiting for it when `block`): its raw
// wait status, or none while it runs. A child another thread reaped counts
// as ended.
std::optional<int> reap_tracked(pid_t pid, bool block) {
  auto tracked = supervised().lock();
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (tracked->pid == pid) tracked->pid = 0;
  return got == pid ? status : 0;
}

// The stop on SIGTERM or SIGINT: the daemon is asked to end (it ends its
// checks first), and killed when it has not gone within the grace.
void stop_supervised_daemon() {
  pid_t pid = 0;
  {
    auto tracked = supervised().lock();
    tracked->stopping = true;
    pid = tracked->pid;
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  if (pid <= 0) return;
  supervise_say(fmt::format("stopping: the daemon (pid {}) ends its checks, then itself", pid));
  const auto until = std::chrono::steady_clock::now() + kDaemonStopGrace;
  while (std::chrono::steady_clock::now() < until) {
    if (reap_tracked(pid, false)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  supervise_say(fmt::format("stopping: the daemon did not end within {} s; killing it",
                            std::chrono::duration_cast<std::chrono::seconds>(kDaemonStopGrace).count()));
  {
    auto tracked = supervised().lock();
    if (tracked->pid == pid) ::kill(pid, SIGKILL);
  }
  (void)reap_tracked(pid, true);
}

// The daemon a supervisor re-executed from a proved release handed over:
// it is taken when it is a running child of this process.
std::optional<DaemonChild> take_handed_daemon() {
  const std::string name(kHandedDaemonVariable);
  const char* text = std::getenv(name.c_str());
  if (!text) return std::nullopt;
  const std::string value(text);
  ::unsetenv(name.c_str());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
  if (ec != std::errc() || end != value.data() + value.size() || pid <= 1) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != 0) return std::nullopt;  // not a child, or it ended
  supervised().lock()->pid = pid;
  return DaemonChild{pid};
}

std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Starts a daemon and tracks it; once the supervisor is stopping no daemon
// starts, and the caller waits for the stop to end the process.
Result<pid_t> spawn_daemon(const PreparedCommand& command) {
  std::vector<std::string> argv{command.program.string()};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env = child_environment(command.home, std::nullopt);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  for (;;) {
    {
      auto tracked = supervised().lock();
      if (!tracked->stopping) {
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, command.program.c_str(), nullptr, nullptr, c_argv.data(), c_env.data());
        if (rc != 0) return fail(Error::from_errno(rc, command.program.string()));
        tracked->pid = pid;
        return pid;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

PreparedCommand current_command(const SupervisorSettings& settings, std::string_view first,
                                std::optional<std::filesystem::path> program = std::nullopt) {
  PreparedCommand c;
  c.program = program ? *program : current_binary_path(settings.home);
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
  std::vector<std::string> env = detail_supervisor::child_environment(command.home, command.daemon);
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
  return start_daemon_from(settings, current_binary_path(settings.home));
}

Result<DaemonChild> start_daemon_from(const SupervisorSettings& settings, const std::filesystem::path& binary) {
  const PreparedCommand command = detail_supervisor::current_command(settings, "daemon", binary);
  for (int tries = 0;; ++tries) {
    auto pid = detail_supervisor::spawn_daemon(command);
    if (pid) return DaemonChild{*pid};
    if (detail_supervisor::is_text_file_busy(pid.error()) && tries < detail_supervisor::kTextFileBusyTries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    return fail(std::move(pid.error()).context("starting the daemon"));
  }
}

Error reexec_supervisor(const SupervisorSettings& settings, std::optional<DaemonChild> daemon) {
  PreparedCommand command = detail_supervisor::current_command(settings, "supervise");
  if (daemon && daemon->pid > 0) command.daemon = daemon->pid;
  supervise_say(fmt::format("becoming {}", command.program.string()));
  Error e = settings.exec ? settings.exec(command) : exec_hook(command);
  return std::move(e).context("re-executing the supervisor from bin/current");
}

void kill_and_reap(DaemonChild& child) {
  if (child.pid <= 0) return;
  {
    // Signalled only while it is a child not yet reaped: the id of one
    // another thread reaped may name another process by now.
    auto tracked = detail_supervisor::supervised().lock();
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == 0) ::kill(child.pid, SIGKILL);
  }
  (void)detail_supervisor::reap_tracked(child.pid, true);
  child.pid = 0;
}

std::optional<int> daemon_ended(DaemonChild& child) {
  if (child.pid <= 0) return 0;
  auto status = detail_supervisor::reap_tracked(child.pid, false);
  if (status) child.pid = 0;
  return status;
}

// Before a daemon starts, the job processes an earlier one left on the
// tenants' local backends are taken, sparing the work marked for adoption
// (daemon/boot/leftover_jobs.hpp).
void print_leftover_notes(const std::filesystem::path& home) {
  for (const std::string& line : take_leftover_jobs(home)) supervise_say(line);
}

std::string leftovers_id(const std::filesystem::path& home) { return daemon_owner_tag(home); }

Error run_supervisor(const SupervisorSettings& settings) {
  using namespace detail_supervisor;
  // A stop ends the daemon before the supervisor goes.
  if (auto installed = on_stop_signal("stop", [](int) { stop_supervised_daemon(); }); !installed)
    supervise_say(fmt::format("a stop will not end the daemon first: {}", installed.error().to_string()));
  std::optional<DaemonChild> handed = take_handed_daemon();
  // 1-2. bin/current, and a supervisor of the release it holds; but not of
  // a release this one swapped in and no supervisor of it proved.
  auto seeded = seed_current_binary(settings.home);
  if (!seeded) return std::move(seeded.error());
  const auto current = *seeded;
  std::optional<nlohmann::json> swap;
  if (auto text = base::read_file_if_exists(settings.home / "swap.json"); text && *text) {
    auto parsed = base::json_value_from_bytes(**text).value_or(nlohmann::json::value_t::discarded);
    if (!parsed.is_discarded()) swap = std::move(parsed);
  }
  std::string from, to;
  if (swap) {
    from = swap->is_object() ? text_member(*swap, "from") : "?";
    to = swap->is_object() ? text_member(*swap, "to") : "?";
  }
  auto current_version = binary_version(current);
  if (swap && from == settings.version && to != settings.version && current_version && *current_version == to &&
      !swap_recorded_live(settings.home, to)) {
    if (auto back = reject_unproven_swap(settings, from, to); !back) return std::move(back.error());
    swap.reset();
    current_version = binary_version(current);
  }
  if (current_version && parse_release_version(*current_version) && *current_version != settings.version)
    return reexec_supervisor(settings, handed);
  // 3-4. A swap in progress, unless it never took effect.
  if (swap) {
    if (current_version && *current_version == from && *current_version != to) {
      supervise_say(fmt::format("the swap to {} never put it in (bin/current is {}): its record is dropped", to,
                                *current_version));
      std::error_code ec;
      std::filesystem::remove(settings.home / "swap.json", ec);
      swap.reset();
    }
  }
  // 5-6. Markers cleared, then the daemon (or the swap's proving).
  clear_pause_markers(settings.home);
  DaemonChild child;
  if (!swap && handed) {
    child = *handed;
  } else if (!swap) {
    print_leftover_notes(settings.home);
    auto started = start_daemon(settings);
    if (!started) return std::move(started.error());
    child = *started;
  } else {
    if (handed) kill_and_reap(*handed);
    auto finished = finish_swap(settings, from, to);
    if (!finished) return std::move(finished.error());
    if (std::holds_alternative<RolledBack>(*finished)) return reexec_supervisor(settings);
    child = std::get<DaemonChild>(*finished);
  }
  // 7. The loop: a turn every `poll`, counted from the start of the turn
  // before, so a look that waits out its time-out takes no extra time.
  SupervisionCounters counters;
  auto turn = std::chrono::steady_clock::now();
  for (;;) {
    turn += settings.poll;
    if (const auto now = std::chrono::steady_clock::now(); turn > now) std::this_thread::sleep_until(turn);
    else turn = now;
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
    // The release runs as the daemon from bin/next until it proved healthy;
    // only a proved release is put in bin/current and run as supervisor.
    auto swapped = swap_in(settings, child, c.name, next);
    if (!swapped) return std::move(swapped.error());
    child = swapped->daemon;
    if (!swapped->live) continue;
    return reexec_supervisor(settings, child);
  }
}

}  // namespace halvorix::daemon
