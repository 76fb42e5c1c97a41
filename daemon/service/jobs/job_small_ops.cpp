/*
 * Small helpers that turn a job's state, an error or a text into the values kept or shown for it;
 * they take no lock and change nothing they are given.
 */
#include "daemon/service/jobs/job_small_ops.hpp"

#include <fmt/core.h>

#include "daemon/service/jobs/jobs_state.hpp"
#include "daemon/service/judging/move_judge.hpp"

namespace halvorix::daemon {

// An empty `by` is stored as none, not as an empty name.
core::SupersededBy new_superseded_by(core::SupersessionCause cause, std::string_view by) {
  core::SupersededBy out{cause, std::nullopt};
  if (!by.empty()) out.by = std::string(by);
  return out;
}

core::Waiting judgement_error_result(const Error& error, std::string_view where) {
  const core::Waiting shown = infra_failure_text(error, "the judgement", fmt::format("{}: a judgement", where));
  return core::Waiting{fmt::format("error: {}", shown.why), fmt::format("error: {}", shown.shown), {}};
}

// The watchdog is tested first, so a speculative job it stopped is still recorded as killed by a
// limit.
core::Life cut_short_life(const JobEntry& job, const JobCheck& check, core::Waste waste) {
  core::Life life;
  if (job.watchdog_at) {
    life.stop = core::Stop::killed_limit;
    life.detail = "watchdog";
  } else if (waste == core::Waste::speculative) {
    life.stop = core::Stop::superseded;
    life.detail = "speculative";
  } else {
    life.stop = core::Stop::superseded;
    life.detail = std::string(job.word);
  }
  life.limit = check.limit;
  life.queued = job.queued_since;
  life.admitted = job.admitted_at;
  if (!check.pick) life.undecided = "no_brain";
  return life;
}

// The piece after the last newline counts too: "a\nb\n" gives "a", "b" and "", and an empty text
// gives one empty line.
std::set<std::string> line_set(std::string_view text) {
  std::set<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace(text.substr(start));
      return out;
    }
    out.emplace(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace halvorix::daemon
