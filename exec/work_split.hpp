#pragma once
// The work split: over how many machines (lanes) the checks of one move on
// one backend are spread, and which check runs on which machine. Every lane
// is a machine paid by the started minute, with a minimum, a start-up delay,
// a setup overhead and a pressure term that grows as new machines become
// scarce; every second until the last check finishes costs the caller's
// value of waiting. A pure computation: no state, no input or output, no lock.
//
// Called by the judging of a move on a backend, which runs the checks of each
// lane together as one job and each check off the lanes as a job of its own.

#include <cstdint>
#include <utility>
#include <vector>

namespace halvorix::exec {

struct SplitTask {
  std::vector<uint64_t> needs;  // indexes of earlier tasks that must finish first
  double seconds = 0;
  bool pinned = false;  // runs on lane 0's machine (lane 0 or after the lanes)
};

struct LaneProfile {
  double start_secs = 0;          // boot delay, not billed
  double setup_secs = 0;          // fixed work before the tasks, billed
  double parallel = 1;            // tasks side by side; below 1 (or NaN) counts as 1
  uint64_t price_per_minute = 0;  // millionths per started minute
  uint64_t min_billed_secs = 0;
  double pressure = 0;    // scarcity of new machines, 0..1; at 1 a lane is impossible
  double limit_secs = 0;  // longest run the machine allows; 0 or less: none
};

struct SplitProblem {
  std::vector<SplitTask> tasks;
  LaneProfile first;  // lane 0, also the after-lanes phase
  LaneProfile other;  // lanes 1, 2, ...
  double value_per_hour = 0;
};

struct LanePlace {
  bool on_lane = true;  // false: runs after the lanes
  uint64_t lane = 0;
  friend bool operator==(const LanePlace&, const LanePlace&) = default;
};

struct LaneFinish {
  double finish = 0;
  double cost = 0;
};

// Millionths of a currency unit per second of waiting.
double split_value_per_second(const SplitProblem& p);

// One place per task; never fails.
std::vector<LanePlace> split_work(const SplitProblem& p);
// One pass of local search: a raw lane number per task.
std::vector<uint64_t> search_lanes(const SplitProblem& p);
std::vector<LanePlace> settle_lanes(const SplitProblem& p, const std::vector<uint64_t>& raw);
// Lower is better; +infinity for an impossible zazo.
double zazo_cost(const SplitProblem& p, const std::vector<LanePlace>& places);
// One lane on one machine profile; `members` ascending.
LaneFinish lane_cost(const std::vector<SplitTask>& tasks, const LaneProfile& profile,
                     const std::vector<uint64_t>& members, double start, double value_per_second);

std::vector<uint64_t> free_tasks(const std::vector<SplitTask>& tasks);
std::vector<uint64_t> lane_members(const std::vector<LanePlace>& places, uint64_t lane);
std::vector<uint64_t> after_lane_members(const std::vector<LanePlace>& places);
// When the after-lanes phase may start: the latest finish among the lanes
// holding a need of any task after the lanes (`lane_finish` by lane number).
double lane_start_after(const std::vector<SplitTask>& tasks, const std::vector<LanePlace>& places,
                        const std::vector<double>& lane_finish);

}  // namespace halvorix::exec
