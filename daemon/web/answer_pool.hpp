#pragma once
// A named pool of answer threads ("answer-{name}") with a limit on their
// number, a queue of waiting work and a running estimate of how long work
// takes. A connection's thread hands one request's answering to a pool and
// waits up to a time-out: when the pool is too busy to start the work in
// time it learns so at once (the work is never started); when the work
// started but did not finish, it learns that too while the work goes on.
// A pool that is shut down takes no more work; its threads end once the
// queue is drained.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "bound/checked_lock.hpp"
#include "daemon/web/http.hpp"

namespace halvorix::daemon {

struct PoolAnswered {
  WireAnswer answer;
};
// Not started, and never will be; ask again after `retry_secs`.
struct PoolBusy {
  uint64_t retry_secs = 1;
};
// Started and still going; ask again after `retry_secs`.
struct PoolSlow {
  uint64_t retry_secs = 1;
};
// Ended without an answer.
struct PoolDropped {};
using PoolOutcome = std::variant<PoolAnswered, PoolBusy, PoolSlow, PoolDropped>;

class AnswerPool : public std::enable_shared_from_this<AnswerPool> {
 public:
  AnswerPool(std::string name, size_t limit);
  const std::string& name() const { return name_; }
  size_t limit() const { return limit_; }

  // Runs the work on a pool thread and waits up to `timeout` for its answer.
  PoolOutcome run_on_pool(std::chrono::nanoseconds timeout, std::function<WireAnswer()> work);

  // Seconds a piece of work took, as the pool's running average.
  double average_secs();
  // The pool's threads still running.
  size_t live();
  // Stops the pool: no work is taken any more, and each thread ends once it
  // has run the work still queued and in time.
  void shutdown();

 private:
  struct Reply;
  struct Item {
    std::function<WireAnswer()> work;
    std::shared_ptr<Reply> reply;
    std::chrono::steady_clock::time_point deadline;
  };
  // The estimated wait before a newly queued item starts; the lock held.
  double wait_estimate_locked(std::chrono::steady_clock::time_point now) const;
  void pool_worker();

  const std::string name_;
  const size_t limit_;
  bound::CheckedMutex lock_{bound::leaf_lock_level};
  bound::CheckedCondVar wake_;
  std::deque<Item> queue_;
  size_t threads_ = 0;  // live
  size_t idle_ = 0;
  bool shutting_down_ = false;
  std::map<uint64_t, std::chrono::steady_clock::time_point> running_;
  uint64_t next_number_ = 0;
  double average_ = 0;
};

}  // namespace halvorix::daemon
