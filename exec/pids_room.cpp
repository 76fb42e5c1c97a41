#include "exec/pids_room.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::exec {

namespace detail_pids_room {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file's text; none when it is not there or does not read.
std::optional<std::string> read_file(const fs::path& path) {
  auto text = base::read_file_if_exists(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return false;
  out << text;
  out.close();
  return static_cast<bool>(out);
}

bool has_word(std::string_view list, std::string_view word, char sep) {
  for (std::string_view w : base::split_at(list, sep))
    if (base::trim_unicode_space(w) == word) return true;
  return false;
}

std::optional<uint64_t> number(std::string_view text) {
  text = base::trim_unicode_space(text);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The directories of this process's own cgroup in which a child can have a
// pids limit: in cgroup v2, then in the v1 pids hierarchy.
std::vector<fs::path> own_cgroups(const PidsHost& host) {
  const std::string mounts = read_file(fs::path(host.proc_self) / "mountinfo").value_or("");
  const std::string groups = read_file(fs::path(host.proc_self) / "cgroup").value_or("");
  // Mount points with their root, by hierarchy: "" for v2, "pids" for v1.
  std::optional<std::pair<std::string, std::string>> v2, v1;
  for (std::string_view line : core::output_lines(mounts, true)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto before = base::unicode_words(line.substr(0, dash));
    const auto after = base::unicode_words(line.substr(dash + 3));
    if (before.size() < 5 || after.size() < 3) continue;
    const std::pair<std::string, std::string> at{std::string(before[4]), std::string(before[3])};
    if (after[0] == "cgroup2" && !v2) v2 = at;
    if (after[0] == "cgroup" && !v1 && has_word(after[2], "pids", ',')) v1 = at;
  }
  std::vector<fs::path> out;
  auto place = [&](const std::pair<std::string, std::string>& mount, std::string_view path) {
    std::string_view rest = path;
    if (mount.second != "/" && rest.starts_with(mount.second)) rest.remove_prefix(mount.second.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    out.push_back(fs::path(mount.first) / std::string(rest));
  };
  for (std::string_view line : core::output_lines(groups, true)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.starts_with("0::") && v2) place(*v2, path);
    if (!controllers.empty() && has_word(controllers, "pids", ',') && v1) place(*v1, path);
  }
  return out;
}

// The processes in the room. The list is held by name while its lines are
// read: they are views into it.
std::vector<int32_t> members(const fs::path& room) {
  std::vector<int32_t> pids;
  const std::string listed = read_file(room / "cgroup.procs").value_or("");
  for (std::string_view line : core::output_lines(listed, true))
    if (auto n = number(line); n && *n > 1 && *n <= uint64_t(INT32_MAX)) pids.push_back(int32_t(*n));
  return pids;
}

// The rounds of a room's end (see end_pids_room): of its stops, a
// millisecond apart (at least 5 s); of its kills, 10 ms apart (at least
// 2 minutes), of which those that find the room listing nobody while the
// kernel keeps it (at least 30 s).
constexpr uint32_t kPidsStopRounds = 5000;
constexpr uint32_t kPidsKillRounds = 12000;
constexpr uint32_t kPidsRefusedRounds = 3000;

// Whether the process is stopped, or has ended: it forks no more.
bool has_stopped(int32_t pid) {
  const std::optional<std::string> stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  return state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == 'x';
}

// Rooms that nothing is in any more and that were made a while ago: those
// of jobs whose daemon ended before they did. (A room is joined as soon as
// it is made.)
void remove_stale_rooms(const fs::path& own) {
  std::error_code ec;
  const auto old = fs::file_time_type::clock::now() - 60s;
  for (const auto& entry : fs::directory_iterator(own, ec)) {
    if (!entry.path().filename().string().starts_with("halvorix-job-")) continue;
    std::error_code e;
    if (!entry.is_directory(e) || fs::last_write_time(entry.path(), e) > old || e) continue;
    if (members(entry.path()).empty()) fs::remove(entry.path(), e);
  }
}

}  // namespace detail_pids_room

uint32_t job_pids_max() {
  static const uint32_t max = [] {
    const char* given = std::getenv("HALVORIX_JOB_PIDS_MAX");
    const auto n = given ? detail_pids_room::number(given) : std::nullopt;
    return n && *n > 0 && *n <= UINT32_MAX ? uint32_t(*n) : kJobPidsMax;
  }();
  return max;
}

std::optional<std::string> pids_room_of(std::string_view unit, const PidsHost& host) {
  using namespace detail_pids_room;
  for (const fs::path& own : own_cgroups(host)) {
    const fs::path room = own / fmt::format("halvorix-job-{}", unit);
    std::error_code ec;
    if (fs::is_directory(room, ec)) return room.string();
  }
  return std::nullopt;
}

std::string PidsRoomHold::end() {
  if (!room_) return {};
  const std::string room = std::move(*room_);
  room_.reset();
  auto line = end_pids_room(room);
  return line ? fmt::format("\n{}\n", *line) : std::string();
}

std::optional<std::string> make_pids_room(std::string_view unit, uint32_t max, const PidsHost& host) {
  using namespace detail_pids_room;
  for (const fs::path& own : own_cgroups(host)) {
    const bool v2 = fs::exists(own / "cgroup.controllers");
    if (v2) {
      if (!has_word(read_file(own / "cgroup.controllers").value_or(""), "pids", ' ')) continue;
      // A child's limit needs the controller handed down; where the cgroup
      // holds processes of its own (any but the root), the kernel refuses.
      if (!has_word(read_file(own / "cgroup.subtree_control").value_or(""), "pids", ' ') &&
          !write_file(own / "cgroup.subtree_control", "+pids"))
        continue;
    }
    remove_stale_rooms(own);
    const fs::path room = own / fmt::format("halvorix-job-{}", unit);
    std::error_code ec;
    fs::create_directory(room, ec);
    if (ec) continue;
    if (!write_file(room / "pids.max", std::to_string(max))) {
      fs::remove(room, ec);
      continue;
    }
    return room.string();
  }
  return std::nullopt;
}

std::vector<std::string> pids_room_wrapper(const std::string& room) {
  return {"sh", "-c",
          "{ echo $$ > \"$1/cgroup.procs\"; echo 1000 > /proc/self/oom_score_adj; } 2>/dev/null; shift; exec \"$@\"",
          "sh", room};
}

bool user_limit_bounds(std::optional<uid_t> run_as_uid, uid_t own_uid) {
  return run_as_uid && *run_as_uid != own_uid && *run_as_uid != 0;
}

std::optional<std::vector<std::string>> user_limit_wrapper(const std::optional<std::string>& run_as, uint32_t max) {
  if (!run_as || run_as->empty()) return std::nullopt;
  std::optional<uid_t> uid;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(run_as->c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    uid = found->pw_uid;
  if (!user_limit_bounds(uid, ::getuid()) || !user_limit_bounds(uid, ::geteuid())) return std::nullopt;
  // sudo puts the limits it was started with back before it runs the job.
  return std::vector<std::string>{"prlimit", fmt::format("--nproc={0}:{0}", max), "--"};
}

std::optional<std::string> end_pids_room(const std::string& room) {
  using namespace detail_pids_room;
  const fs::path dir(room);
  std::vector<std::string> lines;
  uint64_t hits = 0;
  const std::string events = read_file(dir / "pids.events").value_or("");
  for (std::string_view l : core::output_lines(events, true))
    if (l.starts_with("max ")) hits = number(l.substr(4)).value_or(0);
  if (hits > 0) {
    const std::string max(base::trim_unicode_space(read_file(dir / "pids.max").value_or("")));
    lines.push_back(
        fmt::format("halvorix: the job reached its limit of {} processes: {} of its forks past it failed", max, hits));
  }
  // Where the kernel kills a cgroup whole, it is asked first.
  (void)write_file(dir / "cgroup.kill", "1");
  // Without it, each member is stopped first, so that nothing in the room
  // forks any more while it is killed. The room is still until a list of
  // its members, each seen stopped, is followed by a list with none besides
  // them: a process stops only on its way back from the kernel, by when the
  // child of a fork it was making is in the list. (A process that does not
  // stop, one the kernel holds, is killed with the rest.)
  std::set<int32_t> signalled;
  std::vector<int32_t> still;
  bool all_stopped = false;
  for (uint32_t round = 0; round < kPidsStopRounds; ++round) {
    std::vector<int32_t> listed = members(dir);
    std::sort(listed.begin(), listed.end());
    if (all_stopped && std::includes(still.begin(), still.end(), listed.begin(), listed.end())) break;
    all_stopped = true;
    for (int32_t pid : listed) {
      if (signalled.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        all_stopped = false;
      } else if (!has_stopped(pid)) {
        // Stopped again: a process given SIGCONT from outside, or a child
        // born under a pid an ended member had, forks no more either.
        ::kill(pid, SIGSTOP);
        all_stopped = false;
      }
    }
    still = std::move(listed);
    std::this_thread::sleep_for(1ms);
  }
  // Then whatever is listed is killed, round after round (a child born
  // while its parent was killed is found by the next). The room is empty
  // once the kernel lets it be removed; a list that reads empty while a
  // child is still being born is not taken for that. The rounds are
  // counted, never timed: a daemon the machine keeps from running for a
  // while still runs each of them, and gives up only on processes that do
  // not die however often they are killed, or on a room that lists none yet
  // is refused.
  uint32_t empty_looks = 0;
  size_t left_in_it = 0;
  for (uint32_t round = 0;; ++round) {
    const std::vector<int32_t> left = members(dir);
    for (int32_t pid : left) ::kill(pid, SIGKILL);
    left_in_it = left.size();
    empty_looks = left.empty() ? empty_looks + 1 : 0;
    std::error_code ec;
    // A room already gone (ended before) is as removed.
    if (empty_looks >= 3 && (fs::remove(dir, ec) || !fs::exists(dir))) {
      left_in_it = 0;
      break;
    }
    if (round + 1 >= kPidsKillRounds || empty_looks >= kPidsRefusedRounds) break;
    std::this_thread::sleep_for(10ms);
  }
  if (fs::exists(dir))
    lines.push_back(fmt::format("halvorix: the job's room {} could not be removed: {} process(es) still listed in it",
                                room, left_in_it));
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace halvorix::exec
