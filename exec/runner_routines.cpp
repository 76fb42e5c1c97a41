/*
 * Answers small questions for the check runner: what git prints in a directory, which tags exist,
 * whether a text says "over", whether a pair is stale, how much disk a tree takes. existing_tags
 * is built on git_output_in, which folds a git that could not run and one that failed into the
 * same empty optional. No state is kept here between calls.
 */
#include "exec/runner_routines.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "exec/machine_backend.hpp"
#include "exec/phase_marker.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::exec {

std::optional<std::string> git_output_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  // git itself changes into `dir`; the child starts where we are, so a
  // relative `dir` is taken from here once, not twice.
  std::vector<std::string> full{"-C", dir.string()};
  full.insert(full.end(), args.begin(), args.end());
  auto ran = zazo::hardened_git_command({}, full);
  if (!ran || !ran->ok) return std::nullopt;
  return std::string(base::trim_unicode_space(base::utf8_lossy(ran->text)));
}

// Git runs once however many names are asked for. A name given twice comes out twice.
std::vector<std::string> existing_tags(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  auto listed = git_output_in(dir, {"tag", "--list"});
  if (!listed) return {};
  std::set<std::string> tags;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) tags.emplace(line);
    // The last line has no newline, as git_output_in trimmed it. Without this break npos + 1 would
    // wrap to 0, nothing would be removed and the loop would not end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (tags.contains(n)) out.push_back(n);
  return out;
}

bool says_over(std::string_view output) {
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // The carriage return goes only when a newline follows it: "over\r\n" matches, but a text that
    // ends in "over\r" does not.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == "over") return true;
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return false;
}

Error backend_error(std::string_view name, std::string_view text) { return Error(fmt::format("{}: {}", name, text)); }

void append_cleanup_note(const JobRecord& job, RunResult& result) { result.output += cleanup_after_run(job); }

bool stale_pair(const std::pair<std::string, std::string>& pair, const std::set<std::string>& excluded,
                const std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point>& since,
                std::chrono::steady_clock::duration limit, std::chrono::steady_clock::time_point now) {
  if (excluded.contains(pair.second)) return false;
  auto it = since.find(pair);
  if (it == since.end()) return false;
  // Strictly more: with a limit of 60 s, an age of exactly 60 s is not stale yet.
  return now - it->second > limit;
}

bool other_machine_key(std::string_view key, const MachineBackend& machine) { return key != machine.machine_key(); }

// What `du -sk` says of a tree: the blocks of the dir and of everything in
// it (a file with several links once, symbolic links not followed), in KiB
// rounded up; none when the dir is not there.
std::optional<uint64_t> tree_size_kib(const std::string& dir) {
  struct stat top {};
  if (::lstat(dir.c_str(), &top) != 0) return std::nullopt;
  // On Linux st_blocks counts units of 512 bytes whatever the file system's block size, so a
  // sparse file adds only what it occupies.
  uint64_t bytes = uint64_t(top.st_blocks) * 512;
  // Device and inode are kept together because inode numbers repeat across file systems.
  std::set<std::pair<dev_t, ino_t>> linked;
  std::error_code ec;
  if (S_ISDIR(top.st_mode)) {
    std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      // An entry can go away between the listing and this call; it is left out and the walk goes
      // on.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      // Of a file with three links the first one met is counted and the other two are skipped.
      // Directories are exempt, since their link count can pass 1 through their subdirectories.
      if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !linked.emplace(st.st_dev, st.st_ino).second) continue;
      bytes += uint64_t(st.st_blocks) * 512;
    }
  }
  // Nine blocks are 4608 bytes and give 5 KiB.
  return (bytes + 1023) / 1024;
}


}  // namespace halvorix::exec
