/*
 * Turns one snapshot of the answer pool into a wait in seconds, without touching the pool.
 */
#include "daemon/web/pool_wait.hpp"

#include <algorithm>

namespace halvorix::daemon {

double pool_wait_estimate(const AnswerPoolState& pool, size_t most_threads) {
  if (pool.queued < pool.idle) return 0;
  if (pool.live < most_threads) return 0;
  const double per = pool.youngest_secs ? std::max(pool.typical_secs, *pool.youngest_secs) : pool.typical_secs;
  const double threads = most_threads <= 1 ? 1.0 : static_cast<double>(most_threads);
  // The new connection counts too: 3 queued, 2 s an answer and 4 threads give 2 x 4 / 4 = 2 s.
  return per * static_cast<double>(pool.queued + 1) / threads;
}

}  // namespace halvorix::daemon
