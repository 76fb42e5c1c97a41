#pragma once
// Job marks and the reaping of what jobs leave behind. Every process a check
// job starts carries the job's mark as HALVORIX_JOB=<mark>; the reaping
// library, run on the job's machine, finds and kills the leftovers of one
// ended job (`reap`) or of every job of an owner whose mark is no longer live
// (`sweep`, after a daemon died). Also the book of cleanup failures that the
// alarms report reads.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace halvorix::exec {

// This process's owner tag: the daemon sets its home's tag at start-up;
// any other process reads "cli{pid}".
std::string owner_tag();
void set_owner_tag(std::string_view tag);

// A new mark "{owner tag}.{pid}.{n}", n counting from 1; it is live at once.
std::string new_job_mark();

struct LiveMarks {
  std::set<std::string> marks;  // ascending
  uint64_t top = 0;             // the last number issued; 0 before the first
};
LiveMarks live_marks();
// Keeps a mark live (adding twice keeps one); gives a copy of it.
std::string keep_mark(std::string_view mark);
void drop_mark(std::string_view mark);

// The reaping library: a fixed shell text defining `reap` and `sweep`.
std::string_view reaping_library();
// Reaps one job's leftovers: by its directory (may be empty) and its mark;
// a second reap's finds are reported as "halvorix-cleanup-failed: ...".
// The library, then reap_call.
std::string reap_script(std::string_view dir, std::string_view mark);
// The lines that reap one job, once the library is defined.
std::string reap_call(std::string_view dir, std::string_view mark);
// Sweeps this process's owner's processes whose marks are not live.
std::string sweep_script(const std::set<std::string>& live, uint64_t top);
// Sweeps another owner's processes whose marks are not in `live`.
std::string supervisor_sweep_script(std::string_view owner, const std::set<std::string>& live);

// Runs a script with `bash -c` on this machine (30 s); its standard output.
Result<std::string> run_cleanup_here(std::string_view script);

struct CleanupFailure {
  std::string what;
  std::string why;
  uint64_t at = 0;
};
// Prints "cleanup failed for {what}: {why}" and books it for a day.
void note_cleanup_failure(std::string_view what, std::string_view why);
std::vector<CleanupFailure> cleanup_failures_since(uint64_t since);
// Books a failure as it is given, without a word on standard error.
void book_cleanup_failure(CleanupFailure failure);

// The process ids of the "reaped " lines of a reap's output, in order.
std::vector<std::string> reaped_pids(std::string_view output);

}  // namespace halvorix::exec
