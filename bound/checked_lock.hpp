#pragma once
// Checked locks: mutexes and reader-writer locks that carry a level and report,
// at run time, every acquisition that breaks the locking rules:
//   - a thread takes a lock only when every lock it holds has a lower level
//     (equal levels do not nest; nothing is taken under the leaf level 65535);
//   - a thread never takes a lock it already holds;
//   - a thread serving a status read never waits on a work lock (level <= 999);
//   - no state lock (level >= 1000) is held across an outbound call, and a
//     status reader makes no outbound call (git other than fetch, clone, push,
//     pull, remote, ls-remote and submodule excepted).
// A violation is counted and its text kept as the latest; the acquisition goes
// ahead and nothing is printed. The lock report says, per thread, what it holds
// and what it waits for, and who holds that.
//
// The per-thread record lives in thread-local storage. Its owner works on it
// without locking; reports read a published copy under a sequence counter, so
// an uncontended take and release touches no shared state (tokens are drawn
// from the process-wide counter a block at a time).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::bound {

using LockLevel = uint16_t;
using LockToken = uint64_t;
// The address of the lock object.
using LockIdentity = uintptr_t;

inline constexpr LockLevel leaf_lock_level = 65535;
// Levels up to this one are work locks; above it, state locks.
inline constexpr LockLevel last_work_lock_level = 999;

// The monotonic clock of lock records: the coarse monotonic clock, which reads
// in a few nanoseconds and is fine enough for whole-second reports.
struct LockClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<LockClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

struct HeldLock {
  LockClock::time_point taken;
  std::source_location at;
  LockToken token = 0;
  LockIdentity identity = 0;
  LockLevel level = 0;
};

struct PendingLock {
  LockClock::time_point asked;
  std::source_location at;
  LockToken token = 0;
  LockIdentity identity = 0;
  LockLevel level = 0;
};

struct LockRowEntry {
  std::string at;                     // "file:line"
  std::optional<std::string> holder;  // only for the lock waited for
  uint64_t secs = 0;                  // whole seconds held, or waited
  LockLevel level = 0;
};

struct ThreadLockRow {
  std::string name;
  std::vector<LockRowEntry> held;
  std::optional<LockRowEntry> waiting;
};

struct LockViolationSummary {
  uint64_t count = 0;
  std::optional<std::string> latest;
};

// "file:line" of a source location.
std::string location_text(const std::source_location& at);

// Core operations on the calling thread's record.
LockToken checked_lock_enter(LockLevel level, LockIdentity identity, const std::source_location& at);
void checked_lock_taken(LockToken token);
void checked_lock_release(LockToken token);
LockToken checked_lock_register(LockLevel level, LockIdentity identity, const std::source_location& at);

// The name the lock report gives the calling thread from now on: a kept
// thread that takes one work after another, named for each, calls it when it
// takes the next. The name of a thread that holds or waits for a checked
// lock, or serves a status read, is left as it is.
void rename_lock_thread(std::string_view name);

// Marks the calling thread as serving a status read while the scope lives.
class [[nodiscard]] StatusReadScope {
 public:
  StatusReadScope() = default;
  StatusReadScope(StatusReadScope&& o) noexcept : live_(o.live_) { o.live_ = false; }
  StatusReadScope& operator=(StatusReadScope&&) = delete;
  StatusReadScope(const StatusReadScope&) = delete;
  ~StatusReadScope();

 private:
  friend StatusReadScope status_read_enter();
  bool live_ = false;
};
StatusReadScope status_read_enter();
void status_read_leave();

// Called at the start of every outbound call (kind "http", "tcp", or a
// program's file name) with the call's whole target text.
void check_outbound_call(std::string_view kind, std::string_view target);

void record_lock_violation(std::string_view text);
LockViolationSummary lock_violation_summary();

std::vector<ThreadLockRow> lock_registry_snapshot();
// One line per row of the snapshot, for the hang dump and the watchdog.
std::vector<std::string> lock_registry_rows();

// The plain lock under a CheckedMutex: one word, taken and given back by one
// atomic operation while no thread waits for it; a waiter sleeps on the word.
class RawMutex {
 public:
  RawMutex() = default;
  RawMutex(const RawMutex&) = delete;
  RawMutex& operator=(const RawMutex&) = delete;

  bool try_lock() noexcept {
    uint32_t free = 0;
    return word_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() noexcept {
    uint32_t seen = 0;
    if (!word_.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed))
      lock_contended(seen);
  }
  void unlock() noexcept {
    if (word_.exchange(0, std::memory_order_release) == 2) wake_one();
  }

 private:
  void lock_contended(uint32_t seen) noexcept;
  void wake_one() noexcept;
  // 0: free; 1: held; 2: held, and a thread may be asleep on it.
  std::atomic<uint32_t> word_{0};
};

class CheckedMutex;
class CheckedRwLock;
class CheckedCondVar;

// What an acquisition gives: releases the lock when it ends.
class [[nodiscard]] CheckedGuard {
 public:
  CheckedGuard() = default;
  CheckedGuard(CheckedGuard&& o) noexcept { take(o); }
  CheckedGuard& operator=(CheckedGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      take(o);
    }
    return *this;
  }
  CheckedGuard(const CheckedGuard&) = delete;
  CheckedGuard& operator=(const CheckedGuard&) = delete;
  ~CheckedGuard() { unlock(); }

  // Releases early; the guard then holds nothing.
  void unlock() {
    if (mode_ != Mode::none) release();
  }
  bool owns_lock() const { return mode_ != Mode::none; }
  LockToken token() const { return token_; }
  LockLevel level() const { return level_; }

 private:
  friend class CheckedMutex;
  friend class CheckedRwLock;
  friend class CheckedCondVar;
  enum class Mode : uint8_t { none, mutex, shared, exclusive };
  void release();
  CheckedGuard(void* raw, Mode mode, LockToken token, LockIdentity identity, LockLevel level)
      : raw_(raw), token_(token), identity_(identity), level_(level), mode_(mode) {}
  void take(CheckedGuard& o) {
    raw_ = o.raw_;
    token_ = o.token_;
    identity_ = o.identity_;
    level_ = o.level_;
    mode_ = o.mode_;
    o.mode_ = Mode::none;
    o.raw_ = nullptr;
  }

  void* raw_ = nullptr;
  LockToken token_ = 0;
  LockIdentity identity_ = 0;
  LockLevel level_ = 0;
  Mode mode_ = Mode::none;
};

class CheckedMutex {
 public:
  explicit CheckedMutex(LockLevel level) : level_(level) {}
  CheckedMutex(const CheckedMutex&) = delete;
  CheckedMutex& operator=(const CheckedMutex&) = delete;

  CheckedGuard lock(const std::source_location& at = std::source_location::current());
  // A busy lock gives nothing and records nothing.
  std::optional<CheckedGuard> try_lock(const std::source_location& at = std::source_location::current());
  LockLevel level() const { return level_; }

 private:
  friend class CheckedCondVar;
  LockIdentity identity() const { return reinterpret_cast<LockIdentity>(this); }
  RawMutex raw_;
  LockLevel level_;
};

// Shared and exclusive acquisitions follow the same rules: a second `read` by
// a thread that already reads the lock is a re-entry.
class CheckedRwLock {
 public:
  explicit CheckedRwLock(LockLevel level) : level_(level) {}
  CheckedRwLock(const CheckedRwLock&) = delete;
  CheckedRwLock& operator=(const CheckedRwLock&) = delete;

  CheckedGuard read(const std::source_location& at = std::source_location::current());
  CheckedGuard write(const std::source_location& at = std::source_location::current());
  std::optional<CheckedGuard> try_read(const std::source_location& at = std::source_location::current());
  std::optional<CheckedGuard> try_write(const std::source_location& at = std::source_location::current());
  LockLevel level() const { return level_; }

 private:
  LockIdentity identity() const { return reinterpret_cast<LockIdentity>(this); }
  std::shared_mutex raw_;
  LockLevel level_;
};

// A condition variable for guards of a CheckedMutex. A wait gives the lock up
// and re-takes it; the guard then holds it under a new token taken at the
// wait's location.
class CheckedCondVar {
 public:
  // True when the time ran out.
  bool wait_timeout(CheckedGuard& guard, std::chrono::nanoseconds limit,
                    const std::source_location& at = std::source_location::current());
  // Waits while `cond()` holds, up to `limit`; true when the time ran out with
  // the condition still holding.
  template <class Cond>
  bool wait_timeout_while(CheckedGuard& guard, std::chrono::nanoseconds limit, Cond cond,
                          const std::source_location& at = std::source_location::current()) {
    std::unique_lock<RawMutex> raw = give_up(guard);
    const bool woke = cv_.wait_for(raw, limit, [&] { return !cond(); });
    raw.release();
    retake(guard, at);
    return !woke;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::unique_lock<RawMutex> give_up(CheckedGuard& guard);
  void retake(CheckedGuard& guard, const std::source_location& at);
  std::condition_variable_any cv_;
};

}  // namespace halvorix::bound
