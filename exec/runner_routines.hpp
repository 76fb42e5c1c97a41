#pragma once
// Short routines of the check runner that other parts share: a git answer
// read in a directory, the tags a repository holds, the prune script's
// "over" line, SHA-256 in hex, the text of a backend's refusal, and the small
// tests the run tables and the room set-up use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "exec/compute_backend.hpp"
#include "exec/process_run.hpp"
#include "seam/cancel.hpp"

namespace halvorix::exec {

class MachineBackend;

// git -C <dir> <args> under the `git` deadline: its standard output (invalid
// UTF-8 replaced) trimmed of white space; nothing when git cannot run,
// fails or overruns.
std::optional<std::string> git_output_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Those of `names` that are tags of the repository in `dir`, in the order
// given; empty when git fails.
std::vector<std::string> existing_tags(const std::filesystem::path& dir, const std::vector<std::string>& names);

// Whether a line of the text (without its "\n" or "\r\n") is exactly "over".
bool says_over(std::string_view output);

// The text form of a value, built in a text that starts with room for 128.
template <typename T>
std::string text_of(const T& value) {
  fmt::memory_buffer buf;
  buf.reserve(128);
  fmt::format_to(std::back_inserter(buf), "{}", value);
  return fmt::to_string(buf);
}

// "{name}: {text}".
Error backend_error(std::string_view name, std::string_view text);

// Reaps what the job left and adds the reap's note to the run's output.
void append_cleanup_note(const JobRecord& job, RunResult& result);

// A check run's bookkeeping once it ended: its phase marker settled, then
// the machine's own notes on an ended run (resources, memory kills, disk).
RunResult after_check_run(const MachineBackend& machine, const RunRequest& req, const seam::Cancel& cancel,
                          RunResult result);

// A pair is stale when its second text is not excluded, it is in the map,
// and more than `limit` has passed since its instant.
bool stale_pair(const std::pair<std::string, std::string>& pair, const std::set<std::string>& excluded,
                const std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point>& since,
                std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Whether a run-table key belongs to another machine than this one.
bool other_machine_key(std::string_view key, const MachineBackend& machine);

// The size `du -sk` gives a tree: the blocks of the dir and of everything in
// it (a file with several links once, symbolic links not followed), in KiB
// rounded up; none when the dir is not there.
std::optional<uint64_t> tree_size_kib(const std::string& dir);

}  // namespace halvorix::exec
