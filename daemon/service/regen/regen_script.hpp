#pragma once
// The protocol of a regeneration job: the shell script that runs merge
// drivers and regenerate commands in the merged checkout and hands back what
// they changed as one base64 patch between two marker lines, the lines that
// lay each driver file's three sides out, the reading of the job's output and
// the classification of how it ended. Pure apart from the git reads of
// `merge_driver_steps`. Called by the settling of conflicts on compute
// (settle_on_compute.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon::regen {

inline constexpr std::string_view kPatchStart = "@@halvorix-regenerated@@";
inline constexpr std::string_view kPatchEnd = "@@halvorix-end@@";
// Side files of driver file n live in ".git/halvorix-merge/{n}".
inline constexpr std::string_view kSideDirs = ".git/halvorix-merge";
// The largest side a merge driver is given.
inline constexpr uint64_t kMostDriverSideBytes = 524288;

// One conflicted file handed to a merge driver.
struct DriverFile {
  std::string path;     // relative to the repo root
  std::string driver;   // the driver's name
  std::string command;  // as declared, with %O %A %B %P %L
};

struct DriverSteps {
  std::string prelude;                // shell lines, each ending in a newline
  std::vector<std::string> commands;  // one command line per file, in order
};

// What the output says of the patch.
struct PatchMissing {};
struct PatchText {
  std::string patch;
};
struct PatchNotText {};
using JobPatch = std::variant<PatchMissing, PatchText, PatchNotText>;

// How a regeneration job ended.
struct RegenPatch {
  std::string patch;
};
struct RegenFailed {
  std::string reason;  // the commands' own failure
};
struct RegenUnfinished {
  std::string reason;  // the job did not finish, or its end cannot be trusted
};
using RegenOutcome = std::variant<RegenPatch, RegenFailed, RegenUnfinished>;

// The side files and command lines of the driver files: A is the first
// commit's side, B the second's, O their merge base's. The first error
// stops it.
Result<DriverSteps> merge_driver_steps(const std::filesystem::path& repo, std::string_view first,
                                       std::string_view second, const std::vector<DriverFile>& files);
// The driver's command with its placeholders filled for file `n`, copying
// the merge over the working file only when the driver succeeded.
std::string driver_command_line(size_t n, std::string_view path, std::string_view command);

std::string regen_job_script(std::string_view prelude, const std::vector<std::string>& commands);

struct RegenOutput {
  std::string log;
  JobPatch patch;
};
RegenOutput read_regen_output(std::string_view output);

// What the classification reads of a run: its exit status (none when it did
// not exit), the backend's run error, and the two measurements.
struct RegenRun {
  std::optional<int32_t> exit;
  std::optional<std::string> run_error;
  std::optional<bool> disk_full;
  std::optional<bool> oom_killed;
};
RegenOutcome regen_job_outcome(const RegenRun& run, std::string_view output, const JobPatch& patch);

struct FailedCommand {
  std::optional<size_t> index;  // the command the last "$ " line names
  std::string note;             // what it printed after it
};
FailedCommand failed_command_note(std::string_view output, const std::vector<std::string>& commands);

std::string last_output_lines(std::string_view output);
std::string regen_log_excerpt(std::string_view output);

}  // namespace halvorix::daemon::regen
