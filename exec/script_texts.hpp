#pragma once
// The texts a script travels in. A script never goes as a file: the runner
// sends one text on bash's standard input (here, over ssh, or through a
// joined host's agent), or hands it to a command as a here-document or as
// its argument. These wrappers are a format: every line of them is fixed.

#include <optional>
#include <string>
#include <string_view>

namespace halvorix::exec {

// The job a wrapped script runs as: its directory and its mark.
struct WrappedJob {
  std::string dir;
  std::string mark;
};

// The job script wrapper: the job runs in a process group of its own, is
// stopped when the runner closes its standard input, reports a TERM or KILL
// that came from elsewhere, and (with a job) has its leftovers reaped.
std::string wrap_job_script(std::string_view script, const std::optional<WrappedJob>& job);

// Runs the script under `command`, which reads it from descriptor 3; the
// command's standard input is /dev/null.
std::string here_doc_script(std::string_view command, std::string_view script);

// The same run with the script handed to `command` as its argument (`-c`),
// named /dev/fd/3, where it fits one: bash then takes it from memory, where
// it reads a here-document's pipe a byte at a time. A script too large for an
// argument goes as the here-document.
std::string argument_script(std::string_view command, std::string_view script);

// Runs the script (under `wrapper` when given) and leaves its exit status in
// `exit_file`, for a run that a later daemon may have to judge.
std::string kept_script(std::string_view script, std::string_view exit_file,
                        const std::optional<std::string>& wrapper);

// The end-marker lines of the wrappers, first candidates and then numbered
// ones, never a substring of the script.
std::string job_end_marker(std::string_view script);
std::string here_doc_marker(std::string_view script);
std::string kept_end_marker(std::string_view script);

// A temporary name's suffix: the name given (lossy UTF-8), else this process's id.
std::string temp_name_suffix(const std::optional<std::string_view>& name);

}  // namespace halvorix::exec
