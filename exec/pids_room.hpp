#pragma once
// The bound on a local job's processes. A job in a systemd scope of its own
// has it in its scope (`TasksMax`, job_scope). Without one, the daemon makes
// the job a cgroup of its own with a pids limit, a "room": below the
// daemon's own cgroup, in the cgroup v2 hierarchy where that has the pids
// controller, else in the cgroup v1 pids hierarchy. The job's first process
// joins it before the job starts, so that everything the job starts is
// counted there, whatever process group or session it makes for itself. At
// the job's end whatever is left in the room is killed and the room removed.
// A machine that gives the daemon no pids controller it may write has no
// rooms: a job that runs as a check user of its own is then bounded by that
// user's process limit (RLIMIT_NPROC), set in the job's first process before
// it runs the job's command.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::exec {

// The most processes (threads among them) a job may have at once.
inline constexpr uint32_t kJobPidsMax = 4096;
// The limit in force: kJobPidsMax, or HALVORIX_JOB_PIDS_MAX when this
// process was started with a positive number there.
uint32_t job_pids_max();

// Where a room is looked for; tests point these at folders of their own.
struct PidsHost {
  std::string proc_self = "/proc/self";
};

// Makes the room of the job `unit` (a unit name) with `max` as its limit;
// none when this machine has no pids controller that the daemon may write.
std::optional<std::string> make_pids_room(std::string_view unit, uint32_t max, const PidsHost& host = {});

// The words in front of a job's command that put it in `room`, with its OOM
// score at its highest (as oom_only_wrapper); the job's command follows.
std::vector<std::string> pids_room_wrapper(const std::string& room);

// Kills every process left in the room, over and over until none is, and
// removes it. Gives the lines for the job's output when the job reached its
// limit (forks past it failed), and when the room outlasted every round of
// its end (processes that would not die, or a room the kernel kept); else
// nothing.
std::optional<std::string> end_pids_room(const std::string& room);

// The room of the job `unit` when it is there (a job an earlier daemon
// started, followed to its end by this one).
std::optional<std::string> pids_room_of(std::string_view unit, const PidsHost& host = {});

// Whether a job that runs as `run_as_uid` (none: as this process's user) may
// be bounded by its user's process limit: only a user that is neither this
// process's own nor root, since the limit counts every process of the user.
bool user_limit_bounds(std::optional<uid_t> run_as_uid, uid_t own_uid);
// The words in front of the command of a job that runs as the user
// `run_as` (through sudo) and has neither a scope nor a room: they set the
// process limit `max` in the job's first process before it runs the rest;
// none where user_limit_bounds says no or the user is not known here.
std::optional<std::vector<std::string>> user_limit_wrapper(const std::optional<std::string>& run_as, uint32_t max);

// Ends a job's room however its run ends.
class PidsRoomHold {
 public:
  explicit PidsRoomHold(std::optional<std::string> room) : room_(std::move(room)) {}
  PidsRoomHold(const PidsRoomHold&) = delete;
  PidsRoomHold& operator=(const PidsRoomHold&) = delete;
  ~PidsRoomHold() { (void)end(); }
  // Ends it now: the line end_pids_room says, as a line of the job's output.
  std::string end();

 private:
  std::optional<std::string> room_;
};

}  // namespace halvorix::exec
