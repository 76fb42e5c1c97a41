#pragma once
// The width fan-out: runs one step over every item of a list on a bounded
// number of worker threads and gives back one outcome per item, in item
// order. How many threads may work is the width of a shared `WidthPool`,
// from which every running fan-out draws slots: the width grows while
// throughput improves, halves when the caller's pressure test says the
// machine (or the forge) is pressed, and is shared fairly between the
// fan-outs that run at once (a fan-out that must wait queues behind earlier
// ones, in ticket order). A fan-out started from inside another fan-out's
// worker runs its items one after another on that worker, so nested
// fan-outs never multiply threads.
//
// Two kinds of pool: one process-wide (`process_width_pool`), for work bound
// by this machine (planning, branch reads), starting at the number of
// processors; and one per tenant service (`tenant_width`), for work bound by
// the tenant's forge (status reads and posts), starting at 1. A pool's width
// carries over from one fan-out to the next.
//
// A step that throws counts as a panic: its item's outcome records it and
// the other items go on. A worker thread that cannot be started fails the
// whole call with "failed to spawn thread" (thrown, for the calling
// thread's panic catch), once the workers already started have ended.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "bound/checked_lock.hpp"

namespace halvorix::daemon {

struct TenantService;

struct WidthPool {
  explicit WidthPool(uint64_t start = 1) : total(start) {}
  // A leaf lock: held only for the arithmetic, never across a step. The
  // condition variable is notified after every change.
  bound::CheckedMutex mu{bound::leaf_lock_level};
  bound::CheckedCondVar changed;
  uint64_t total = 1;         // how many slots all its fan-outs together may hold
  bool have_sample = false;   // whether last_rate holds a sample
  double last_rate = 0;       // items per second at the previous adjustment
  bool growing = true;        // the controller's direction
  std::deque<uint64_t> waiting;  // tickets of fan-outs blocked for a slot, oldest first
  uint64_t in_use = 0;        // slots held by the workers of all fan-outs
  uint64_t active = 0;        // fan-outs running on this pool
  uint64_t next_ticket = 0;
};

// The pool's width (read under its lock).
uint64_t pool_width(WidthPool& pool);

// The width controller after a stretch of `finished` items that took
// `seconds`: pressed halves the width (at least 1) and turns to shrinking;
// otherwise the width moves by a quarter (at least 1) in its direction, and
// the direction flips when the stretch was not at least (1 + 0.5 / width)
// times as fast as the one before. Gives the new width.
uint64_t adjust_width(WidthPool& pool, uint64_t finished, bool pressed, double seconds);

// Slots for one fan-out: at most `want`, its fair share of the pool less
// what it holds (`running`), and the free slots; none while other fan-outs
// wait. Blocking, it waits its turn for at least one. Adds the grant to
// `running` and to the pool's `in_use`.
uint64_t acquire_width_slots(WidthPool& pool, uint64_t want, std::atomic<uint64_t>& running, bool blocking);
// Whether a worker keeps its slot (it gives it back when it holds more than
// its fan-out's target or fair share, the pool is over its width, or, after
// an item, the free slots would not cover the waiting fan-outs). A no has
// already given the slot back.
bool keep_width_slot(WidthPool& pool, std::atomic<uint64_t>& running, uint64_t target, bool after_item);
// A worker that found no item left gives its slot back.
void release_width_slot(WidthPool& pool, std::atomic<uint64_t>& running);

// Runs `step(i)` for every i below n; one flag per item, false when its step
// threw. `pressed` is asked at each width adjustment.
std::vector<bool> fan_out(size_t n, WidthPool& pool, const std::function<bool()>& pressed,
                          const std::function<void(size_t)>& step);
// The same for steps that give success or a failure; none when the step threw.
std::vector<std::optional<Status>> run_within_width(size_t n, WidthPool& pool, const std::function<bool()>& pressed,
                                                     const std::function<Status(size_t)>& step);

// Whether the calling thread is a fan-out's worker.
bool is_fan_out_worker();

// The process-wide pool, made on first use at the number of processors.
WidthPool& process_width_pool();
// The tenant's pool for forge-bound work.
WidthPool& tenant_width(TenantService& service);

}  // namespace halvorix::daemon
