#pragma once
// How long a newly accepted connection would wait for an answer thread: the
// figure the answer pool gives a caller it turns away (`Retry-After`).

#include <cstddef>
#include <optional>

namespace halvorix::daemon {

struct AnswerPoolState {
  size_t queued = 0;  // work waiting for a thread
  size_t idle = 0;    // threads waiting for work
  size_t live = 0;    // threads running
  std::optional<double> youngest_secs;  // the age of the youngest answer in progress
  double typical_secs = 0;              // the pool's recorded answer time
};

// 0 when an idle thread takes it at once or the pool may start another;
// otherwise max(typical, youngest) x (queued + 1) / most (most 0 or 1: 1).
double pool_wait_estimate(const AnswerPoolState& pool, size_t most_threads);

}  // namespace halvorix::daemon
