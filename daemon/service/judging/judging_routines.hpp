#pragma once
// The small lists and texts judging a move, placing its checks, running a
// check on demand and regenerating files build item by item: how a login is
// mentioned, how backends are named in notes, the stall notes, the running
// jobs' lines, the refs a run's commits are kept under, what the recorded
// history says of a run, and the regeneration's echoed commands and jobs.
//
// Reads the tenant's store (durations and samples). Called by admission,
// the move jobs, the on-demand runs and the regeneration.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// "@{login}", or the login as it is when it holds an at sign or any white
// space.
std::string mention(std::string_view login);

// One label per name (backend_label, with the backend's entry when `backends`
// knows it), in order.
std::vector<std::string> backend_labels(std::span<const std::string> names,
                                        const std::map<std::string, config::Backend>& backends);

// "{label}: a check of this repo stalled there; it runs again on other
// compute", one per name, each name shown as `label_of` gives it.
std::vector<std::string> stall_notes(std::span<const std::string> names,
                                     const std::function<std::string(std::string_view)>& label_of);
std::vector<std::string> stall_notes(std::span<const std::string> names,
                                     const std::map<std::string, config::Backend>& backends);

// A check running in a move's job, as its line shows it.
struct RunningJob {
  std::string check;
  std::string label;  // of the backend it runs on
  uint64_t started = 0;
};
// "{check} on {label}, {seconds} s" per job; the seconds are now minus the
// start, 0 when the start lies ahead.
std::vector<std::string> running_job_lines(std::span<const RunningJob> jobs, uint64_t now);

// The first glob of the list the path matches (a pattern that does not
// compile matches nothing); none when none does.
std::optional<std::string> first_matching_pattern(std::span<const std::string> patterns, std::string_view path);

// Runs the producers in order; the first entry whose name is listed, the
// entries passed over dropped. Each producer gives (name, entry) pairs.
template <class Entry>
std::optional<Entry> first_listed_name(
    std::span<const std::function<std::vector<std::pair<std::string, Entry>>()>> producers,
    std::span<const std::string> names) {
  for (const auto& produce : producers)
    for (auto& [name, entry] : produce())
      for (const std::string& listed : names)
        if (listed == name) return std::move(entry);
  return std::nullopt;
}

// ("refs/halvorix/c/{name}", name) per name.
std::vector<std::pair<std::string, std::string>> commit_refs(std::span<const std::string> names);

// A check of an on-demand run, with its run key.
struct EstimatedCheck {
  std::string name;
  std::string run_key;
};
// What the recorded history says of one check of a run; the run step adds
// its own record of the check beside it.
struct RunEstimate {
  std::string name;
  std::optional<double> p90;  // of the last 20 durations; none without any
  double estimate = 300;      // their median, 300 s without any
};
// One estimate per check, in order, each check's durations read once.
std::vector<RunEstimate> run_estimates(const seam::TenantStore& store, std::span<const EstimatedCheck> checks);

// The largest recorded disk (memory) figure of the checks, under the run key
// and else the bare name; checks without a record leave the floor as it is.
std::optional<uint64_t> peak_disk(const seam::TenantStore& store, std::span<const EstimatedCheck> checks,
                                  std::optional<uint64_t> floor);
std::optional<uint64_t> peak_memory(const seam::TenantStore& store, std::span<const EstimatedCheck> checks,
                                    std::optional<uint64_t> floor);

// A check's settling wait: its own setting, or what its recent durations say.
struct WaitingCheck {
  std::optional<uint64_t> own;
  std::optional<double> median;
};
// The smallest of `start` and each check's wait: its own setting; 0 when its
// median is known and under 30 s; else `fallback`.
std::optional<uint64_t> shortest_wait(std::span<const WaitingCheck> checks, std::optional<uint64_t> start,
                                      uint64_t fallback);

// The first check with no ":" in its name that is not "conflict".
std::optional<std::string> first_real_check(std::span<const std::string> checks);

// One script step per command: the line "$ {command}" printed, then the
// command, the script leaving with its status when it fails.
std::vector<std::string> regen_echo_steps(std::span<const std::string> commands);

// Runs each job in a thread of its own, all started before any is waited
// for; returns when every thread has ended. The jobs share `context` and
// must not write to it. A thread that cannot start fails the step with
// "failed to spawn thread" (the jobs started are still waited for).
template <class Job, class Context, class Work>
Status run_regen_jobs(std::span<Job> jobs, const Context& context, Work&& work);

// An owned copy of the pairs, in order.
std::vector<std::pair<std::string, std::string>> pair_copies(
    std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace halvorix::daemon

#include <system_error>
#include <thread>

template <class Job, class Context, class Work>
halvorix::Status halvorix::daemon::run_regen_jobs(std::span<Job> jobs, const Context& context, Work&& work) {
  std::optional<std::string> failed;
  {
    std::vector<std::jthread> running;
    running.reserve(jobs.size());
    for (Job& job : jobs) {
      try {
        running.emplace_back([&job, &context, &work] { work(job, context); });
      } catch (const std::system_error& e) {
        failed = e.what();
        break;
      }
    }
  }
  if (failed) return fail("failed to spawn thread: {}", *failed);
  return ok();
}
