#include "daemon/service/pass/width_limit.hpp"
#include "daemon/service/pass/pass_routines.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "bound/guarded.hpp"
#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_width_limit {

thread_local bool fan_out_worker = false;

// How long one wait on a condition lasts before it looks again; the waits
// themselves last until their condition turns.
constexpr std::chrono::seconds kWaitStep{1};

// An item that ends within this was answered from memory.
constexpr std::chrono::microseconds kQuickItem{500};

// The slots a pool can give: a width of 0 still runs one worker at a time.
uint64_t usable_total(const WidthPool& pool) { return std::max<uint64_t>(pool.total, 1); }

uint64_t fair_share(const WidthPool& pool) {
  return std::max<uint64_t>(1, usable_total(pool) / std::max<uint64_t>(pool.active, 1));
}

uint64_t free_slots(const WidthPool& pool) {
  const uint64_t total = usable_total(pool);
  return total > pool.in_use ? total - pool.in_use : 0;
}

uint64_t grant_for(const WidthPool& pool, uint64_t want, uint64_t running) {
  const uint64_t share = fair_share(pool);
  const uint64_t room = share > running ? share - running : 0;
  return std::min({room, free_slots(pool), want});
}

// The workers' messages to the fan-out's caller: true after each finished
// item, false when a worker leaves.
class Channel {
 public:
  void send(bool finished) {
    {
      auto queue = queue_.lock();
      queue->push_back(finished);
    }
    cv_.notify_one();
  }
  bool receive() {
    auto queue = queue_.lock();
    while (cv_.wait_timeout_while(queue.guard(), kWaitStep, [&] { return queue->empty(); })) {
    }
    const bool v = queue->front();
    queue->pop_front();
    return v;
  }

 private:
  bound::Guarded<std::deque<bool>> queue_{bound::leaf_lock_level};
  bound::CheckedCondVar cv_;
};

// One fan-out's state, shared by its workers and its caller.
struct FanOut {
  size_t n = 0;
  WidthPool* pool = nullptr;
  const std::function<void(size_t)>* run = nullptr;  // runs item i, stores its outcome, never throws
  std::atomic<uint64_t> target{1};
  std::atomic<uint64_t> running{0};
  std::atomic<uint64_t> next_index{0};
  std::atomic<uint64_t> live_workers{0};
  bool spawn_failed = false;  // a worker thread could not be started
  std::optional<std::string> label;
  // The caller's clock watch, carried by every worker: what they decide by
  // the time is the caller's to note.
  core::ClockWatch* watch = nullptr;
  Channel channel;
  std::vector<std::thread> threads;
};

void worker(FanOut& f) {
  const core::ClockWatch::Carry carry(f.watch);
  fan_out_worker = true;
  std::optional<std::optional<std::string>> previous;
  if (f.label) previous = bound::set_thread_label(*f.label);
  bool after_item = false;
  for (;;) {
    if (!keep_width_slot(*f.pool, f.running, f.target.load(), after_item)) break;
    const uint64_t i = f.next_index.fetch_add(1);
    if (i >= f.n) {
      release_width_slot(*f.pool, f.running);
      break;
    }
    (*f.run)(static_cast<size_t>(i));
    f.channel.send(true);
    after_item = true;
  }
  f.live_workers.fetch_sub(1);
  f.channel.send(false);
  if (previous) bound::restore_thread_label(std::move(*previous));
}

void start_workers(FanOut& f, bool blocking) {
  const uint64_t target = f.target.load();
  const uint64_t running = f.running.load();
  const uint64_t want = running >= target ? 0 : target - running;
  const uint64_t k = acquire_width_slots(*f.pool, want, f.running, blocking);
  for (uint64_t j = 0; j < k; ++j) {
    f.live_workers.fetch_add(1);
    try {
      f.threads.emplace_back([&f] { worker(f); });
    } catch (const std::system_error&) {
      // The slots of the workers not started go back; the call fails once
      // the started ones have ended.
      f.live_workers.fetch_sub(1);
      for (uint64_t rest = j; rest < k; ++rest) release_width_slot(*f.pool, f.running);
      f.spawn_failed = true;
      return;
    }
  }
}

// Runs every item through `run`, which stores its outcome and never throws.
void run_fan_out(size_t n, WidthPool& pool, const std::function<bool()>& pressed,
                 const std::function<void(size_t)>& run) {
  if (n == 0) return;
  if (fan_out_worker) {
    (void)fan_out_in_thread(n, run);
    return;
  }
  FanOut f;
  f.n = n;
  f.pool = &pool;
  f.run = &run;
  {
    auto lock = pool.mu.lock();
    ++pool.active;
    f.target = std::clamp<uint64_t>(pool.total, 1, n);
  }
  // Items answered from what is kept take microseconds: they run here, in a
  // slot of the pool, one after another while each stays quick, so a fan-out
  // of known answers starts no thread. The first slow item hands the rest to
  // the workers.
  uint64_t finished = 0;
  if (acquire_width_slots(pool, 1, f.running, true) == 1) {
    fan_out_worker = true;
    while (finished < n) {
      const auto began = std::chrono::steady_clock::now();
      run(static_cast<size_t>(finished++));
      if (std::chrono::steady_clock::now() - began > kQuickItem) break;
    }
    fan_out_worker = false;
    release_width_slot(pool, f.running);
  }
  f.next_index = finished;
  if (finished == n) {
    {
      auto lock = pool.mu.lock();
      --pool.active;
    }
    pool.changed.notify_all();
    return;
  }
  f.label = bound::thread_label();
  f.watch = core::ClockWatch::current();
  start_workers(f, true);
  auto started = std::chrono::steady_clock::now();
  uint64_t since_adjust = 0;
  while (finished < n && !f.spawn_failed) {
    if (f.live_workers.load() == 0 && f.next_index.load() >= n) break;  // nothing can send any more
    if (f.channel.receive()) {
      ++finished;
      ++since_adjust;
      if (finished < n && since_adjust >= f.target.load()) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const uint64_t w = adjust_width(pool, since_adjust, pressed ? pressed() : false, seconds);
        f.target = w == 0 ? 1 : std::min<uint64_t>(w, n - finished);
        start_workers(f, false);
        started = std::chrono::steady_clock::now();
        since_adjust = 0;
      }
    } else if (f.running.load() == 0 && f.next_index.load() < n) {
      start_workers(f, true);
    }
  }
  for (std::thread& t : f.threads) t.join();
  {
    auto lock = pool.mu.lock();
    --pool.active;
  }
  pool.changed.notify_all();
  if (f.spawn_failed) throw std::runtime_error("failed to spawn thread");
}

}  // namespace detail_width_limit

uint64_t pool_width(WidthPool& pool) {
  auto lock = pool.mu.lock();
  return pool.total;
}

uint64_t adjust_width(WidthPool& pool, uint64_t finished, bool pressed, double seconds) {
  uint64_t now;
  {
    auto lock = pool.mu.lock();
    uint64_t& total = pool.total;
    if (pressed) {
      pool.have_sample = false;
      pool.growing = false;
      total = std::max<uint64_t>(total / 2, 1);
    } else {
      const uint64_t step = std::max<uint64_t>(total / 4, 1);
      const double rate = static_cast<double>(finished) / std::max(seconds, 0.000001);
      if (pool.have_sample) {
        const double need = (1.0 + 0.5 / static_cast<double>(std::max<uint64_t>(total, 1))) * pool.last_rate;
        if (!(rate >= need)) pool.growing = !pool.growing;
      }
      if (pool.growing) total += step;
      else total = std::max<uint64_t>(step > total ? 0 : total - step, 1);
      pool.have_sample = true;
      pool.last_rate = rate;
    }
    now = total;
  }
  pool.changed.notify_all();
  return now;
}

uint64_t acquire_width_slots(WidthPool& pool, uint64_t want, std::atomic<uint64_t>& running, bool blocking) {
  using namespace detail_width_limit;
  uint64_t grant = 0;
  {
    auto lock = pool.mu.lock();
    grant = pool.waiting.empty() ? grant_for(pool, want, running.load()) : 0;
    if (blocking && want > 0 && grant == 0) {
      const uint64_t ticket = pool.next_ticket++;
      pool.waiting.push_back(ticket);
      const auto still_waiting = [&] {
        if (pool.waiting.front() != ticket) return true;
        grant = grant_for(pool, want, running.load());
        return grant == 0;
      };
      while (pool.changed.wait_timeout_while(lock, kWaitStep, still_waiting)) {
      }
      pool.waiting.pop_front();
    }
    pool.in_use += grant;
    running.fetch_add(grant);
  }
  pool.changed.notify_all();
  return grant;
}

bool keep_width_slot(WidthPool& pool, std::atomic<uint64_t>& running, uint64_t target, bool after_item) {
  using namespace detail_width_limit;
  {
    auto lock = pool.mu.lock();
    const uint64_t r = running.load();
    const bool keep = r <= target && pool.in_use <= usable_total(pool) && r <= fair_share(pool) &&
                      (!after_item || free_slots(pool) >= pool.waiting.size());
    if (keep) return true;
    --pool.in_use;
    running.fetch_sub(1);
  }
  pool.changed.notify_all();
  return false;
}

void release_width_slot(WidthPool& pool, std::atomic<uint64_t>& running) {
  {
    auto lock = pool.mu.lock();
    --pool.in_use;
    running.fetch_sub(1);
  }
  pool.changed.notify_all();
}

std::vector<bool> fan_out(size_t n, WidthPool& pool, const std::function<bool()>& pressed,
                          const std::function<void(size_t)>& step) {
  std::vector<char> ran(n, 0);  // one byte per item: each written by one worker
  const std::function<void(size_t)> run = [&](size_t i) {
    try {
      step(i);
      ran[i] = 1;
    } catch (...) {
      record_fan_out_panic(std::current_exception());
    }
  };
  detail_width_limit::run_fan_out(n, pool, pressed, run);
  return std::vector<bool>(ran.begin(), ran.end());
}

std::vector<std::optional<Status>> run_within_width(size_t n, WidthPool& pool, const std::function<bool()>& pressed,
                                                     const std::function<Status(size_t)>& step) {
  std::vector<std::optional<Status>> out(n);
  const std::function<void(size_t)> run = [&](size_t i) {
    try {
      out[i] = step(i);
    } catch (...) {
      record_fan_out_panic(std::current_exception());
    }
  };
  detail_width_limit::run_fan_out(n, pool, pressed, run);
  return out;
}

bool is_fan_out_worker() { return detail_width_limit::fan_out_worker; }

WidthPool& process_width_pool() {
  static WidthPool pool(std::max<uint64_t>(std::thread::hardware_concurrency(), 1));
  return pool;
}

WidthPool& tenant_width(TenantService& service) { return service.forge_width; }

}  // namespace halvorix::daemon
