#pragma once
// The lanes job: several checks of one judging run as the steps of a single
// bash job. Up to a number of slots run at once; a step may need earlier steps
// to have passed (`needs`), wait for earlier steps to have ended (`after`),
// or run with nothing beside it (`alone`); each has its own deadline and
// environment. The script tags every line a step prints with its index
// ("@@hvx:{i}@@ ") and adds runner markers ("::halvorix-runner:: slots /
// start / end / skip / doom / stop / took"), so parse_lanes_output can cut
// the one output back into one result per step, with who ran beside whom.
// Fail-fast: once a step marked `dooms` fails ("doom {i}"), no waiting step
// that is not `always` starts ("stop {j} {i}"); running steps run on.
//
// The move judge builds the script from a judging's checks, runs it in the
// work tree checked out at the judged commit, and parses the whole output.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace halvorix::exec {

struct LaneStep {
  std::optional<uint64_t> deadline;  // whole seconds; absent or 0: no limit
  std::string script;                // run as a file with bash -e -o pipefail
  std::vector<uint64_t> needs;       // only indices below the step's own count
  std::vector<uint64_t> after;
  std::map<std::string, std::string> env;
  bool alone = false;
  // Fail-fast: when this step fails, no step that is not `always` starts
  // after it (each is stopped, "stop {i} {doomer}").
  bool dooms = false;
  bool always = false;  // starts even after a failing step stopped the rest
};

struct LaneEnd {
  std::string output;  // the step's own lines (and the cut note of a cut log)
  double secs = 0;
  int32_t rc = 0;      // 97 when the script could not read it
  bool dirty = false;  // tracked files differed from the commit at its end
  bool over = false;   // killed at its deadline
  friend bool operator==(const LaneEnd&, const LaneEnd&) = default;
};

struct LaneSkipped {
  friend bool operator==(const LaneSkipped&, const LaneSkipped&) = default;
};
struct LaneNeverEnded {
  friend bool operator==(const LaneNeverEnded&, const LaneNeverEnded&) = default;
};
// Never started: a failing step that dooms the job (`by`) had stopped it.
struct LaneStopped {
  uint64_t by = 0;
  friend bool operator==(const LaneStopped&, const LaneStopped&) = default;
};
using LaneOutcome = std::variant<LaneEnd, LaneSkipped, LaneNeverEnded, LaneStopped>;

struct LanesRun {
  std::optional<double> took;
  std::vector<LaneOutcome> steps;
  std::vector<std::vector<uint64_t>> beside;
  std::string log;  // lines of no step and no marker, each with a line feed
  std::optional<uint32_t> slots;
  std::optional<uint64_t> doom;  // the first failing step that stopped the rest
  friend bool operator==(const LanesRun&, const LanesRun&) = default;
};

// The job's script. Without `slots` the script asks the machine for its
// processor count. Fails with "`{}` is not an environment variable name"
// when a step's variable could not be exported as data.
Result<std::string> build_lanes_script(const std::vector<LaneStep>& steps, std::optional<uint32_t> slots);

// The shell function `hvx_tag {i}` of the job's step runner: it copies its
// standard input with every line tagged "@@hvx:{i}@@ ", NUL bytes dropped and
// a last line without a line feed given one. `chosen` takes the first form
// the machine has: `blocks` (perl, reads in blocks), `awk`, then the shell's
// own `loop` (a byte a system call); all give the same bytes.
enum class LineTagger { chosen, blocks, awk, loop };
std::string lanes_line_tagger(LineTagger form);

// The job's output cut back into `count` steps. Never fails.
LanesRun parse_lanes_output(std::string_view output, uint64_t count);

}  // namespace halvorix::exec
