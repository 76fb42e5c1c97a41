/*
 * Decides whether this process can start transient systemd scopes, builds the words that put a
 * local check job into one, and reads back what the scope reported. Detection gathers a JobScope
 * from /proc and the environment, proves it with a trial scope, and the outcome is kept for the
 * life of the process. To start a job, the memory limits go into scope_argv, whose words the job's
 * command follows; without a scope, a wrapper that just raises the OOM score takes their place.
 * After the job, parse_scope_line picks up the counters line that kWrapper echoed. The clean-up of
 * the older cgroup layout is independent of that decision.
 */
#include "exec/job_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "core/text_helpers.hpp"
#include "exec/pids_room.hpp"
#include "exec/decimal.hpp"
#include "exec/load_sample.hpp"

namespace halvorix::exec {

namespace fs = std::filesystem;

namespace detail_job_scope {

constexpr uint64_t kGiB = 1073741824ULL;

// The wrapper that runs inside the scope: $1 the cgroup root, $2 the cgroup
// file of the process, $3 the limit text, then the job's command.
constexpr std::string_view kWrapper =
    "m=${1}; o=${2}; lim=${3}; shift 3\n"
    "( { echo 1000 > /proc/self/oom_score_adj; } 2>/dev/null; exec \"$@\" )\n"
    "c=$?\n"
    "g=$m$(sed -n 's/^0:://p' \"$o\" 2>/dev/null)\n"
    "k=$(sed -n 's/^oom_kill //p' \"$g/memory.events\" 2>/dev/null)\n"
    "x=$(sed -n 's/^max //p' \"$g/memory.events\" 2>/dev/null)\n"
    "u=$(sed -n 's/^usage_usec //p' \"$g/cpu.stat\" 2>/dev/null)\n"
    "p=$(cat \"$g/memory.peak\" 2>/dev/null)\n"
    "echo \"halvorix: scope: cpu_usec=${u} oom_kill=${k:-0} max=${x:-0} peak=${p}\"\n"
    "if [ \"$c\" -ne 0 ] && [ \"${k:-0}\" -gt 0 ] 2>/dev/null; then\n"
    "  if [ \"${x:-0}\" -gt 0 ] 2>/dev/null; then\n"
    "    echo \"halvorix: infra: out of memory: the kernel killed $k of the check's processes at its memory limit "
    "($lim, its size class's on this machine)\"\n"
    "  else\n"
    "    echo \"halvorix: infra: out of memory: the kernel killed $k of the check's processes while the machine was "
    "out of memory\"\n"
    "  fi\n"
    "  exit 97\n"
    "fi\n"
    "exit $c\n";

// An unreadable file reads as nothing.
std::optional<std::string> read_text(const std::string& path) {
  auto text = base::read_file_if_exists(path);
  // The outer layer is a read error and the inner one an absent file. Both collapse to nothing
  // here, while detect_job_scope keeps them apart to word its reason.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// The rest of the first "0::" line of a cgroup file.
std::optional<std::string> unified_path(std::string_view text) {
  // Under cgroup v2 a process has one entry with hierarchy 0 and no controller names, hence "0::".
  // The returned path keeps its leading slash.
  for (std::string_view line : core::output_lines(text, true)) {
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

// A cgroup path up to its first component of a systemd user manager
// ("user@..."), or none when it has no such component.
std::optional<std::string> manager_cgroup(std::string_view path) {
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (part.size() >= 5 && part.starts_with("user@")) return std::string(path.substr(0, slash));
    at = slash + 1;
  }
  return std::nullopt;
}

// Decimal gigabytes, although the size classes are counted in units of 2^30 bytes: a 32 GiB limit
// prints as "34.4 GB".
std::string memory_text(uint64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9); }

// Maps a share weight to systemd's CPUWeight range of 1 to 10000, with 1.0 becoming 100. NaN and
// out-of-range values are settled before the cast, because converting them to an integer would be
// undefined.
uint64_t cpu_weight(double weight) {
  double w = std::round(weight * 100.0);
  if (std::isnan(w) || w < 1.0) return 1;
  if (w > 10000.0) return 10000;
  return static_cast<uint64_t>(w);
}

std::string last_stderr_line(std::string_view err) {
  auto lines = core::output_lines(err, true);
  if (lines.empty()) return "no output";
  return std::string(base::trim_unicode_space(lines.back()));
}

// Writes the text to a file opened for writing without truncation (cgroup
// interface files take one value a write).
bool write_to(const fs::path& path, std::string_view text) {
  // Without O_CREAT a missing control file is a failure, not a new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  // The text goes out in a single write, and a short write counts as failure.
  ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

}  // namespace detail_job_scope

// The name ends up in a --unit= option and in a cgroup path, so a slash must not pass: it would
// split the name into several path components.
bool is_unit_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The checks that only read files come first, each with its own reason, and the trial scope runs
// last because it starts a process.
Result<JobScope> detect_job_scope(std::string_view program, const ScopeHost& host) {
  using namespace detail_job_scope;
  const std::string self_cgroup = host.proc_root + "/self/cgroup";
  auto cgroup_text = base::read_file_if_exists(self_cgroup);
  if (!cgroup_text) return fail("no /proc/self/cgroup: {}", cgroup_text.error().to_string());
  if (!*cgroup_text) return fail("no /proc/self/cgroup: {}", "No such file or directory");
  auto path = unified_path(**cgroup_text);
  if (!path) return fail("no cgroup v2");

  if (!manager_cgroup(*path))
    return fail("the daemon does not run under a systemd user manager (its cgroup is {})", *path);

  std::optional<std::string> runtime_dir;
  // systemd-run --user needs this directory to find the user manager. When the environment lacks
  // it, the owner of /proc/self supplies the user id for the usual folder; if that does not exist
  // either, scope_argv sets no variable.
  if (const char* env = std::getenv("XDG_RUNTIME_DIR"); env && base::utf8_valid(env)) {
    runtime_dir = std::string(env);
  } else {
    struct stat st {};
    if (::stat((host.proc_root + "/self").c_str(), &st) == 0) {
      std::string dir = fmt::format("{}/{}", host.run_user_root, st.st_uid);
      std::error_code ec;
      if (fs::exists(dir, ec)) runtime_dir = std::move(dir);
    }
  }

  // An unreadable meminfo turns both totals into 0, which scope_memory_limits takes as no machine
  // cap and no swap.
  const std::string meminfo = read_text(host.proc_root + "/meminfo").value_or("");
  JobScope scope{std::string(program),
                 host.cgroup_root,
                 self_cgroup,
                 std::move(runtime_dir),
                 meminfo_bytes(meminfo, "MemTotal:").value_or(0),
                 meminfo_bytes(meminfo, "SwapTotal:").value_or(0)};

  // The trial is built by the same function as real jobs, so the options it is given are tried
  // too. The process id in the name keeps trials of concurrent processes apart.
  auto words = scope_argv(scope, fmt::format("probe.{}", ::getpid()), RunningShare{1.0, 1, false}, kGiB, 0);
  if (!words) return fail(std::move(words.error()));
  // Cuts the words right after the "--" separator, dropping kWrapper and its arguments, so that
  // the trial runs plain `true` inside the scope.
  for (size_t i = 0; i < words->size(); ++i) {
    if ((*words)[i] == "--") {
      words->resize(i + 1);
      break;
    }
  }
  words->push_back("true");
  bound::Command trial(words->front(), std::vector<std::string>(words->begin() + 1, words->end()));
  auto ran = bound::run_bounded_no_input(trial, std::chrono::seconds(30));
  if (!ran) return fail("{} could not run: {}", scope.program, ran.error().to_string());
  if (ran->success()) return scope;
  return fail("{} --user --scope failed: {}", scope.program, last_stderr_line(ran->err));
}

// Sets either `scope` alone or both `missing` and `why`; `line` is filled in both cases.
ScopeDecision decide_job_scope(std::string_view program, const ScopeHost& host) {
  ScopeDecision decision;
  auto scope = detect_job_scope(program, host);
  if (scope) {
    decision.scope = std::move(*scope);
    decision.line = fmt::format(
        "halvorix: each local check runs in a systemd scope of its own ({}), outside the daemon's cgroup",
        kScopeSlice);
    return decision;
  }
  decision.why = scope.error().to_string();
  decision.missing = fmt::format(
      "local checks run in the daemon's own cgroup (no scope of their own: {}); a check's OOM score is still the "
      "highest",
      *decision.why);
  decision.line = "halvorix: " + *decision.missing;
  return decision;
}

namespace detail_job_scope {

// Decided once; the check runner says the decision's line when it first
// asks (scope_probe_once), so it is said once per process.
const ScopeDecision& process_decision() {
  // The first caller runs detection while concurrent callers wait for it. The object is never
  // deleted, so the reference stays valid even during static destruction at exit.
  static const ScopeDecision* decision = new ScopeDecision(decide_job_scope(kScopeProgram));
  return *decision;
}

}  // namespace detail_job_scope

std::optional<JobScope> process_job_scope() { return detail_job_scope::process_decision().scope; }

std::optional<std::string> job_scope_self_check() { return detail_job_scope::process_decision().missing; }
std::optional<std::string> job_scope_missing_reason() { return detail_job_scope::process_decision().why; }

// Takes the configured memory or else the size class, then caps it by the machine. For 16 GiB
// asked on a machine of exactly 16 GiB, a tenth is held back and the limit is about 14.4 GiB; with
// 8 GiB of swap the swap limit is 4 GiB, the smaller of half the swap and half the limit.
std::pair<uint64_t, uint64_t> scope_memory_limits(const JobScope& scope, const config::Backend& backend) {
  using detail_job_scope::kGiB;
  uint64_t limit = 0;
  if (backend.memory_gb > 0) {
    double bytes = backend.memory_gb * 1e9;
    // A double of 2^64 or more does not fit the integer, so it saturates before the cast.
    limit = bytes >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(bytes);
  } else {
    const std::string size = config::backend_size(backend);
    // A size other than these three gets 32 GiB.
    if (size == "small") limit = 8 * kGiB;
    else if (size == "medium") limit = 16 * kGiB;
    else if (size == "xlarge") limit = 64 * kGiB;
    else limit = 32 * kGiB;
  }
  if (scope.mem_total != 0) {
    // At least 1 GiB is held back for the rest of the machine. The comparison on the next line
    // keeps the unsigned subtraction from wrapping on a machine smaller than the reserve.
    const uint64_t reserve = std::max(scope.mem_total / 10, kGiB);
    const uint64_t room = scope.mem_total > reserve ? scope.mem_total - reserve : 0;
    // The machine cap itself never goes under 1 GiB, but a smaller configured limit stays as it
    // is.
    limit = std::min(limit, std::max(room, kGiB));
  }
  const uint64_t swap = scope.swap_total == 0 ? 0 : std::min(scope.swap_total / 2, limit / 2);
  return {limit, swap};
}

// The order is an optional `env` assignment, the systemd-run options, "--", then bash with
// kWrapper. detect_job_scope cuts at that "--", so it must stay the first such word.
Result<std::vector<std::string>> scope_argv(const JobScope& scope, std::string_view unit,
                                            const std::optional<RunningShare>& share, uint64_t memory_limit,
                                            uint64_t swap_limit) {
  if (!is_unit_name(unit)) return fail("`{}` is not a unit name", unit);
  std::vector<std::string> words;
  if (scope.runtime_dir) {
    words.emplace_back("env");
    words.push_back("XDG_RUNTIME_DIR=" + *scope.runtime_dir);
  }
  // OOMPolicy=continue keeps systemd from stopping the scope after an OOM kill, so the wrapper can
  // still read the counters and exit 97. --collect unloads the unit even if it failed, which frees
  // its name.
  words.insert(words.end(), {scope.program, "--user", "--scope", "--quiet", "--collect",
                             fmt::format("--unit={}{}", kScopeUnitPrefix, unit), fmt::format("--slice={}", kScopeSlice),
                             "-p", fmt::format("MemoryMax={}", memory_limit), "-p",
                             fmt::format("MemorySwapMax={}", swap_limit), "-p", "OOMPolicy=continue"});
  if (share) {
    // 100% stands for one processor, so 4 cpus give 400%; a count of 0 is treated as 1. Widening
    // first keeps the product from overflowing.
    const uint64_t quota = static_cast<uint64_t>(std::max<uint32_t>(share->cpus, 1)) * 100;
    words.insert(words.end(), {"-p", fmt::format("CPUWeight={}", detail_job_scope::cpu_weight(share->weight)), "-p",
                               fmt::format("CPUQuota={}%", quota)});
  }
  // Its processes are bounded as its memory is.
  words.insert(words.end(), {"-p", fmt::format("TasksMax={}", job_pids_max())});
  // bash takes the word after the script as $0, so the next three become $1 to $3. The wrapper
  // shifts those off and runs the rest as the job.
  words.insert(words.end(), {"--", "bash", "-c", std::string(detail_job_scope::kWrapper), "halvorix-scope",
                             scope.cgroup_root, scope.self_cgroup_file, detail_job_scope::memory_text(memory_limit)});
  return words;
}

// The score survives the exec, so the job inherits it, and a refused write is silenced and does
// not stop the job. The last "sh" is $0. kWrapper does the same in a subshell, so its outer shell
// keeps its own score and can report after the job is killed.
std::vector<std::string> oom_only_wrapper() {
  return {"sh", "-c", "{ echo 1000 > /proc/self/oom_score_adj; } 2>/dev/null; exec \"$@\"", "sh"};
}

std::vector<std::string> local_scope_prefix(const std::optional<JobScope>& scope, const config::Backend& backend,
                                            std::string_view unit, const std::optional<RunningShare>& share) {
  if (!scope) return oom_only_wrapper();
  auto [memory, swap] = scope_memory_limits(*scope, backend);
  auto words = scope_argv(*scope, unit, share, memory, swap);
  // A bad unit name costs the job its scope but does not stop it from starting.
  if (!words) return oom_only_wrapper();
  return std::move(*words);
}

std::optional<std::string> job_scope_cgroup(const JobScope& scope, std::string_view unit) {
  if (!is_unit_name(unit)) return std::nullopt;
  auto text = detail_job_scope::read_text(scope.self_cgroup_file);
  if (!text) return std::nullopt;
  auto path = detail_job_scope::unified_path(*text);
  if (!path) return std::nullopt;
  auto manager = detail_job_scope::manager_cgroup(*path);
  if (!manager) return std::nullopt;
  while (manager->starts_with('/')) manager->erase(0, 1);
  return fmt::format("{}/{}/{}/{}{}.scope", scope.cgroup_root, *manager, kScopeSlice, kScopeUnitPrefix, unit);
}

std::optional<ScopeFigures> parse_scope_line(std::string_view output) {
  constexpr std::string_view prefix = "halvorix: scope: ";
  auto lines = core::output_lines(output, true);
  // Searches from the end because the wrapper prints its line after the job has finished, so a
  // similar line in the job's own output does not win.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = base::trim_unicode_space(*it);
    if (!line.starts_with(prefix)) continue;
    ScopeFigures reading;
    for (std::string_view token : base::unicode_words(line.substr(prefix.size()))) {
      size_t eq = token.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = token.substr(0, eq);
      std::string_view value = token.substr(eq + 1);
      if (key == "cpu_usec") {
        // Microseconds become seconds: 2500000 gives 2.5. A value that does not parse leaves the
        // field untouched, whereas an unparsable oom_kill counts as 0.
        if (auto usec = read_u64(value)) reading.cpu_secs = static_cast<double>(*usec) / 1e6;
      } else if (key == "peak") {
        reading.peak = read_u64(value);
      } else if (key == "oom_kill") {
        reading.oom_kill = read_u64(value).value_or(0);
      } else if (key == "max") {
        auto n = read_u64(value);
        reading.hit_max = n && *n > 0;
      }
    }
    return reading;
  }
  return std::nullopt;
}

// Acts only when the process's own cgroup is "<name>.service/daemon". Job cgroups are cleared
// first, and one that remains ends the work before a process is moved.
std::optional<std::string> reap_delegated_cgroups(const ScopeHost& host) {
  using detail_job_scope::read_text;
  auto text = read_text(host.proc_root + "/self/cgroup");
  if (!text) return std::nullopt;
  auto path = detail_job_scope::unified_path(*text);
  if (!path) return std::nullopt;
  // Joining an absolute path with `/` would discard the cgroup root, so the leading slashes have
  // to go.
  std::string_view rest = *path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const fs::path own = fs::path(host.cgroup_root) / rest;

  fs::path own_dir = own;
  // A trailing slash leaves an empty filename; the parent path then names the same directory
  // without it.
  if (!own_dir.empty() && !own_dir.has_filename()) own_dir = own_dir.parent_path();
  if (own_dir.filename() != "daemon") return std::nullopt;
  const fs::path unit = own_dir.parent_path();
  if (!unit.filename().string().ends_with(".service")) return std::nullopt;

  const fs::path jobs = unit / "jobs";
  std::error_code ec;
  fs::directory_iterator entries(jobs, ec);
  // A jobs directory that cannot be opened, including one that does not exist, counts as having no
  // jobs left.
  if (!ec) {
    bool left = false;
    for (const auto& entry : entries) {
      std::string name = entry.path().filename().string();
      if (!name.starts_with("job-")) continue;
      auto events = read_text((entry.path() / "cgroup.events").string());
      // "populated 0" means no live process in the cgroup or below it. Without a readable events
      // file the job is taken as still running.
      bool empty = false;
      if (events)
        for (std::string_view line : core::output_lines(*events, true))
          if (line == "populated 0") empty = true;
      std::error_code rm;
      if (!empty || !fs::remove(entry.path(), rm) || rm) left = true;
    }
    if (left) return std::nullopt;
    std::error_code rm;
    fs::remove(jobs, rm);
  }

  // cgroup v2 refuses to take processes into a cgroup that enables controllers for its children,
  // so this has to come before the moves into the unit.
  detail_job_scope::write_to(unit / "cgroup.subtree_control", "-cpu\n");
  uint64_t moved = 0;
  // Processes may fork while others are being moved, so the list is read again until it is empty,
  // at most five times. `moved` counts the accepted writes, one pid each.
  for (int round = 0; round < 5; ++round) {
    auto procs = read_text((own_dir / "cgroup.procs").string());
    std::vector<std::string_view> pids;
    if (procs)
      for (std::string_view line : core::output_lines(*procs, true))
        if (!line.empty()) pids.push_back(line);
    if (pids.empty()) break;
    for (std::string_view pid : pids)
      if (detail_job_scope::write_to(unit / "cgroup.procs", std::string(pid) + "\n")) ++moved;
  }
  std::error_code rm;
  // The kernel removes a cgroup only once it holds no processes, so this must follow the moves.
  fs::remove(own_dir, rm);
  return fmt::format("the daemon's cgroup {} holds no checks any more: {} of its processes moved back from daemon/",
                     unit.string(), moved);
}

}  // namespace halvorix::exec
