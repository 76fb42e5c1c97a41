/*
 * Runs jobs on threads with a chosen stack size, for work too deep for the caller's stack, and
 * holds small line helpers for merging. Both runners pass a BigStackJob to run_job and wait for
 * it, so the caller sees results and exceptions as from a direct call.
 */
#include "zazo/resolve/driver_support.hpp"

#include <pthread.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::zazo {

namespace detail_driver_support {

struct BigStackJob {
  const std::function<void()>* job;
  std::exception_ptr thrown;
};

// An exception leaving a thread's start function would end the process, so it is stored for the
// caller to rethrow.
void* run_job(void* arg) {
  auto* j = static_cast<BigStackJob*>(arg);
  try {
    (*j->job)();
  } catch (...) {
    j->thrown = std::current_exception();
  }
  return nullptr;
}

}  // namespace detail_driver_support

// False means the job never ran, so the caller may still run it another way.
bool run_on_big_stack(const std::function<void()>& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, kBigStackBytes) == 0;
  detail_driver_support::BigStackJob j{&job, nullptr};
  pthread_t worker;
  const bool started = sized && pthread_create(&worker, &attr, detail_driver_support::run_job, &j) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  // `j` lives on this stack frame, so the join must come before any return.
  pthread_join(worker, nullptr);
  if (j.thrown) std::rethrow_exception(j.thrown);
  return true;
}

bool run_on_big_stacks(const std::vector<std::function<void()>>& jobs) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool started_all = pthread_attr_setstacksize(&attr, kBigStackBytes) == 0;
  // Sized once up front: the threads hold pointers to these elements, which a growing vector would
  // move.
  std::vector<detail_driver_support::BigStackJob> states(jobs.size());
  std::vector<pthread_t> workers;
  for (size_t i = 0; started_all && i < jobs.size(); ++i) {
    states[i].job = &jobs[i];
    pthread_t worker;
    if (pthread_create(&worker, &attr, detail_driver_support::run_job, &states[i]) != 0) started_all = false;
    else workers.push_back(worker);
  }
  pthread_attr_destroy(&attr);
  // Threads already started are joined even when a later one failed, so false can mean that some
  // jobs ran.
  for (pthread_t w : workers) pthread_join(w, nullptr);
  // If several jobs threw, the first in job order is rethrown and the others are dropped.
  for (const auto& st : states)
    if (st.thrown) std::rethrow_exception(st.thrown);
  return started_all;
}

std::optional<std::vector<std::string>> keep_both_over_blank_base(const std::vector<std::string>& base,
                                                                  const std::vector<std::string>& first,
                                                                  const std::vector<std::string>& second) {
  for (const std::string& item : base)
    if (!base::trim_unicode_space(item).empty()) return std::nullopt;
  std::vector<std::string> out = first;
  // The search covers `first` only, so repeats within `second` stay: {a} and {b, a, b} give {a, b,
  // b}.
  for (const std::string& item : second)
    if (std::find(first.begin(), first.end(), item) == first.end()) out.push_back(item);
  return out;
}

// The whole line must equal a marker; one that merely starts with it does not count.
bool is_marker_line(std::string_view line, const ConflictMarkers& markers) {
  return std::find(markers.begin(), markers.end(), line) != markers.end();
}

bool any_marker_line(const std::vector<std::string_view>& texts, const ConflictMarkers& markers) {
  for (std::string_view text : texts)
    for (std::string_view line : core::output_lines(text))
      if (is_marker_line(line, markers)) return true;
  return false;
}

}  // namespace halvorix::zazo
