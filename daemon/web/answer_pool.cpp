/*
 * Runs callers' work on at most `limit_` threads while each caller waits on its own reply.
 * run_on_pool estimates the wait, refuses or queues the work, adds a thread if the idle ones are
 * too few, then blocks on the reply until the time-out. pool_worker takes items in arrival order,
 * drops the expired ones, runs the rest and finishes their replies. The queue, counters, start
 * times and average are shared under `lock_`; the pool has to be owned by a shared_ptr, since its
 * threads reach it through weak_from_this.
 */
#include "daemon/web/answer_pool.hpp"
#include "daemon/web/pool_wait.hpp"

#include <atomic>
#include <cmath>
#include <optional>

#include "daemon/boot/threads.hpp"

namespace halvorix::daemon {

// The one-shot reply channel between a waiting caller and the thread that
// runs its work.
struct AnswerPool::Reply {
  bound::CheckedMutex lock{bound::leaf_lock_level};
  bound::CheckedCondVar done;
  std::optional<WireAnswer> answer;
  bool closed = false;
  // Atomic because the worker sets it without taking the reply's lock; after a time-out it decides
  // between PoolSlow and PoolBusy.
  std::atomic<bool> started{false};

  void finish(std::optional<WireAnswer> a) {
    auto held = lock.lock();
    answer = std::move(a);
    closed = true;
    done.notify_all();
  }
};

namespace detail_answer_pool {

// Rounds up and gives at least 1, so a retry hint is never zero: 0.2 becomes 1 and 3.1 becomes 4.
uint64_t whole_secs_up(double secs) {
  const double up = std::ceil(secs);
  return up < 1 ? 1 : static_cast<uint64_t>(up);
}

double secs_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace detail_answer_pool

AnswerPool::AnswerPool(std::string name, size_t limit) : name_(std::move(name)), limit_(limit < 1 ? 1 : limit) {}

double AnswerPool::average_secs() {
  auto held = lock_.lock();
  return average_;
}

size_t AnswerPool::live() {
  auto held = lock_.lock();
  return threads_;
}

void AnswerPool::shutdown() {
  auto held = lock_.lock();
  shutting_down_ = true;
  wake_.notify_all();
}

double AnswerPool::wait_estimate_locked(std::chrono::steady_clock::time_point now) const {
  AnswerPoolState pool;
  pool.queued = queue_.size();
  pool.idle = idle_;
  pool.live = threads_;
  pool.typical_secs = average_;
  // Keeps the shortest time so far among running work: items begun 4 s and 1.5 s ago give 1.5.
  // With nothing running, the field stays unset.
  for (const auto& [n, began] : running_) {
    const double so_far = detail_answer_pool::secs_of(now - began);
    if (!pool.youngest_secs || so_far < *pool.youngest_secs) pool.youngest_secs = so_far;
  }
  return pool_wait_estimate(pool, limit_);
}

PoolOutcome AnswerPool::run_on_pool(std::chrono::nanoseconds timeout, std::function<WireAnswer()> work) {
  namespace d = detail_answer_pool;
  auto reply = std::make_shared<Reply>();
  const double timeout_secs = std::chrono::duration<double>(timeout).count();
  {
    auto held = lock_.lock();
    const auto now = std::chrono::steady_clock::now();
    if (shutting_down_) return PoolBusy{1};
    const double estimate = wait_estimate_locked(now);
    if (estimate > timeout_secs) return PoolBusy{d::whole_secs_up(estimate)};
    queue_.push_back(Item{std::move(work), reply, now + timeout});
    // The new item is already in the queue here: with one idle thread, a queue of one needs no new
    // thread, but a queue of two starts one.
    if (queue_.size() > idle_ && threads_ < limit_) {
      std::weak_ptr<AnswerPool> self = weak_from_this();
      auto started = spawn_named_thread("answer-" + name_, [self] {
        if (auto pool = self.lock()) pool->pool_worker();
      });
      // Counted under the lock the new worker needs first, so it cannot lower the count before
      // this raises it.
      if (started) ++threads_;
    }
    wake_.notify_one();
  }
  bool timed_out = false;
  {
    auto held = reply->lock.lock();
    timed_out = reply->done.wait_timeout_while(held, timeout, [&] { return !reply->closed; });
    if (!timed_out) {
      if (reply->answer) return PoolAnswered{std::move(*reply->answer)};
      return PoolDropped{};
    }
  }
  auto held = lock_.lock();
  const double retry = std::max(wait_estimate_locked(std::chrono::steady_clock::now()), average_);
  if (reply->started.load(std::memory_order_acquire)) return PoolSlow{d::whole_secs_up(retry)};
  return PoolBusy{d::whole_secs_up(retry)};
}

void AnswerPool::pool_worker() {
  for (;;) {
    Item item;
    uint64_t number = 0;
    {
      auto held = lock_.lock();
      for (;;) {
        bool found = false;
        while (!queue_.empty()) {
          Item front = std::move(queue_.front());
          queue_.pop_front();
          if (front.deadline <= std::chrono::steady_clock::now()) {
            front.reply->finish(std::nullopt);  // its caller gave up: dropped unrun
            continue;
          }
          item = std::move(front);
          found = true;
          break;
        }
        if (found) break;
        if (shutting_down_) {
          --threads_;
          return;
        }
        ++idle_;
        // An idle thread waits for the next work, or the pool's end.
        (void)wake_.wait_timeout_while(held, std::chrono::hours(1), [&] { return queue_.empty() && !shutting_down_; });
        --idle_;
      }
      number = next_number_++;
      // Keyed by a running number, so two items begun at the same instant stay apart.
      running_[number] = std::chrono::steady_clock::now();
    }
    item.reply->started.store(true, std::memory_order_release);
    const auto began = std::chrono::steady_clock::now();
    std::optional<WireAnswer> answer;
    try {
      answer = item.work();
    } catch (...) {
      // A panic in the work: its caller learns it ended without an answer.
    }
    // The average counts the work before its caller hears the answer, so a
    // caller that asks next sees it.
    const double took = detail_answer_pool::secs_of(std::chrono::steady_clock::now() - began);
    {
      auto held = lock_.lock();
      running_.erase(number);
      // The first measurement is taken whole; later ones weigh a fifth: an average of 2 s and a
      // run of 7 s give 1.6 + 1.4 = 3 s.
      average_ = average_ == 0 ? took : 0.8 * average_ + 0.2 * took;
    }
    // The item shares ownership of the reply, so this works even when the caller has timed out and
    // left.
    item.reply->finish(std::move(answer));
  }
}

}  // namespace halvorix::daemon
